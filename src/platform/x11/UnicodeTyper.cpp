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
// before the layout gets them back: a client reads the keysym only when it
// gets to the key event, and a busy one (or one whose output backs up) gets
// there late; 300 ms lost characters of a text typed in 0.1 s. Restoring later
// costs nothing: the owner does it while input is idle.
constexpr auto kRestoreDelay = std::chrono::seconds(2);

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
        if (unused) scratch_.push_back({static_cast<KeyCode>(code), original(code)});
    }
    // A full layout: borrow the highest keycode and give it back after each text.
    if (scratch_.empty()) scratch_.push_back({static_cast<KeyCode>(maxCode), original(maxCode)});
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

std::optional<size_t> UnicodeTyper::freeSlot(
    const std::vector<bool>& inBatch, const std::unordered_map<KeySym, size_t>& nextUse) const {
    // Of the slots whose last key event is `hold` old, the one whose character
    // comes again last in this text (or never): the fewest remaps.
    const Clock::time_point ready = Clock::now() - hold_;
    std::optional<size_t> best;
    size_t bestNext = 0;
    for (size_t slot = 0; slot < scratch_.size() * 2; ++slot) {
        const Scratch& key = scratch_[slot / 2];
        if (inBatch[slot] || key.lastUsed[slot % 2] > ready) continue;
        if (slot % 2 == 1 && shiftCode_ == 0) continue;
        const KeySym sym = key.current[slot % 2];
        auto next = nextUse.find(sym);
        const size_t when = sym == NoSymbol || next == nextUse.end() ? SIZE_MAX : next->second;
        if (!best || when > bestNext) best = slot, bestNext = when;
    }
    return best;
}

void UnicodeTyper::type(std::u32string_view text, const std::set<unsigned>& held,
                        const Pause& pause) {
    if (scratch_.empty() || symsPerCode_ <= 0) return;
    auto xlib = lockXlib();
    readLayout(held);
    std::vector<KeySym> syms;
    for (char32_t c : text) {
        if (KeySym sym = keysymFor(c); sym != NoSymbol) syms.push_back(sym);
    }
    // Where each keysym comes next, for the choice of slot to take.
    std::vector<size_t> following(syms.size(), SIZE_MAX);
    std::unordered_map<KeySym, size_t> nextUse;
    for (size_t i = syms.size(); i-- > 0;) {
        auto found = nextUse.find(syms[i]);
        if (found != nextUse.end()) following[i] = found->second;
        nextUse[syms[i]] = i;
    }
    std::vector<size_t> remapped;
    std::vector<Stroke> strokes;
    std::vector<bool> inBatch(scratch_.size() * 2, false);
    for (size_t i = 0; i < syms.size(); ++i) {
        const KeySym sym = syms[i];
        nextUse[sym] = following[i];
        if (auto own = layout_.find(sym); own != layout_.end()) {
            strokes.push_back({own->second.code, own->second.shift});
            continue;
        }
        auto carried = carried_.find(sym);
        if (carried == carried_.end()) {
            auto slot = freeSlot(inBatch, nextUse);
            while (!slot) {
                // Every slot was used too recently: send what is planned, then
                // wait for the oldest to be free.
                send(remapped, strokes, inBatch);
                remapped.clear();
                strokes.clear();
                Clock::time_point oldest = Clock::time_point::max();
                for (const Scratch& s : scratch_) {
                    oldest = std::min({oldest, s.lastUsed[0], s.lastUsed[1]});
                }
                xlib.unlock();
                if (!pause(oldest + hold_)) return;
                xlib = lockXlib();
                slot = freeSlot(inBatch, nextUse);
            }
            KeySym& current = keyOf(*slot).current[*slot % 2];
            if (current != NoSymbol) carried_.erase(current);
            current = sym;
            carried = carried_.emplace(sym, *slot).first;
            remapped.push_back(*slot);
        }
        inBatch[carried->second] = true;
        strokes.push_back({keyOf(carried->second).code, carried->second % 2 == 1});
    }
    send(remapped, strokes, inBatch);
}

void UnicodeTyper::send(const std::vector<size_t>& remapped, const std::vector<Stroke>& strokes,
                        std::vector<bool>& inBatch) {
    if (!remapped.empty()) {
        std::vector<size_t> keys;
        for (size_t slot : remapped) keys.push_back(slot / 2);
        writeMappings(keys, false);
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
    for (size_t slot = 0; slot < inBatch.size(); ++slot) {
        if (inBatch[slot]) keyOf(slot).lastUsed[slot % 2] = now;
        inBatch[slot] = false;
    }
}

void UnicodeTyper::writeMappings(std::vector<size_t> keys, bool own) {
    // One request per run of consecutive keycodes: each request is a
    // MappingNotify to every client, and each client then reads the keymap again.
    std::sort(keys.begin(), keys.end(),
              [&](size_t a, size_t b) { return scratch_[a].code < scratch_[b].code; });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const auto perCode = static_cast<size_t>(symsPerCode_);
    for (size_t first = 0; first < keys.size();) {
        size_t end = first + 1;
        while (end < keys.size() && scratch_[keys[end]].code == scratch_[keys[end - 1]].code + 1)
            ++end;
        std::vector<KeySym> map;
        for (size_t i = first; i < end; ++i) {
            const Scratch& key = scratch_[keys[i]];
            if (own) {
                map.insert(map.end(), key.original.begin(), key.original.end());
                continue;
            }
            // One character on every column, so no modifier changes it; two:
            // the first level and the Shift level, nothing in other groups.
            const KeySym first = key.current[0] != NoSymbol ? key.current[0] : key.current[1];
            const KeySym second = key.current[1] != NoSymbol ? key.current[1] : first;
            if (first == second) {
                map.insert(map.end(), perCode, first);
            } else {
                map.push_back(first);
                if (perCode > 1) map.push_back(second);
                map.insert(map.end(), perCode > 2 ? perCode - 2 : 0, NoSymbol);
            }
        }
        XChangeKeyboardMapping(display_, scratch_[keys[first]].code, symsPerCode_, map.data(),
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
        for (int level : {0, 1}) {
            if (s.current[level] == NoSymbol) continue;
            due = std::max(due.value_or(s.lastUsed[level]), s.lastUsed[level]);
        }
    }
    if (due) *due += std::max<Clock::duration>(hold_, kRestoreDelay);
    return due;
}

void UnicodeTyper::restore() {
    std::vector<size_t> remapped;
    for (size_t i = 0; i < scratch_.size(); ++i) {
        if (scratch_[i].current[0] != NoSymbol || scratch_[i].current[1] != NoSymbol)
            remapped.push_back(i);
    }
    if (remapped.empty()) return;
    auto xlib = lockXlib();
    writeMappings(remapped, true);
    XSync(display_, False);
    dropEvents();
    for (size_t i : remapped) scratch_[i].current[0] = scratch_[i].current[1] = NoSymbol;
    carried_.clear();
}

}  // namespace x11
