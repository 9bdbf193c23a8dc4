#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace x11 {

// Types characters that may have no key on the current layout: each one is put
// on a scratch keycode (an unused one where the layout leaves some) with
// XChangeKeyboardMapping, pressed and released with XTest, and the keycode's
// own mapping is restored once the run is done. Clients read the new mapping
// after the MappingNotify that precedes the key events, so a scratch keycode
// keeps its character for `hold` before it is given the next one. Owner's
// thread only.
class UnicodeTyper {
public:
    explicit UnicodeTyper(::Display* display,
                          std::chrono::milliseconds hold = std::chrono::milliseconds(100));
    ~UnicodeTyper();
    UnicodeTyper(const UnicodeTyper&) = delete;
    UnicodeTyper& operator=(const UnicodeTyper&) = delete;

    // Waits until the time given; false when the owner is stopping.
    using Pause = std::function<bool(std::chrono::steady_clock::time_point)>;

    // Types `text`; characters without a keysym (other control codes) are
    // skipped. A pause that returns false abandons the rest of the text.
    void type(std::u32string_view text, const Pause& pause);

    // The keysym typed for a character: Return, Tab and BackSpace for their
    // control codes, Latin-1 as itself, the rest in the Unicode keysym range;
    // NoSymbol for other control codes.
    static KeySym keysymFor(char32_t c);

private:
    struct Scratch {
        KeyCode code;
        std::vector<KeySym> original;  // its mapping before the run
    };
    void findScratch();
    void restore();

    ::Display* display_;
    std::chrono::milliseconds hold_;
    int symsPerCode_ = 0;
    std::vector<Scratch> scratch_;
    bool remapped_ = false;
};

}  // namespace x11
