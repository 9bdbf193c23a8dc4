/*
 * Reads and writes the key file. Both writers go through writeAtomically, which fills a temporary
 * file, flushes it and renames it over the target, so the target is replaced only after every
 * earlier step has succeeded. Failures carry the system's own error text along with the path.
 */
#include "client/PSKFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/Handshake.h"
#include "client/Hex.h"

namespace VQClient {

namespace {

// Reads errno, so it must be called before any other system call can change it.
Failure systemError(const std::string& what, const std::string& path) {
    return Failure{what + " " + path + ": " + std::strerror(errno)};
}

std::string_view trimmed(std::string_view s) {
    const char* space = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // A last non-space character must exist once a first one was found. For " ab\n" first is 1 and
    // last is 2, which gives a length of 2.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

Expected<void> writeAtomically(const std::string& path, std::string_view contents) {
    std::filesystem::path target(path);
    // A bare file name has no parent and goes to the current folder. Only a folder created here
    // has its mode set; an existing one keeps its own.
    if (target.has_parent_path() && !std::filesystem::exists(target.parent_path())) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec)
            return Failure{"cannot create folder " + target.parent_path().string() + ": " +
                           ec.message()};
        std::filesystem::permissions(target.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    // It sits in the target's folder because rename cannot move a file across file systems.
    // mkstemp replaces the X's in this string, so later messages and calls use the real name.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = mkstemp(temporary.data());  // mkstemp creates the file 0600
    if (fd < 0) return systemError("cannot create", temporary);
    size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        // A signal arrived before anything was written, so the same write is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The message is built before close and unlink, which may overwrite errno.
            Failure error = systemError("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        // A write may take only part of the data; the loop goes on from there.
        written += static_cast<size_t>(n);
    }
    // Flushing before the rename keeps a crash from leaving the target name on contents that never
    // reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        Failure error = systemError("cannot flush", temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        Failure error = systemError("cannot rename onto", path);
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

}  // namespace

Expected<VQP::Bytes> readKeyFile(const std::string& path) {
    using E = Expected<VQP::Bytes>;
    std::ifstream in(path, std::ios::binary);
    if (!in) return systemError("cannot read key file", path);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view text = trimmed(contents);
    if (text.size() == 2 * VQP::kKeySize) {
        if (auto key = hexDecode(text)) return *key;
    }
    // Uses the untrimmed contents, because a raw key may begin or end with a byte that looks like
    // white space.
    if (contents.size() == VQP::kKeySize) return VQP::Bytes(contents.begin(), contents.end());
    return E::failure("key file " + path + " holds neither 64 hex digits nor 32 raw bytes");
}

Expected<void> writeKeyFile(const std::string& path, VQP::ByteView key) {
    if (key.size() != VQP::kKeySize)
        return Failure{"refusing to store a key of " + std::to_string(key.size()) + "B"};
    return writeAtomically(path, hexEncode(key) + "\n");
}

Expected<void> writeTextFile(const std::string& path, const std::string& text) {
    return writeAtomically(path, text);
}

std::string defaultKeyPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset here and below.
    if (config && *config) return std::string(config) + "/velqor-client/psk";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/velqor-client/psk";
    return "";
}

}  // namespace VQClient
