// The command channel's permission grants and the check of one page call.
// Plain C++: built and tested without a display.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace webview {

// A shell-style wildcard pattern matched against a whole label: "*" any run
// of characters, "?" one character, "[...]" one character of a set ("a-z"
// ranges; "!" or "^" first negates; "]" first and "-" first or last are
// literal). Everything else, backslash included, stands for itself; put a
// special character in brackets to match it literally ("[*]"). Characters
// are UTF-8 code points. Parsing fails on an unclosed "[" or a reversed range.
class WildcardPattern {
 public:
  static tessary::Result<WildcardPattern> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { literal, any_char, any_run, set } kind = literal;
    char32_t ch = 0;  // literal
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // set, inclusive
  };
  std::string text_;
  std::vector<Token> tokens_;
};

struct CommandGrant {
  // Local pages only when empty; otherwise the remote pages whose address
  // matches this pattern.
  std::optional<WildcardPattern> remote_url;
  std::vector<WildcardPattern> window_patterns;
  std::vector<WildcardPattern> webview_patterns;
  std::optional<uint64_t> scope_number;
};

struct ScopeValues {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One permission of a module: the commands it allows and denies, and the
// scope values it carries.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  ScopeValues scope;
};

struct ModulePermissions {
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;  // identifiers of the module's default permissions
};

struct CommandGrants {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, ScopeValues> scopes_by_number;
  std::map<std::string, ScopeValues> scopes_by_module;
  bool check_own_commands = false;
  // Descriptions the grants were resolved from; the check never reads them.
  std::map<std::string, ModulePermissions> module_permissions;
};

// A page is local when its address has the application scheme and host
// ("tessary://localhost", any path) or its scheme is one the host registers
// ("tessary-fs"). Scheme and host compare without regard to ASCII case.
bool is_local_page(std::string_view page_url);

// "module:<module>|<op>" names a module call; anything else is an own command.
bool is_module_call(std::string_view name);

struct CallContext {
  std::string_view name;      // the full name as sent
  std::string_view page_url;  // the calling page's address
  std::string_view window;    // label of the calling window
  std::string_view webview;   // label of the calling webview
};

struct CheckOutcome {
  bool allowed = false;
  std::vector<const CommandGrant*> grants;  // the fitting entries (module calls)
};

// The check of one call, after the invocation key: decide whether the page
// is local; a name that is a key of `denied` has no grant; otherwise keep the
// `allowed` entries whose pages fit the page and whose webview or window
// patterns match a label; a grant is needed for every module call, and for an
// own command only from a remote page or with `check_own_commands` on.
// Refused (allowed == false) means: reject with not_allowed_text, run nothing.
// Pure: reads the table only; callers hold whatever lock guards it.
CheckOutcome check_call(const CommandGrants& grants, const CallContext& call);
// The same check for a caller that knows better than an address can say
// whether the calling page is local (the shell knows it from the document
// that sent the call); `call.page_url` then serves only remote grants.
CheckOutcome check_call(const CommandGrants& grants, const CallContext& call, bool local);

std::string not_allowed_text(std::string_view name);  // "Command <name> not allowed by ACL"
std::string not_found_text(std::string_view name);    // "Command <name> not found"

}  // namespace webview
