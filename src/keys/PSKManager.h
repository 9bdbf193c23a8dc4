#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Expected.h"

// The pre-shared key file: read, validate, create, re-protect and replace it.
// Stateless; every entry point runs on the main thread. A failure is returned
// as its one log line; what follows from it (start-up ends with status 2) is
// the caller's decision.
namespace PSKManager {

using Key = std::vector<uint8_t>;

inline constexpr size_t kKeyLength = 32;

// Decodes a key written as hexadecimal text (UTF-8). Every White_Space
// character is removed first, wherever it stands; then an odd count, or any
// character outside 0-9 a-f A-F, gives nothing. An empty remainder gives an
// empty buffer.
std::optional<std::vector<uint8_t>> decodeKeyText(std::string_view text);

// The key a file holding `contents` yields, or the length in bytes of the
// candidate that was refused because it is not 32 bytes long. A variant, not
// an Expected: the length is data its callers work with (loadPSK words the
// refusal with it), not a reason ready for the log.
std::variant<Key, size_t> keyFromFileContents(std::string_view contents);

// The key in the file at `path`, or the one log line why there is none (the
// file cannot be read, or does not hold a 32-byte key).
Expected<Key> loadPSK(const std::string& path);

// Start-up's first look, before the instance lock: fails, with the one log
// line, when the file at `path` can never give a key (a folder, or contents
// that are no key); only reads. A missing or unreadable file passes:
// ensurePSK, under the lock, creates or re-protects it, so a second instance
// never writes a key.
Expected<void> checkBeforeLock(const std::string& path);

// Start-up's key: checks an existing file (which is never replaced, even when
// invalid) and then sets it to 0600 unless `path` is a link (the target's mode
// is left, with one line when others can read it); creates a missing one; and
// returns the key read back from disk, or the one log line why there is none.
Expected<Key> ensurePSK(const std::string& path);

// Writes a fresh random key to `path` atomically (mode 0600, folders created)
// and returns it once it is safely on disk, or the one log line why not. A
// link at `path` stays: the file it names is replaced.
Expected<Key> regeneratePSK(const std::string& path);

}  // namespace PSKManager
