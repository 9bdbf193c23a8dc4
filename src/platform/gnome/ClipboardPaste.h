#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/gnome/MutterRemoteDesktop.h"

namespace gnome {

class WaylandKeymap;

// Types text the layout has no key for by pasting it: the text goes on the
// clipboard through the remote-desktop session, Ctrl+V is pressed, and once
// the focused application has taken the text (or kTakeLimit passed) the
// clipboard gets back what it held before: the session's own offer, or what
// another application offered, read first. A clipboard push that comes in
// meanwhile is kept, not overwritten. Costs two clipboard changes and up to
// kInsertDelay per run, kTakeLimit when nothing takes it. Fails where Ctrl+V is not paste
// (terminals take Ctrl+Shift+V) and where an application reads the clipboard only later. The input
// thread only.
class ClipboardPaste {
public:
    static constexpr auto kTakeLimit = std::chrono::milliseconds(1000);
    // After the transfer, time for the application to insert what it read.
    static constexpr auto kInsertDelay = std::chrono::milliseconds(100);

    ClipboardPaste(std::shared_ptr<MutterRemoteDesktop> desktop, const WaylandKeymap& keymap);

    // Pastes `utf8`; the modifiers are up when called.
    void paste(const std::string& utf8);

private:
    std::shared_ptr<const ClipboardOffer> saveCurrent();
    void pressPasteKeys();

    std::shared_ptr<MutterRemoteDesktop> desktop_;
    const WaylandKeymap& keymap_;
};

}  // namespace gnome
