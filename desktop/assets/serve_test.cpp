#include "desktop/assets/serve.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tessary_desktop_lib::assets {
const EmbeddedFileTable& fixture_frontend();
}

namespace {

using namespace tessary_desktop_lib::assets;
using tessary::testing::read_file;
using webview::Header;
using webview::HttpResponse;

constexpr const char* kOrigin = "tessary://localhost";

std::string fixture(const std::string& rel) {
  return read_file(std::string(TESSARY_ASSETS_FIXTURE_DIR) + "/" + rel);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headers_of(const HttpResponse& r) {
  Headers out;
  for (const Header& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

Headers ok_headers(const std::string& type) {
  return {{"Access-Control-Allow-Origin", kOrigin}, {"Content-Type", type}};
}

struct ServeCase {
  const char* url;
  const char* file;  // fixture file whose bytes are the body
  const char* type;
};

TEST(AppResponse, ServesTheLookUpOrder) {
  const ServeCase cases[] = {
      // The root, with and without its "/", is the page template.
      {"tessary://localhost/", "index.html", "text/html"},
      {"tessary://localhost", "index.html", "text/html"},
      {"tessary://localhost/index.html?lang=fr#top", "index.html", "text/html"},
      {"tessary://localhost/engine/worker.js?v=2#x", "engine/worker.js", "text/javascript"},
      {"tessary://localhost/engine/worker.js#a?b", "engine/worker.js", "text/javascript"},
      // Without ".html", and a folder that holds an index.html.
      {"tessary://localhost/splash", "splash.html", "text/html"},
      {"tessary://localhost/docs", "docs/index.html", "text/html"},
      {"tessary://localhost/docs/", "docs/index.html", "text/html"},
      // A folder without index.html, a miss by case, a missing image, a
      // client-side route: all the template, typed by its bytes.
      {"tessary://localhost/engine/", "index.html", "text/html"},
      {"tessary://localhost/Index.html", "index.html", "text/html"},
      {"tessary://localhost/assets/missing.png", "index.html", "text/html"},
      {"tessary://localhost/gallery/folder/42", "index.html", "text/html"},
      // Only the application origin counts.
      {"tessary://otherhost/engine/worker.js", "index.html", "text/html"},
      {"https://localhost/engine/worker.js", "index.html", "text/html"},
      // Percent escapes are decoded; "+" and a "%" without two digits stay.
      {"tessary://localhost/%65ngine/worker.js", "engine/worker.js", "text/javascript"},
      {"tessary://localhost/notes/caf%C3%A9%20menu.txt", "notes/café menu.txt", "text/plain"},
      {"tessary://localhost/50%+off.txt", "50%+off.txt", "text/plain"},
      // A trailing "/" is dropped once.
      {"tessary://localhost/engine/worker.js/", "engine/worker.js", "text/javascript"},
      // Types: recognised bytes first, then the extension.
      {"tessary://localhost/engine/engine_web_bg.wasm", "engine/engine_web_bg.wasm",
       "application/wasm"},
      {"tessary://localhost/data/module.bin", "data/module.bin", "application/wasm"},
      {"tessary://localhost/image.png", "image.png", "image/png"},
      {"tessary://localhost/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
      {"tessary://localhost/fonts/Face-Regular.otf", "fonts/Face-Regular.otf",
       "application/font-sfnt"},
      {"tessary://localhost/metadata.json", "metadata.json", "application/json"},
      {"tessary://localhost/static/js/web/entry-0123456789abcdef0123456789abcdef.mjs",
       "static/js/web/entry-0123456789abcdef0123456789abcdef.mjs", "text/javascript"},
      // Starts like HTML, but an .svg is typed by its extension alone.
      {"tessary://localhost/icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.url);
    HttpResponse r = app_response(fixture_frontend(), c.url, kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headers_of(r), ok_headers(c.type));  // and so no Content-Security-Policy
    EXPECT_TRUE(r.body == fixture(c.file));
  }
}

TEST(AppResponse, HtmlReachesThePageAsUtf8) {
  HttpResponse r = app_response(fixture_frontend(), "tessary://localhost/broken.html", kOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>caf\xEF\xBF\xBD \xEF\xBF\xBD</p>\n");
  // Valid pages pass byte for byte.
  EXPECT_EQ(app_response(fixture_frontend(), "tessary://localhost/splash.html", kOrigin).body,
            fixture("splash.html"));
}

// A table like the fixture with one entry taken out or replaced by bytes that
// do not decompress.
struct AlteredTable {
  AlteredTable(std::string_view path, std::optional<std::string_view> replacement) {
    for (const EmbeddedFile& e : fixture_frontend().entries()) {
      if (e.path != path) entries.push_back(e);
      else if (replacement) entries.push_back({e.path, *replacement});
    }
    table = EmbeddedFileTable(entries, {});
  }
  std::vector<EmbeddedFile> entries;
  EmbeddedFileTable table;
};

TEST(AppResponse, FailsOnlyWithoutTheTemplate) {
  for (std::optional<std::string_view> index : {std::optional<std::string_view>(),
                                                std::optional<std::string_view>("not brotli")}) {
    AlteredTable altered("/index.html", index);
    struct {
      const char* url;
      const char* body;
    } cases[] = {
        {"tessary://localhost/nothing/here.png", "asset not found: nothing/here.png"},
        {"tessary://localhost/", "asset not found: index.html"},
        {"tessary://localhost", "asset not found: index.html"},
        {"tessary://localhost/%65ngine/", "asset not found: engine"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      HttpResponse r = app_response(altered.table, c.url, kOrigin);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(headers_of(r), (Headers{{"Content-Type", "text/plain"},
                                          {"Access-Control-Allow-Origin", kOrigin}}));
      EXPECT_EQ(r.body, c.body);
    }
    // What is there is still served.
    EXPECT_EQ(app_response(altered.table, "tessary://localhost/splash", kOrigin).status, 200);
  }
}

TEST(AppResponse, BrokenEntryFallsThroughToTheTemplate) {
  AlteredTable altered("/engine/worker.js", "\xff\xff\xff");
  HttpResponse r = app_response(altered.table, "tessary://localhost/engine/worker.js", kOrigin);
  EXPECT_EQ(r.status, 200);
  // The template's bytes, typed as HTML from the bytes despite the ".js".
  EXPECT_EQ(headers_of(r), ok_headers("text/html"));
  EXPECT_EQ(r.body, fixture("index.html"));
}

TEST(AppResponse, TypeFollowsTheRequestNotTheFileFound) {
  // A template that does not look like HTML: the request's extension decides.
  const EmbeddedFile* text = fixture_frontend().find("/50%+off.txt");
  ASSERT_NE(text, nullptr);
  AlteredTable altered("/index.html", text->stored);
  const std::pair<const char*, const char*> cases[] = {
      {"tessary://localhost/missing.png", "text/html"},  // "png" is not in the table
      {"tessary://localhost/missing.json", "application/json"},
      {"tessary://localhost/", "text/html"},
      {"tessary://localhost/notes.txt", "text/plain"},
  };
  for (const auto& [url, type] : cases) {
    HttpResponse r = app_response(altered.table, url, kOrigin);
    EXPECT_EQ(headers_of(r), ok_headers(type)) << url;
    EXPECT_EQ(r.body, fixture("50%+off.txt")) << url;
  }
}

TEST(ServeAppRequest, AnswersFromAnotherThread) {
  std::promise<std::pair<HttpResponse, std::thread::id>> answered;
  serve_app_request(fixture_frontend(), "tessary://localhost/engine/worker.js", kOrigin,
                    webview::Responder([&](HttpResponse r) {
                      answered.set_value({std::move(r), std::this_thread::get_id()});
                    }));
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [response, thread] = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(headers_of(response), ok_headers("text/javascript"));
  EXPECT_EQ(response.body, fixture("engine/worker.js"));
}

TEST(ContentType, RecognisesLeadingBytesBeforeTheExtension) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    const char* path;
    const char* type;
  } cases[] = {
      {"\0asm\x01\0\0\0"sv, "a.js", "application/wasm"},
      {"\0asm\x02\0\0\0"sv, "a.js", "text/javascript"},  // other version: not recognised
      {"\x89PNG"sv, "a.txt", "image/png"},
      {"\0\0\x01\0"sv, "a.json", "image/vnd.microsoft.icon"},
      {"\0\0\x02\0"sv, "a.json", "application/json"},  // a cursor file, not an icon
      {"OTTO\0"sv, "a.css", "application/font-sfnt"},
      // Without its zero byte not the OpenType recogniser; the MIME
      // database still knows the tag.
      {"OTTO"sv, "a.css", "font/otf"},
      // HTML: white space first, any case, then ">" or a blank.
      {"\t\n\f\r <!doctype html>"sv, "a.js", "text/html"},
      {"<a href=x>"sv, "a.js", "text/html"},
      {"<P>"sv, "a.js", "text/html"},
      {"<!-- x -->"sv, "a.js", "text/html"},
      {"<!--x-->"sv, "a.js", "text/javascript"},
      {"<abbr>"sv, "a.js", "text/javascript"},
      {"<br/>"sv, "a.js", "text/javascript"},
      {"<html"sv, "a.js", "text/javascript"},  // ends before its terminating byte
      {"\v<html>"sv, "a.js", "text/javascript"},  // vertical tab is not leading space
      {""sv, "a.css", "text/css"},
      // .svg skips recognition entirely.
      {"<html>"sv, "a.svg", "image/svg+xml"},
      {"\x89PNG"sv, "a.svg", "image/svg+xml"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << testing::PrintToString(c.bytes);
}

// Binary formats that the front end's own recognisers do not know get their
// type from the system's MIME database instead of the extension table's
// "text/html" (a PDF in a frame showed as text).
TEST(ContentType, FurtherBinaryFormatsAreRecognised) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::string_view bytes;
    const char* path;
    const char* type;
  } cases[] = {
      {"JPEG", "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"sv, "/img/photo.jpg", "image/jpeg"},
      {"GIF", "GIF89a\x01\0\x01\0\0\0\0;"sv, "/img/spinner.gif", "image/gif"},
      {"PDF", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj"sv, "/docs/manual.pdf", "application/pdf"},
      {"ZIP", "PK\x03\x04\x14\0\0\0\x08\0"sv, "/data/bundle.zip", "application/zip"},
      {"TrueType", "\0\x01\0\0\0\x0c\0\x80\0\x03\0\x40OS/2"sv, "/fonts/Face.ttf", "font/ttf"},
      {"WAV",
       "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0data\0\0\0\0"sv,
       "/sounds/click.wav", "audio/x-wav"},
      {"WOFF2", "wOF2\0\x01\0\0"sv, "/fonts/Face.woff2", "font/woff2"},
      {"WebP", "RIFF\x24\0\0\0WEBPVP8 "sv, "/img/a.webp", "image/webp"},
      {"without extension", "%PDF-1.7\n"sv, "/docs/manual", "application/pdf"},
      {"the extension does not decide", "GIF89a\x01\0\x01\0\0\0\0;"sv, "/img/a.json", "image/gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << c.name;
}

// What the further recognition must never claim: text of every kind (the
// MIME database takes scripts for C source or plain text), data it does not
// know, and the formats that the front end's own recognisers decide.
TEST(ContentType, FurtherRecognitionClaimsNoFileOfTheFrontEnd) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::string_view bytes;
    const char* path;
    const char* type;
  } cases[] = {
      {"script with a comment", "/* c */\nfunction f(){}"sv, "/a.js", "text/javascript"},
      {"module script", "import x from \"./y.js\";\nexport const a=1;"sv, "/a.mjs", "text/javascript"},
      {"script with #!", "#!/usr/bin/env node\nconsole.log(1)"sv, "/a.js", "text/javascript"},
      {"style sheet", "body{color:red}"sv, "/a.css", "text/css"},
      {"JSON", "{\"version\":0}"sv, "/metadata.json", "application/json"},
      {"XML in JSON's place", "<?xml version=\"1.0\"?><a/>"sv, "/a.json", "application/json"},
      {"empty script", ""sv, "/a.js", "text/javascript"},
      {"unknown binary", "\0\x01\x02\x03\x04binary"sv, "/data/module.bin", "application/octet-stream"},
      {"WebAssembly", "\0asm\x01\0\0\0"sv, "/engine/engine_web_bg.wasm", "application/wasm"},
      {"OpenType", "OTTO\0\x0b\0\x80"sv, "/fonts/Face.otf", "application/font-sfnt"},
      {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "/img/a.png", "image/png"},
      {"icon", "\0\0\x01\0\x01\0\x10\x10"sv, "/favicon.ico", "image/vnd.microsoft.icon"},
      {"page", "<!DOCTYPE html><html></html>"sv, "/index.html", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << c.name;
}

TEST(ContentType, ExtensionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "text/javascript"},      {"a.mjs", "text/javascript"},
      {"a.css", "text/css"},            {"a.less", "text/css"},
      {"a.sass", "text/css"},           {"a.styl", "text/css"},
      {"a.html", "text/html"},          {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"}, {"a.csv", "text/csv"},
      {"a.txt", "text/plain"},          {"a.ico", "image/vnd.microsoft.icon"},
      {"a.svg", "image/svg+xml"},       {"a.mp4", "video/mp4"},
      {"a.rtf", "application/rtf"},     {"a.bin", "application/octet-stream"},
      // Anything else, no extension, the last "." only, case counts.
      {"a.png", "text/html"},           {"js", "text/javascript"},
      {"README", "text/html"},          {"a.min.js", "text/javascript"},
      {"a.js.map", "text/html"},        {"a.JS", "text/html"},
      {"a.", "text/html"},              {"dir.js/file", "text/html"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(type_from_extension(path), type) << path;
}

}  // namespace
