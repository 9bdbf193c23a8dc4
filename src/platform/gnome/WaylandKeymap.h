#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct xkb_context;

namespace gnome {

// The compositor's keyboard layout, as a Wayland client sees it: the keymap
// the seat's keyboard sends, read with libxkbcommon. Tells which characters
// the layout types at its first two levels of the active group (the
// compositor's keysym injection finds no others) and which key carries a
// keysym. One owner thread; a Wayland connection of its own (WAYLAND_DISPLAY).
class WaylandKeymap {
public:
    WaylandKeymap();
    ~WaylandKeymap();
    WaylandKeymap(const WaylandKeymap&) = delete;
    WaylandKeymap& operator=(const WaylandKeymap&) = delete;

    // Connects and reads the keymap; false (with one line) when there is no
    // Wayland display or it sends no keymap.
    bool open();
    // Takes in a keymap or group the compositor sent since (one round trip).
    void refresh();

    // The keysym that types `c` in the layout, if it has one.
    std::optional<uint32_t> keysymFor(char32_t c) const;
    // The evdev code of the key whose first level is `keysym`.
    std::optional<unsigned> evdevFor(uint32_t keysym) const;

private:
    struct Listener;
    void rebuild();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    xkb_context* context_ = nullptr;
    void* keymap_ = nullptr;  // xkb_keymap
    uint32_t group_ = 0;
    bool stale_ = false;
    std::unordered_map<char32_t, uint32_t> keysyms_;
    std::unordered_map<uint32_t, unsigned> firstLevelKeys_;
};

}  // namespace gnome
