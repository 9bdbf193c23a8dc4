#include "platform/common/PixbufImage.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "services/ImageHeader.h"

namespace common {

namespace {

constexpr size_t kPiece = 64 * 1024;

// The decoder's own size check, for what the header reader let through (a GIF
// frame beyond its screen, a loader reading another field): "size-prepared"
// comes before the pixels are allocated.
struct SizeGuard {
    bool tooLarge = false;
    gint width = 0;
    gint height = 0;
};

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    if (width > 0 && height > 0 && ImageHeader::withinDecodeLimit(width, height)) return;
    auto* guard = static_cast<SizeGuard*>(data);
    *guard = SizeGuard{true, width, height};
    // A zero size makes the loaders give up before they allocate.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

PixbufImage::~PixbufImage() {
    g_object_unref(pixbuf_);
}

std::optional<std::string> PixbufImage::encode(const char* format) const {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf_, &buffer, &size, format, &error, nullptr)) {
        vqLog(std::string("clipboardImage: could not write ") + format + " (" +
              (error ? error->message : "unknown error") + ")");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

std::shared_ptr<const Pasteboard::Image> decodePixbufImage(VQP::ByteView data) {
    // A loader of its own per image: GdkPixbuf objects are safe to use from
    // any one thread at a time.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    SizeGuard guard;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &guard);
    GError* error = nullptr;
    bool ok = true;
    // In pieces, so a loader that ignores the zero size still stops getting
    // data once the size is known to be too large.
    for (size_t at = 0; ok && !guard.tooLarge && at < data.size(); at += kPiece) {
        const size_t piece = std::min(kPiece, data.size() - at);
        ok = gdk_pixbuf_loader_write(loader, data.data() + at, piece, &error);
    }
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok && !guard.tooLarge;
    if (error) g_error_free(error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (guard.tooLarge) {
        vqLog("clipboardImage " + std::to_string(guard.width) + "x" + std::to_string(guard.height) +
              " over the decode limit while decoding \u2014 drop");
    }
    if (!pixbuf) return nullptr;
    return std::make_shared<PixbufImage>(pixbuf);
}

bool hasImageMagic(const unsigned char* data, size_t length, Pasteboard::ImageType type) {
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char tiffLE[] = {'I', 'I', 0x2a, 0x00};
    static const unsigned char tiffBE[] = {'M', 'M', 0x00, 0x2a};
    if (type == Pasteboard::ImageType::png)
        return length >= 8 && std::memcmp(data, png, sizeof png) == 0;
    return length >= 4 && (std::memcmp(data, tiffLE, 4) == 0 || std::memcmp(data, tiffBE, 4) == 0);
}

}  // namespace common
