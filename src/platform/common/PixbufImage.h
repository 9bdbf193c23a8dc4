#pragma once

#include <memory>
#include <optional>
#include <string>

#include "services/Pasteboard.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace common {

// A clipboard image decoded by GdkPixbuf, shared by the desktops' pasteboards.
class PixbufImage : public Pasteboard::Image {
public:
    explicit PixbufImage(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    ~PixbufImage() override;
    PixbufImage(const PixbufImage&) = delete;
    PixbufImage& operator=(const PixbufImage&) = delete;
    GdkPixbuf* pixbuf() const { return pixbuf_; }

    // The image as a file of `format` ("png", "tiff"); nothing when
    // GdkPixbuf cannot write it.
    std::optional<std::string> encode(const char* format) const;

private:
    GdkPixbuf* pixbuf_;  // owned reference
};

// Decodes `data` with GdkPixbuf, refusing with one line a picture over the
// decode limit as soon as its size is known. Null when it is no image
// GdkPixbuf reads. Any thread.
std::shared_ptr<const Pasteboard::Image> decodePixbufImage(VQP::ByteView data);

// Whether `data` starts as a file of `type`.
bool hasImageMagic(const unsigned char* data, size_t length, Pasteboard::ImageType type);

}  // namespace common
