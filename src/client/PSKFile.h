#pragma once

// The client's key file, in the same form the server keeps its own: 64 lower-case hex digits
// and a line feed, mode 0600. Reading also accepts what a server's key file may hold (hex
// with surrounding white space in either case, or the 32 raw bytes), so a user can point the
// client at a copy of the server's file.

#include <string>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

Expected<VQP::Bytes> readKeyFile(const std::string& path);

// Writes a temporary file created 0600 next to `path`, then renames it over `path`, so a
// reader never sees half a key and the key is never world-readable, not even briefly.
// Creates the parent folder (0700) when missing. Fails with what went wrong and where.
Expected<void> writeKeyFile(const std::string& path, VQP::ByteView key);

// Writes small non-secret text (host, port, MAC) the same careful way.
Expected<void> writeTextFile(const std::string& path, const std::string& text);

// ${XDG_CONFIG_HOME:-$HOME/.config}/velqor-client/psk, or "" without a home.
std::string defaultKeyPath();

}  // namespace VQClient
