#include "platform/gtk/GtkPasteboard.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "services/FileNames.h"
#include "services/ImageHeader.h"

namespace {

class PixbufImage : public Pasteboard::Image {
public:
    explicit PixbufImage(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    ~PixbufImage() override { g_object_unref(pixbuf_); }
    PixbufImage(const PixbufImage&) = delete;
    PixbufImage& operator=(const PixbufImage&) = delete;
    GdkPixbuf* pixbuf() const { return pixbuf_; }

private:
    GdkPixbuf* pixbuf_;  // owned reference
};

GtkClipboard* clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

bool hasMagic(const guchar* data, gint length, Pasteboard::ImageType type) {
    static const guchar png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const guchar tiffLE[] = {'I', 'I', 0x2a, 0x00};
    static const guchar tiffBE[] = {'M', 'M', 0x00, 0x2a};
    if (type == Pasteboard::ImageType::png)
        return length >= 8 && std::memcmp(data, png, sizeof png) == 0;
    return length >= 4 && (std::memcmp(data, tiffLE, 4) == 0 || std::memcmp(data, tiffBE, 4) == 0);
}

bool offers(GdkAtom target) {
    GdkAtom* targets = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &count)) return false;
    bool found = false;
    for (gint i = 0; i < count && !found; ++i) found = targets[i] == target;
    g_free(targets);
    return found;
}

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

void serveText(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto* text = static_cast<const std::string*>(data);
    // UTF8_STRING gets the bytes as they are; the legacy encodings convert.
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void forgetText(GtkClipboard*, gpointer data) {
    delete static_cast<std::string*>(data);
}

}  // namespace

bool GtkPasteboard::open() {
    return gtk_init_check(nullptr, nullptr);
}

std::shared_ptr<const Pasteboard::Image> GtkPasteboard::decodeImage(VQP::ByteView data) {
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

void GtkPasteboard::setText(const std::string& utf8) {
    // Not gtk_clipboard_set_text: it copies and serves the text as a C string,
    // so a U+0000 would cut it. The text targets are served with the length.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* text = new std::string(utf8);
    if (!gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), serveText,
                                     forgetText, text)) {
        delete text;
        vqLog("clipboardText: could not take the clipboard");
    }
    gtk_target_table_free(targets, count);
}

void GtkPasteboard::setImage(std::shared_ptr<const Image> image) {
    auto* pixbuf = dynamic_cast<const PixbufImage*>(image.get());
    if (!pixbuf) return;
    // GTK keeps its own reference and offers image/png (and the other
    // formats GdkPixbuf writes) to every application that asks.
    gtk_clipboard_set_image(clipboard(), pixbuf->pixbuf());
}

std::optional<std::string> GtkPasteboard::readText() {
    // UTF8_STRING with its length first: gtk_clipboard_wait_for_text returns a
    // C string, cut at a U+0000.
    GtkSelectionData* utf8 =
        gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern_static_string("UTF8_STRING"));
    if (utf8) {
        std::optional<std::string> out;
        const guchar* data = gtk_selection_data_get_data(utf8);
        const gint length = gtk_selection_data_get_length(utf8);
        if (data && length >= 0) out.emplace(reinterpret_cast<const char*>(data), length);
        gtk_selection_data_free(utf8);
        if (out && FileNames::isValidUtf8(*out)) return out;
    }
    // Other text targets (COMPOUND_TEXT, STRING, text/plain), converted by GTK.
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

std::optional<VQP::Bytes> GtkPasteboard::readImage(ImageType type) {
    GdkAtom target =
        gdk_atom_intern_static_string(type == ImageType::png ? "image/png" : "image/tiff");
    if (!offers(target)) return std::nullopt;
    GtkSelectionData* selection = gtk_clipboard_wait_for_contents(clipboard(), target);
    if (!selection) return std::nullopt;
    std::optional<VQP::Bytes> out;
    const guchar* data = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    if (data && length > 0 && hasMagic(data, length, type)) out = VQP::Bytes(data, data + length);
    gtk_selection_data_free(selection);
    return out;
}
