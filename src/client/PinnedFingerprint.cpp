/*
 * Keeps the certificate fingerprint pinned for a key file in a small text file next to it. Writing
 * accepts only 32 bytes and stores them as hex. Reading tells three results apart: no pin, a valid
 * pin, or a failure that the caller must not take for "no pin".
 */
#include "client/PinnedFingerprint.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/Hex.h"
#include "client/PSKFile.h"

namespace VQClient {

namespace {

constexpr size_t kFingerprintSize = 32;  // SHA-256

}  // namespace

std::string pinnedFingerprintPath(const std::string& keyPath) {
    return keyPath + ".fp";
}

Expected<std::optional<VQP::Bytes>> readPinnedFingerprint(const std::string& keyPath) {
    using E = Expected<std::optional<VQP::Bytes>>;
    const std::string path = pinnedFingerprintPath(keyPath);
    std::error_code ec;
    // Only a clear "does not exist" counts as no pin. If the check itself errs, ec is set and the
    // code goes on to the open below.
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<VQP::Bytes>();
    std::ifstream in(path, std::ios::binary);
    if (!in) return E::failure("cannot read " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The length is tested before decoding, so 62 valid digits fail instead of giving a 31-byte
    // pin.
    auto fingerprint = text.size() == 2 * kFingerprintSize ? hexDecode(text) : std::nullopt;
    if (!fingerprint)
        return E::failure(path + " does not hold 64 hex digits: pair again with --pin or --url");
    return std::optional<VQP::Bytes>(std::move(*fingerprint));
}

Expected<void> writePinnedFingerprint(const std::string& keyPath, VQP::ByteView fingerprint) {
    if (fingerprint.size() != kFingerprintSize)
        return Failure{"refusing to pin a fingerprint of " + std::to_string(fingerprint.size()) +
                       "B"};
    return writeTextFile(pinnedFingerprintPath(keyPath), hexEncode(fingerprint) + "\n");
}

std::string certificateChangedLine(const std::string& actualHex, const std::string& pinnedHex) {
    return "server certificate changed (sha256=" + actualHex + ", paired with " + pinnedHex +
           "): pair again with --pin or --url if the server was reinstalled";
}

}  // namespace VQClient
