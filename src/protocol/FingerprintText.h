#pragma once

#include <string>
#include <string_view>

// The server certificate's fingerprint as a person compares it between the
// server's screen and the phone's: the first 16 hex digits of the SHA-256 in
// groups of four, lower case ("a1b2 c3d4 e5f6 0718"). 64 bits are far more than
// a relay can match by making certificates while a PIN window is open, and
// short enough to read aloud. Every place that shows it uses this one form.
std::string fingerprintShortForm(std::string_view hex);
