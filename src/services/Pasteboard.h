#pragma once

#include <functional>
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

    // What a read brought back: the data, or none when the clipboard offers
    // none of that kind. `unanswered`: the clipboard's owner (another
    // application) did not answer within kReadLimitSeconds; the platform has
    // logged it and nothing more is worth asking it.
    template <typename T>
    struct Read {
        std::optional<T> data;
        bool unanswered = false;
    };
    using TextDone = std::function<void(Read<std::string>)>;
    using ImageDone = std::function<void(Read<VQP::Bytes>)>;

    static constexpr int kReadLimitSeconds = 2;

    virtual ~Pasteboard() = default;

    // Null when `data` is no image the platform can read. Any thread.
    virtual std::shared_ptr<const Image> decodeImage(VQP::ByteView data) = 0;

    // Each replaces the whole clipboard with the one item; main thread.
    virtual void setText(const std::string& utf8) = 0;
    virtual void setImage(std::shared_ptr<const Image> image) = 0;

    // Reads the clipboard's text as UTF-8, or its image data of `type`,
    // without waiting: `done` runs once on the main thread, at the latest
    // kReadLimitSeconds later, and may run before the call returns.
    virtual void readText(TextDone done) = 0;
    virtual void readImage(ImageType type, ImageDone done) = 0;
};
