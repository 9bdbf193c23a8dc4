#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;

namespace wlroots {

// The keymap the server uploads to its virtual keyboard, built with
// libxkbcommon: the US layout on evdev codes, plus spare keycodes (those the
// layout leaves without symbols) that carry whatever characters a text needs
// beyond it, two characters a key (the second typed with Shift). The compositor passes
// the uploaded keymap on to its clients, which read a key through the keymap
// in force when they get it. Pure data: no Wayland connection.
class VirtualKeymap {
public:
    // A key to press for a character: its evdev code, with Shift or without.
    struct Stroke {
        unsigned code = 0;
        bool shift = false;
        bool operator==(const Stroke&) const = default;
    };

    // Compiles the base layout; a failure (no XKB data installed) leaves
    // valid() false, logged once.
    VirtualKeymap();
    ~VirtualKeymap();
    VirtualKeymap(const VirtualKeymap&) = delete;
    VirtualKeymap& operator=(const VirtualKeymap&) = delete;

    bool valid() const { return base_ != nullptr; }

    // How many characters one upload can carry besides the layout.
    size_t spareCount() const { return spare_.size() * 2; }

    // The key of the base layout that types `c` at its first or Shift level;
    // nothing when the layout has no such key or that key is in `held`.
    std::optional<Stroke> baseStroke(char32_t c, const std::set<unsigned>& held) const;

    // The key that types `extras[i]` in the keymap text(extras) gives. `i`
    // below spareCount().
    Stroke spareStroke(size_t i) const { return {spare_[i / 2].code, i % 2 == 1}; }

    // The whole keymap (every include resolved, so the compositor needs no XKB
    // data of its own) with `extras` on the spare keys in order; empty when it
    // does not compile. At most spareCount() extras are used.
    std::string text(const std::vector<char32_t>& extras) const;

    // Modifier masks of this keymap (the same in every text()), for the
    // virtual keyboard's modifiers request.
    uint32_t shiftMask() const { return mask("Shift"); }
    uint32_t controlMask() const { return mask("Control"); }
    uint32_t altMask() const { return mask("Mod1"); }
    uint32_t superMask() const { return mask("Mod4"); }

    // The keysym a character is typed as: Return, Tab and BackSpace for their
    // control codes, the rest by Unicode; nothing for other control codes.
    static std::optional<uint32_t> keysymFor(char32_t c);

private:
    struct Spare {
        unsigned code;  // evdev
        std::string name;
    };
    uint32_t mask(const char* name) const;

    xkb_context* context_ = nullptr;
    xkb_keymap* base_ = nullptr;
    std::vector<Spare> spare_;
};

}  // namespace wlroots
