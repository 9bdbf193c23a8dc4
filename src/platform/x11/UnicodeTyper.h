#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace x11 {

// Types text with XTest. A character the current layout has at its first or
// Shift level is typed through its own key (with Shift_L where needed). The
// rest go on scratch keycodes (unused ones where the layout leaves some),
// two characters each (the second typed with Shift_L), remapped with
// XChangeKeyboardMapping in batches: contiguous keycodes in one
// request, then a round trip (XSync) so the new mapping is in force before the
// key events that follow it. A client reads the keymap only when it gets to a
// key event, so a scratch keycode keeps its character for `hold` after its last
// key event before it takes another; one that already carries a character is
// used again without a remap. The scratch keycodes get their own mapping back
// with restore(), when restoreDue() says, or at destruction. Owner's thread only.
class UnicodeTyper {
public:
    using Clock = std::chrono::steady_clock;
    // Waits until the time given; false when the owner is stopping.
    using Pause = std::function<bool(Clock::time_point)>;

    explicit UnicodeTyper(::Display* display,
                          std::chrono::milliseconds hold = std::chrono::milliseconds(100));
    ~UnicodeTyper();
    UnicodeTyper(const UnicodeTyper&) = delete;
    UnicodeTyper& operator=(const UnicodeTyper&) = delete;

    // Types `text`; characters without a keysym (other control codes) are
    // skipped. Keys in `held` (held by the owner) are not typed through: such a
    // character goes through a scratch keycode. Takes the Xlib lock around its
    // requests; a pause that returns false abandons the rest of the text.
    void type(std::u32string_view text, const std::set<unsigned>& held, const Pause& pause);

    // When the scratch keycodes may get their own mapping back (a while after
    // their last use, so slow clients have read their key events); nothing when
    // none is remapped.
    std::optional<Clock::time_point> restoreDue() const;
    // Gives every remapped scratch keycode its own mapping back. Takes the Xlib lock.
    void restore();

    // The keysym typed for a character: Return, Tab and BackSpace for their
    // control codes, Latin-1 as itself, the rest in the Unicode keysym range;
    // NoSymbol for other control codes.
    static KeySym keysymFor(char32_t c);

private:
    // A scratch keycode and the two characters it may carry, the second one
    // typed with Shift; either level is a slot of its own.
    struct Scratch {
        KeyCode code;
        std::vector<KeySym> original;              // its mapping before any remap
        KeySym current[2] = {NoSymbol, NoSymbol};  // NoSymbol: free
        Clock::time_point lastUsed[2] = {};
    };
    struct Stroke {
        KeyCode code;
        bool shift;
    };
    struct LayoutKey {
        KeyCode code;
        bool shift;
    };

    void findScratch();
    void readLayout(const std::set<unsigned>& held);
    std::optional<size_t> freeSlot(const std::vector<bool>& inBatch,
                                   const std::unordered_map<KeySym, size_t>& nextUse) const;
    Scratch& keyOf(size_t slot) { return scratch_[slot / 2]; }
    void send(const std::vector<size_t>& remapped, const std::vector<Stroke>& strokes,
              std::vector<bool>& inBatch);
    void writeMappings(std::vector<size_t> keys, bool own);
    void dropEvents();

    ::Display* display_;
    std::chrono::milliseconds hold_;
    int symsPerCode_ = 0;
    KeyCode shiftCode_ = 0;
    std::vector<Scratch> scratch_;
    std::unordered_map<KeySym, size_t> carried_;    // keysym -> scratch slot carrying it
    std::unordered_map<KeySym, LayoutKey> layout_;  // keysym -> own key, for this text
};

}  // namespace x11
