#pragma once

#include "services/Pasteboard.h"

// The CLIPBOARD selection through GTK. The process stays the selection's
// owner after a set, so what it placed stays pasteable while it runs, also
// after the session that placed it has ended. Reads never wait in a nested
// loop: GTK's asynchronous requests, each read ended after kReadLimitSeconds.
// Needs GTK initialised (open()) on the main thread; all but decodeImage run
// there.
class GtkPasteboard : public Pasteboard {
public:
    // gtk_init_check on the main thread; false (and nothing else) without a
    // usable display. Safe to call again.
    static bool open();

    std::shared_ptr<const Image> decodeImage(VQP::ByteView data) override;
    void setText(const std::string& utf8) override;
    void setImage(std::shared_ptr<const Image> image) override;
    void readText(TextDone done) override;
    void readImage(ImageType type, ImageDone done) override;
};
