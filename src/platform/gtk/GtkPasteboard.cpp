#include "platform/gtk/GtkPasteboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/Log.h"
#include "platform/common/ClipboardContent.h"
#include "platform/common/PixbufImage.h"
#include "services/FileNames.h"

namespace {

GtkClipboard* clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// One read of the clipboard, shared by the GTK callbacks of its steps and its
// timer. The owner of the clipboard is another application, which may never
// answer; GTK's own limit is far longer and not ours to set, so the timer
// ends the read first. GTK still calls each callback once, however late: a
// callback that finds the read finished only drops its reference.
template <typename T>
class PendingRead {
public:
    using Done = std::function<void(Pasteboard::Read<T>)>;

    static std::shared_ptr<PendingRead> start(Done done) {
        auto read = std::shared_ptr<PendingRead>(new PendingRead(std::move(done)));
        read->timer_ =
            g_timeout_add_full(G_PRIORITY_DEFAULT, Pasteboard::kReadLimitSeconds * 1000, onTimer,
                               new std::shared_ptr<PendingRead>(read), forgetHolder);
        return read;
    }

    bool finished() const { return !done_; }

    void finish(std::optional<T> data) {
        if (finished()) return;
        g_source_remove(std::exchange(timer_, 0));
        std::exchange(done_, nullptr)(Pasteboard::Read<T>{std::move(data), false});
    }

private:
    explicit PendingRead(Done done) : done_(std::move(done)) {}

    static gboolean onTimer(gpointer data) {
        auto& read = *static_cast<std::shared_ptr<PendingRead>*>(data);
        read->timer_ = 0;
        common::logUnansweredRead();
        std::exchange(read->done_, nullptr)(Pasteboard::Read<T>{std::nullopt, true});
        return G_SOURCE_REMOVE;
    }

    static void forgetHolder(gpointer data) {
        delete static_cast<std::shared_ptr<PendingRead>*>(data);
    }

    Done done_;  // empty once finished
    guint timer_ = 0;
};

// The asynchronous GTK requests with a C++ continuation, which GTK calls once
// and which may run before the request returns (when this process owns the
// clipboard).
using ContentsThen = std::function<void(GtkSelectionData*)>;
using TargetsThen = std::function<void(GdkAtom*, gint)>;
using TextThen = std::function<void(const gchar*)>;

template <typename Then, typename... Args>
void runOnce(gpointer then, Args... args) {
    std::unique_ptr<Then> owned(static_cast<Then*>(then));
    (*owned)(args...);
}

void requestContents(GdkAtom target, ContentsThen then) {
    gtk_clipboard_request_contents(
        clipboard(), target,
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            runOnce<ContentsThen>(data, selection);
        },
        new ContentsThen(std::move(then)));
}

void requestTargets(TargetsThen then) {
    gtk_clipboard_request_targets(
        clipboard(),
        [](GtkClipboard*, GdkAtom* targets, gint count, gpointer data) {
            runOnce<TargetsThen>(data, targets, count);
        },
        new TargetsThen(std::move(then)));
}

void requestText(TextThen then) {
    gtk_clipboard_request_text(
        clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer data) { runOnce<TextThen>(data, text); },
        new TextThen(std::move(then)));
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
    return common::decodePixbufImage(data);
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
    auto* pixbuf = dynamic_cast<const common::PixbufImage*>(image.get());
    if (!pixbuf) return;
    // GTK keeps its own reference and offers image/png (and the other
    // formats GdkPixbuf writes) to every application that asks.
    gtk_clipboard_set_image(clipboard(), pixbuf->pixbuf());
}

void GtkPasteboard::readText(TextDone done) {
    auto read = PendingRead<std::string>::start(std::move(done));
    // UTF8_STRING with its length first: GTK's text request gives a C string,
    // cut at a U+0000.
    requestContents(gdk_atom_intern_static_string("UTF8_STRING"), [read](GtkSelectionData* utf8) {
        if (read->finished()) return;
        const guchar* data = gtk_selection_data_get_data(utf8);
        const gint length = gtk_selection_data_get_length(utf8);
        if (data && length >= 0) {
            std::string text(reinterpret_cast<const char*>(data), length);
            if (FileNames::isValidUtf8(text)) return read->finish(std::move(text));
        }
        // Other text targets (COMPOUND_TEXT, STRING, text/plain), converted by GTK.
        requestText([read](const gchar* text) {
            read->finish(text ? std::optional<std::string>(text) : std::nullopt);
        });
    });
}

void GtkPasteboard::readImage(ImageType type, ImageDone done) {
    auto read = PendingRead<VQP::Bytes>::start(std::move(done));
    GdkAtom target = gdk_atom_intern_static_string(common::imageMimeType(type));
    requestTargets([read, target, type](GdkAtom* targets, gint count) {
        if (read->finished()) return;
        GdkAtom* end = targets + std::max(count, 0);
        if (std::find(targets, end, target) == end) return read->finish(std::nullopt);
        requestContents(target, [read, type](GtkSelectionData* selection) {
            if (read->finished()) return;
            const guchar* data = gtk_selection_data_get_data(selection);
            const gint length = gtk_selection_data_get_length(selection);
            std::optional<VQP::Bytes> out;
            if (data && length > 0 && common::hasImageMagic(data, length, type))
                out = VQP::Bytes(data, data + length);
            read->finish(std::move(out));
        });
    });
}
