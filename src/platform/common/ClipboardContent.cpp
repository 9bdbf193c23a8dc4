/*
 * Builds the type-to-bytes maps that a pasteboard offers and vets the bytes read back from another
 * owner. Outgoing text and PNG data are held as shared immutable strings; incoming bytes must pass
 * a UTF-8 or file-signature test first.
 */
#include "platform/common/ClipboardContent.h"

#include "base/Log.h"
#include "services/FileNames.h"

namespace common {

ClipboardContent textContent(const std::string& utf8) {
    // One string backs every text type, so the map holds a single copy of the text.
    auto bytes = std::make_shared<const std::string>(utf8);
    ClipboardContent content;
    for (const char* type : kTextTypes) content.emplace(type, bytes);
    return content;
}

std::optional<ClipboardContent> pngContent(const PixbufImage& image) {
    auto png = image.encode("png");
    if (!png) return std::nullopt;
    ClipboardContent content;
    content.emplace("image/png", std::make_shared<const std::string>(std::move(*png)));
    return content;
}

const char* imageMimeType(Pasteboard::ImageType type) {
    return type == Pasteboard::ImageType::png ? "image/png" : "image/tiff";
}

std::optional<std::string> textOfRead(std::string bytes) {
    if (!FileNames::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<VQP::Bytes> imageOfRead(const std::string& bytes, Pasteboard::ImageType type) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Only the leading signature is tested, so an image damaged further on still passes here.
    if (bytes.empty() || !hasImageMagic(data, bytes.size(), type)) return std::nullopt;
    return VQP::Bytes(data, data + bytes.size());
}

void logUnansweredRead() {
    vqLog("clipboard owner did not answer in " + std::to_string(Pasteboard::kReadLimitSeconds) +
          " s \u2014 read abandoned");
}

}  // namespace common
