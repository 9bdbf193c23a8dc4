#include "keys/PSKManager.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/Hex.h"
#include "base/Log.h"
#include "keys/AtomicFile.h"
#include "keys/FileRead.h"
#include "keys/Utf8.h"

namespace PSKManager {

namespace {

constexpr size_t kHexKeyLength = 2 * kKeyLength;
constexpr mode_t kKeyFileMode = 0600;

// Hex digits with every White_Space character between them removed.
std::optional<std::vector<uint8_t>> hexDecodeSpaced(std::u32string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char32_t c : text) {
        if (Utf8::isWhiteSpace(c)) continue;
        if (c > 0x7f) return std::nullopt;  // no hex digit lies outside ASCII
        digits += static_cast<char>(c);
    }
    return hexDecode(digits);
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// chmod 0600 that fails on a link swapped in since the look, instead of following it.
void reprotect(const std::string& path, mode_t old) {
    // A failed change is not fatal: the key may still load, and the line
    // records what the file looked like.
    (void)::fchmodat(AT_FDCWD, path.c_str(), kKeyFileMode, AT_SYMLINK_NOFOLLOW);
    vqLog("psk perms migrated → 0600 (was " + octal(old) + ")");
}

// The file `path` names once its links are followed, the last missing one
// included: regeneration replaces that file, so the user's link stays.
std::filesystem::path linkTarget(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) break;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) break;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeKeyText(std::string_view text) {
    std::optional<std::u32string> chars = Utf8::decode(text);
    if (!chars) return std::nullopt;
    return hexDecodeSpaced(*chars);
}

std::variant<Key, size_t> keyFromFileContents(std::string_view contents) {
    // Text that is not UTF-8 counts as empty, which sends the file to the raw form.
    std::u32string text = Utf8::decode(contents).value_or(std::u32string());
    std::u32string_view trimmed = Utf8::trimWhiteSpace(text);
    Key candidate;
    std::optional<std::vector<uint8_t>> decoded;
    if (trimmed.size() == kHexKeyLength) decoded = hexDecodeSpaced(trimmed);
    if (decoded) {
        candidate = std::move(*decoded);
    } else {
        candidate.assign(contents.begin(), contents.end());
    }
    if (candidate.size() != kKeyLength) return candidate.size();
    return candidate;
}

Expected<Key> loadPSK(const std::string& path) {
    Expected<std::string> contents = readWholeFile(path);
    // Whatever kept the file from being read, no key can come from it.
    if (!contents) {
        return Failure{"ERROR: psk file not found at " + path +
                       " — refusing to start (clients can't auth against ephemeral key)"};
    }
    std::variant<Key, size_t> key = keyFromFileContents(*contents);
    if (auto* length = std::get_if<size_t>(&key)) {
        return Failure{"ERROR: psk must be exactly 32 bytes (got " + std::to_string(*length) +
                       "). hex form = 64 chars."};
    }
    return std::get<Key>(std::move(key));
}

Expected<void> checkBeforeLock(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // The permission fix under the lock may make the user's own file readable.
    if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) != 0) return {};
    if (auto key = loadPSK(path); !key) return Failure{key.error()};
    return {};
}

Expected<Key> ensurePSK(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing there yet (or a link to nothing): create it, then use what is
        // read back from disk.
        if (auto created = regeneratePSK(path); !created) return created;
        return loadPSK(path);
    }
    const mode_t old = st.st_mode & 07777;
    struct stat entry {};
    const bool link = ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
    // Only a key file named directly is re-protected: chmod 0600 on a folder
    // someone pointed --psk-file at would lock the user out of it, and through
    // a link it would change whatever file the link names.
    const bool mend = !link && S_ISREG(st.st_mode) && old != kKeyFileMode;
    // A file not even its owner can read is made readable before the check.
    const bool mendFirst = mend && ::access(path.c_str(), R_OK) != 0;
    if (mendFirst) reprotect(path, old);
    auto key = loadPSK(path);
    if (!key) return key;
    if (mend && !mendFirst) reprotect(path, old);
    if (link && (old & 077) != 0)
        vqLog("psk file " + path + " is a link: its target keeps mode " + octal(old));
    return key;
}

Expected<Key> regeneratePSK(const std::string& path) {
    Key key(kKeyLength);
    const int status = RAND_bytes(key.data(), static_cast<int>(key.size()));
    if (status != 1) {
        return Failure{"ERROR: SecRandomCopyBytes failed with status " + std::to_string(status)};
    }
    auto writeFailed = [&](const std::string& why) {
        return Failure{"ERROR: failed to write psk at " + path + ": " + why};
    };
    const std::filesystem::path target = linkTarget(path);
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return writeFailed("create folder: " + ec.message());
    }
    if (auto written = writeFileAtomically(target, hexEncode(key) + "\n", kKeyFileMode); !written)
        return writeFailed(written.error());
    if (::chmod(target.c_str(), kKeyFileMode) != 0) return writeFailed(std::strerror(errno));
    return key;
}

}  // namespace PSKManager
