// The key file as the server reads it: arbitrary file contents through
// loadPSK (the real file read) and the pure parser beneath it. A key that
// comes out is 32 bytes and survives being written back in the server's own
// form; a refused file names the length it saw.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/Hex.h"
#include "keys/PSKManager.h"
#include "keys/Utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
    // Standard output: the runs close standard error to silence the log lines.
    std::printf("psk_file: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

std::string keyPath;
std::string workDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/vq-fuzz-psk-XXXXXX";
    if (!::mkdtemp(dir)) fail("mkdtemp");
    workDir = dir;
    keyPath = workDir + "/psk.key";
    std::atexit([] { std::filesystem::remove_all(workDir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view contents(reinterpret_cast<const char*>(data), size);

    const int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fail("cannot write the key file");
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) fail("short write");
    ::close(fd);

    const auto fromFile = PSKManager::loadPSK(keyPath);
    const auto parsed = PSKManager::keyFromFileContents(contents);
    if (const auto* key = std::get_if<PSKManager::Key>(&parsed)) {
        if (key->size() != PSKManager::kKeyLength) fail("key of the wrong length accepted");
        if (!fromFile || *fromFile != *key) fail("file read and parser disagree");
        const std::string written = hexEncode(*key) + "\n";
        const auto again = PSKManager::keyFromFileContents(written);
        const auto* reread = std::get_if<PSKManager::Key>(&again);
        if (!reread || *reread != *key) fail("the server's own form does not read back");
    } else {
        const size_t length = std::get<size_t>(parsed);
        if (length == PSKManager::kKeyLength) fail("a 32-byte candidate refused");
        if (fromFile ||
            fromFile.error().find("(got " + std::to_string(length) + ")") == std::string::npos)
            fail("refusal does not name the candidate's length");
    }

    // The hex decoder beneath: whatever it accepts prints back to itself.
    if (auto bytes = PSKManager::decodeKeyText(contents)) {
        auto back = PSKManager::decodeKeyText(hexEncode(*bytes));
        if (!back || *back != *bytes) fail("hex round trip");
    }
    // And the UTF-8 decoder beneath that.
    if (auto text = Utf8::decode(contents)) {
        if (Utf8::encode(*text) != contents) fail("UTF-8 round trip");
    }
    if (Utf8::completePrefixLength(contents) > size) fail("prefix longer than the text");
    return 0;
}
