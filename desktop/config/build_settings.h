// The settings fixed when the program is built; the running program reads no
// configuration file. Each executable links the definitions of its own build:
// tests build variants with another version, update endpoint or key, and the
// build stamp is taken afresh at every build. Code linked without an
// executable's own definitions (unit tests, benchmarks) gets the build's
// default settings and the stamp of no revision.
#pragma once

namespace tessary_desktop_lib::build_settings {

// The build stamp: the UTC time of the build as "YYYY-MM-DDTHH:MM:SSZ", the
// build number in decimal digits and the source revision in 40 lower-case
// hexadecimal digits.
const char* build_date();
const char* build_number();
const char* build_sha();

const char* version_text();
const char* update_endpoint();
const char* update_public_key();  // Base64 text of a minisign public-key file

// How long a later start waits for a running instance that holds the
// single-instance lock but neither answers nor ends (stopped, or busy with
// its exit writes) before it gives up without starting.
int instance_wait_seconds();

}  // namespace tessary_desktop_lib::build_settings
