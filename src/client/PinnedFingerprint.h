#pragma once

// The server certificate a key file was paired with, kept beside it in "<key file>.fp" as 64
// lower-case hex digits and a line feed. A later connection with that key refuses any other
// certificate: a relay with its own certificate would otherwise get every AUTH through. A key
// file without one (paired before pinning, or a copy of the server's own file) still works.

#include <optional>
#include <string>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

std::string pinnedFingerprintPath(const std::string& keyPath);

// Nothing when the key file has no companion; a failure when it cannot be read or holds
// something other than 64 hex digits (a damaged pin must not silently become none).
Expected<std::optional<VQP::Bytes>> readPinnedFingerprint(const std::string& keyPath);

Expected<void> writePinnedFingerprint(const std::string& keyPath, VQP::ByteView fingerprint);

// The one line a changed certificate gets: both fingerprints and how to pair again.
std::string certificateChangedLine(const std::string& actualHex, const std::string& pinnedHex);

}  // namespace VQClient
