#include "platform/x11/UnicodeTyper.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/x11/X11Threads.h"

namespace x11 {

namespace {

// Enough keycodes that a text needs few remaps (each costs a hold); layouts
// leave far more unused.
constexpr size_t kMaxScratch = 32;
// The last batch stays mapped longer before the mapping is restored: a busy
// client reads the keysym only when it gets to the key event.
constexpr auto kRestoreDelay = std::chrono::milliseconds(300);

}  // namespace

UnicodeTyper::UnicodeTyper(::Display* display, std::chrono::milliseconds hold)
    : display_(display), hold_(hold) {
    findScratch();
}

UnicodeTyper::~UnicodeTyper() {
    auto xlib = lockXlib();
    restore();
}

KeySym UnicodeTyper::keysymFor(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
            return XK_Return;
        case U'\t':
            return XK_Tab;
        case U'\b':
            return XK_BackSpace;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return NoSymbol;
    if (c <= 0xFF) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000 | c);
}

void UnicodeTyper::findScratch() {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    const int count = maxCode - minCode + 1;
    KeySym* syms =
        XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), count, &symsPerCode_);
    if (!syms) return;
    auto original = [&](int code) {
        const KeySym* first = syms + static_cast<ptrdiff_t>(code - minCode) * symsPerCode_;
        return std::vector<KeySym>(first, first + symsPerCode_);
    };
    // Unused keycodes from the top, where layouts leave the most room.
    for (int code = maxCode; code >= minCode && scratch_.size() < kMaxScratch; --code) {
        bool unused = true;
        for (KeySym sym : original(code)) unused = unused && sym == NoSymbol;
        if (unused) scratch_.push_back({static_cast<KeyCode>(code), original(code)});
    }
    // A full layout: borrow the highest keycode and give it back after each run.
    if (scratch_.empty()) scratch_.push_back({static_cast<KeyCode>(maxCode), original(maxCode)});
    XFree(syms);
}

void UnicodeTyper::type(std::u32string_view text, const Pause& pause) {
    if (scratch_.empty() || symsPerCode_ <= 0) return;
    std::vector<KeySym> syms;
    for (char32_t c : text) {
        if (KeySym sym = keysymFor(c); sym != NoSymbol) syms.push_back(sym);
    }
    size_t at = 0;
    while (at < syms.size()) {
        // The Xlib lock is held for the requests, not for the hold after them.
        auto xlib = lockXlib();
        // One batch: each distinct keysym on its own scratch keycode.
        std::map<KeySym, KeyCode> batch;
        std::vector<KeyCode> order;
        for (; at < syms.size(); ++at) {
            auto found = batch.find(syms[at]);
            if (found == batch.end()) {
                if (batch.size() == scratch_.size()) break;
                const Scratch& slot = scratch_[batch.size()];
                std::vector<KeySym> mapping(static_cast<size_t>(symsPerCode_), syms[at]);
                XChangeKeyboardMapping(display_, slot.code, symsPerCode_, mapping.data(), 1);
                remapped_ = true;
                found = batch.emplace(syms[at], slot.code).first;
            }
            order.push_back(found->second);
        }
        XSync(display_, False);
        for (KeyCode code : order) {
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
        xlib.unlock();
        const auto wait =
            at < syms.size() ? hold_ : std::max<std::chrono::milliseconds>(hold_, kRestoreDelay);
        if (!pause(std::chrono::steady_clock::now() + wait)) break;
    }
    auto xlib = lockXlib();
    restore();
}

void UnicodeTyper::restore() {
    if (!remapped_) return;
    for (Scratch& slot : scratch_) {
        XChangeKeyboardMapping(display_, slot.code, symsPerCode_, slot.original.data(), 1);
    }
    XSync(display_, False);
    remapped_ = false;
}

}  // namespace x11
