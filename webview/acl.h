// The command channel's permission grants and the check of one page call.
// Plain C++: built and tested without a display.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace webview {

// A shell-style wildcard pattern ("*", "?", "[...]") matched against a whole label.
class WildcardPattern {
 public:
  static tessary::Result<WildcardPattern> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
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

// A page is local when its address is on the application origin
// ("tessary://localhost") or its scheme is one the host registers ("tessary-fs").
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

// Steps 2 to 5 of the check: locality, look-up, whether a grant is needed.
CheckOutcome check_call(const CommandGrants& grants, const CallContext& call);

std::string not_allowed_text(std::string_view name);  // "Command <name> not allowed by ACL"
std::string not_found_text(std::string_view name);    // "Command <name> not found"

}  // namespace webview
