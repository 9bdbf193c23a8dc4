/*
 * Checks clipboard data in both directions: what a client sends is accepted or dropped before it
 * is used, and what the pasteboard holds is packed into a reply. Incoming checks look at size
 * first, then at the text's encoding or the image's header. A reply is built through a chain of
 * asynchronous reads, from text to PNG to TIFF, and is one kind byte followed by the raw data.
 */
#include "services/Clipboard.h"

#include "base/Log.h"
#include "services/FileNames.h"
#include "services/ImageHeader.h"

namespace Clipboard {

// The limit is inclusive: 1048576 bytes pass, 1048577 are dropped. Checking the size first also
// bounds the copy made for the UTF-8 check.
std::optional<std::string> acceptText(VQP::ByteView payload) {
    if (payload.empty() || payload.size() > kTextLimit) {
        vqLog("clipboardText oversized/empty " + std::to_string(payload.size()) + "B \u2014 drop");
        return std::nullopt;
    }
    std::string text(payload.begin(), payload.end());
    if (!FileNames::isValidUtf8(text)) {
        vqLog("clipboardText not UTF-8 \u2014 drop");
        return std::nullopt;
    }
    vqLog("CLIPBOARD_TEXT " + std::to_string(payload.size()) + "B");
    return text;
}

bool acceptImage(VQP::ByteView payload) {
    if (payload.empty() || payload.size() > kImageLimit) {
        vqLog("clipboardImage oversized/empty " + std::to_string(payload.size()) + "B \u2014 drop");
        return false;
    }
    // A picture whose header says it is too large is refused before the
    // decoder allocates its pixels. Anything else goes on to the decoder, which
    // checks the size again as soon as its loader knows it (GtkPasteboard), and
    // refuses what it cannot read.
    const std::string size = std::to_string(payload.size()) + "B";
    const auto header = ImageHeader::read(payload);
    if (header && header->dimensions) {
        const auto [width, height] = *header->dimensions;
        if (!ImageHeader::withinDecodeLimit(width, height)) {
            vqLog("clipboardImage " + std::string(ImageHeader::name(header->format)) + " " +
                  std::to_string(width) + "x" + std::to_string(height) +
                  " over the decode limit (" + std::to_string(ImageHeader::kMaxSide) + " a side, " +
                  std::to_string(ImageHeader::kMaxDecodedBytes) + "B of pixels) \u2014 drop");
            return false;
        }
    }
    vqLog("CLIPBOARD_IMAGE " + size);
    return true;
}

namespace {

// The limit covers the text alone, so the payload may be one byte longer. "hi" becomes 01 68 69.
std::optional<VQP::Bytes> textPayload(const std::string& text) {
    if (text.size() > kTextLimit) {
        vqLog("clipboardRequest text too large " + std::to_string(text.size()) + "B");
        return std::nullopt;
    }
    // The braces make a single element holding the kind; parentheses would take it as a length.
    VQP::Bytes payload{kKindText};
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// No data, empty data and data over the limit all end in the same log line and no payload.
std::optional<VQP::Bytes> imagePayload(const std::optional<VQP::Bytes>& image) {
    if (!image || image->empty() || image->size() > kImageLimit) {
        vqLog("clipboardRequest empty/unsupported");
        return std::nullopt;
    }
    VQP::Bytes payload{kKindImage};
    payload.insert(payload.end(), image->begin(), image->end());
    return payload;
}

}  // namespace

// Each path calls `done` once, from within a read's callback.
void answerRequest(Pasteboard& pasteboard, Answer done) {
    pasteboard.readText([&pasteboard, done](Pasteboard::Read<std::string> text) {
        if (text.unanswered) return done(std::nullopt);
        // Empty text falls through to the images, but text over the limit does not: textPayload()
        // refuses it and the request ends there.
        if (text.data && !text.data->empty()) return done(textPayload(*text.data));
        pasteboard.readImage(
            Pasteboard::ImageType::png, [&pasteboard, done](Pasteboard::Read<VQP::Bytes> image) {
                if (image.unanswered) return done(std::nullopt);
                // TIFF is tried only when there is no PNG data at all; a PNG that is empty or too
                // large ends the request.
                if (image.data) return done(imagePayload(image.data));
                pasteboard.readImage(
                    Pasteboard::ImageType::tiff, [done](Pasteboard::Read<VQP::Bytes> image) {
                        done(image.unanswered ? std::nullopt : imagePayload(image.data));
                    });
            });
    });
}

}  // namespace Clipboard
