#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The pre-shared key file: read, validate, create, re-protect and replace it.
// Stateless; every entry point runs on the main thread. The exiting functions
// log exactly one line before ending the process with status 2.
namespace PSKManager {

using Key = std::vector<uint8_t>;

inline constexpr size_t kKeyLength = 32;

// Decodes a key written as hexadecimal text (UTF-8). Every White_Space
// character is removed first, wherever it stands; then an odd count, or any
// character outside 0-9 a-f A-F, gives nothing. An empty remainder gives an
// empty buffer.
std::optional<std::vector<uint8_t>> decodeKeyText(std::string_view text);

// The key a file holding `contents` yields, or the length in bytes of the
// candidate that was refused because it is not 32 bytes long.
std::variant<Key, size_t> keyFromFileContents(std::string_view contents);

// loadPSK without exiting: the key, or the one log line that describes why
// there is none.
std::variant<Key, std::string> tryLoadPSK(const std::string& path);

// The key in the file at `path`; logs and exits with status 2 when the file
// cannot be read or does not hold a 32-byte key.
Key loadPSK(const std::string& path);

// Start-up's first look, before the instance lock: the one log line why the
// file at `path` can never give a key (a folder, or contents that are no key),
// read only. A missing or unreadable file passes: tryEnsurePSK, under the lock,
// creates or re-protects it, so a second instance never writes a key.
std::optional<std::string> refusalBeforeLock(const std::string& path);

// ensurePSK without exiting: the key, or the one log line why there is none.
std::variant<Key, std::string> tryEnsurePSK(const std::string& path);

// Start-up entry: checks an existing file (which is never replaced, even when
// invalid) and then sets it to 0600 unless `path` is a link (the target's mode
// is left, with one line when others can read it); creates a missing one; and
// returns the key read back from disk. Exits with status 2 on any failure.
Key ensurePSK(const std::string& path);

// regeneratePSK without exiting: the new key after it is safely on disk, or
// the one log line that describes the failure.
std::variant<Key, std::string> tryRegeneratePSK(const std::string& path);

// Writes a fresh random key to `path` atomically (mode 0600, folders created)
// and returns it. A link at `path` stays: the file it names is replaced. Exits with status 2 on
// failure.
Key regeneratePSK(const std::string& path);

}  // namespace PSKManager
