#include "platform/x11/UnicodeTyper.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

#include "platform/x11/X11Threads.h"

namespace x11 {

namespace {

// Enough keycodes that a text needs few remaps; layouts rarely leave more.
constexpr size_t kMaxScratch = 64;
// The scratch keycodes keep their characters this long after their last use
// before the layout gets them back: a busy client reads the keysym only when
// it gets to the key event. Restoring later costs nothing (owner's timer).
constexpr auto kRestoreDelay = std::chrono::milliseconds(300);

}  // namespace

UnicodeTyper::UnicodeTyper(::Display* display, std::chrono::milliseconds hold)
    : display_(display), hold_(hold) {
    findScratch();
    shiftCode_ = XKeysymToKeycode(display_, XK_Shift_L);
}

UnicodeTyper::~UnicodeTyper() {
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
        if (unused) scratch_.push_back({static_cast<KeyCode>(code), original(code), NoSymbol, {}});
    }
    // A full layout: borrow the highest keycode and give it back after each text.
    if (scratch_.empty())
        scratch_.push_back({static_cast<KeyCode>(maxCode), original(maxCode), NoSymbol, {}});
    XFree(syms);
}

void UnicodeTyper::readLayout(const std::set<unsigned>& held) {
    layout_.clear();
    // Only the first group's first two levels, and only while no group or
    // Caps Lock changes what they give.
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || state.group != 0 ||
        (state.locked_mods & LockMask)) {
        return;
    }
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode),
                                       maxCode - minCode + 1, &perCode);
    if (!syms) return;
    auto scratch = [&](int code) {
        return std::any_of(scratch_.begin(), scratch_.end(),
                           [&](const Scratch& s) { return s.code == code; });
    };
    // Unshifted keys first, so a character on both levels is typed without Shift.
    for (int level = 0; level < std::min(perCode, 2); ++level) {
        if (level == 1 && shiftCode_ == 0) break;
        for (int code = minCode; code <= maxCode; ++code) {
            const KeySym sym = syms[static_cast<ptrdiff_t>(code - minCode) * perCode + level];
            if (sym == NoSymbol || scratch(code) || held.contains(static_cast<unsigned>(code)))
                continue;
            layout_.emplace(sym, LayoutKey{static_cast<KeyCode>(code), level == 1});
        }
    }
    XFree(syms);
}

std::optional<size_t> UnicodeTyper::freeSlot(const std::vector<bool>& inBatch) const {
    // The least recently used slot whose last key event is `hold` old.
    const Clock::time_point ready = Clock::now() - hold_;
    std::optional<size_t> best;
    for (size_t i = 0; i < scratch_.size(); ++i) {
        if (inBatch[i] || scratch_[i].lastUsed > ready) continue;
        if (!best || scratch_[i].lastUsed < scratch_[*best].lastUsed) best = i;
    }
    return best;
}

void UnicodeTyper::type(std::u32string_view text, const std::set<unsigned>& held,
                        const Pause& pause) {
    if (scratch_.empty() || symsPerCode_ <= 0) return;
    auto xlib = lockXlib();
    readLayout(held);
    std::vector<size_t> remapped;
    std::vector<Stroke> strokes;
    std::vector<bool> inBatch(scratch_.size(), false);
    for (char32_t c : text) {
        const KeySym sym = keysymFor(c);
        if (sym == NoSymbol) continue;
        if (auto own = layout_.find(sym); own != layout_.end()) {
            strokes.push_back({own->second.code, own->second.shift});
            continue;
        }
        auto carried = carried_.find(sym);
        if (carried == carried_.end()) {
            auto slot = freeSlot(inBatch);
            while (!slot) {
                // Every scratch keycode was used too recently: send what is planned,
                // then wait for the oldest to be free.
                send(remapped, strokes, inBatch);
                remapped.clear();
                strokes.clear();
                Clock::time_point oldest = Clock::time_point::max();
                for (const Scratch& s : scratch_) oldest = std::min(oldest, s.lastUsed);
                xlib.unlock();
                if (!pause(oldest + hold_)) return;
                xlib = lockXlib();
                slot = freeSlot(inBatch);
            }
            Scratch& s = scratch_[*slot];
            if (s.current != NoSymbol) carried_.erase(s.current);
            s.current = sym;
            carried = carried_.emplace(sym, *slot).first;
            remapped.push_back(*slot);
        }
        inBatch[carried->second] = true;
        strokes.push_back({scratch_[carried->second].code, false});
    }
    send(remapped, strokes, inBatch);
}

void UnicodeTyper::send(const std::vector<size_t>& remapped, const std::vector<Stroke>& strokes,
                        std::vector<bool>& inBatch) {
    if (!remapped.empty()) {
        writeMappings(remapped, false);
        // The round trip: the new mapping is in force before the key events below.
        XSync(display_, False);
    }
    bool shift = false;
    for (const Stroke& stroke : strokes) {
        if (stroke.shift != shift) {
            XTestFakeKeyEvent(display_, shiftCode_, stroke.shift, CurrentTime);
            shift = stroke.shift;
        }
        XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, False, CurrentTime);
    }
    if (shift) XTestFakeKeyEvent(display_, shiftCode_, False, CurrentTime);
    XSync(display_, False);
    dropEvents();
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < inBatch.size(); ++i) {
        if (inBatch[i]) scratch_[i].lastUsed = now;
        inBatch[i] = false;
    }
}

void UnicodeTyper::writeMappings(const std::vector<size_t>& slots, bool own) {
    // One request per run of consecutive keycodes: each request is a
    // MappingNotify to every client, and each client then reads the keymap again.
    std::vector<const Scratch*> sorted;
    for (size_t i : slots) sorted.push_back(&scratch_[i]);
    std::sort(sorted.begin(), sorted.end(),
              [](const Scratch* a, const Scratch* b) { return a->code < b->code; });
    const auto perCode = static_cast<size_t>(symsPerCode_);
    for (size_t first = 0; first < sorted.size();) {
        size_t end = first + 1;
        while (end < sorted.size() && sorted[end]->code == sorted[end - 1]->code + 1) ++end;
        std::vector<KeySym> map;
        for (size_t i = first; i < end; ++i) {
            if (own) {
                map.insert(map.end(), sorted[i]->original.begin(), sorted[i]->original.end());
            } else {
                map.insert(map.end(), perCode, sorted[i]->current);
            }
        }
        XChangeKeyboardMapping(display_, sorted[first]->code, symsPerCode_, map.data(),
                               static_cast<int>(end - first));
        first = end;
    }
}

void UnicodeTyper::dropEvents() {
    // MappingNotify comes to this connection too; nothing here reads events.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
}

std::optional<UnicodeTyper::Clock::time_point> UnicodeTyper::restoreDue() const {
    std::optional<Clock::time_point> due;
    for (const Scratch& s : scratch_) {
        if (s.current != NoSymbol) due = std::max(due.value_or(s.lastUsed), s.lastUsed);
    }
    if (due) *due += std::max<Clock::duration>(hold_, kRestoreDelay);
    return due;
}

void UnicodeTyper::restore() {
    std::vector<size_t> remapped;
    for (size_t i = 0; i < scratch_.size(); ++i) {
        if (scratch_[i].current != NoSymbol) remapped.push_back(i);
    }
    if (remapped.empty()) return;
    auto xlib = lockXlib();
    writeMappings(remapped, true);
    XSync(display_, False);
    dropEvents();
    for (size_t i : remapped) scratch_[i].current = NoSymbol;
    carried_.clear();
}

}  // namespace x11
