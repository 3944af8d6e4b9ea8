// Recognition of binary formats beyond those the front end's own files need
// (JPEG, GIF, WebP, PDF, ZIP, TrueType and WOFF fonts, WAV, MP3, ...), by
// GLib's content-type guessing over the system's shared MIME database.
//
// Only a certain answer for binary data counts: text of any kind (scripts,
// style sheets, JSON, which the database takes for C source or plain text),
// data it does not know and empty data give nothing, so the serving rules'
// own recognisers and the extension table keep deciding every file of the
// front end's table. Thread-safe (GLib locks its database).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary_desktop_lib::assets {

// The MIME type of `bytes` by their leading bytes, or nothing.
std::optional<std::string> sniff_binary_type(std::string_view bytes);

}  // namespace tessary_desktop_lib::assets
