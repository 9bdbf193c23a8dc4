#pragma once

#include <memory>
#include <optional>
#include <string>

#include "protocol/Protocol.h"

// The desktop's clipboard. Every method but decodeImage runs on the main
// thread; decodeImage runs on a pool thread so a large image holds up neither
// the session nor the main loop.
class Pasteboard {
public:
    // A decoded image, ready to be placed on the clipboard.
    class Image {
    public:
        virtual ~Image() = default;
    };
    enum class ImageType { png, tiff };

    virtual ~Pasteboard() = default;

    // Null when `data` is no image the platform can read. Any thread.
    virtual std::shared_ptr<const Image> decodeImage(VQP::ByteView data) = 0;

    // Each replaces the whole clipboard with the one item; main thread.
    virtual void setText(const std::string& utf8) = 0;
    virtual void setImage(std::shared_ptr<const Image> image) = 0;

    // The clipboard's text as UTF-8, or its image data of `type`; nothing when
    // it offers none. Main thread.
    virtual std::optional<std::string> readText() = 0;
    virtual std::optional<VQP::Bytes> readImage(ImageType type) = 0;
};
