/*
 * Learns the keyboard layout from the Wayland compositor and answers which keysym types a
 * character and which key gives a keysym. open() connects and refresh() catches up later; both run
 * round trips, during which the Listener callbacks store the keymap and active group and mark the
 * tables stale. rebuild() then derives the two lookup tables that keysymFor() and evdevFor()
 * search. Nothing here takes a lock, so callers must not overlap refresh() with lookups.
 */
#include "platform/gnome/WaylandKeymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/Log.h"

namespace gnome {

// The callbacks libwayland calls while events are dispatched, with the WaylandKeymap as data.
// Events of no interest still need an empty function, because libwayland aborts on a null entry.
struct WaylandKeymap::Listener {
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* self = static_cast<WaylandKeymap*>(data);
        // The first seat announced is used and later ones are ignored.
        if (self->seat_ || std::strcmp(interface, wl_seat_interface.name) != 0) return;
        // Binding above the announced version is a protocol error, hence the minimum: 7 binds as
        // 4, 2 as 2. Version 4 is the one that adds repeatInfo, the last handler in the keyboard
        // table below.
        self->seat_ = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 4u)));
        // Static because libwayland keeps the pointer to the table, not a copy.
        static const wl_seat_listener seatListener = {capabilities, seatName};
        wl_seat_add_listener(self->seat_, &seatListener, self);
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}

    static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
        auto* self = static_cast<WaylandKeymap*>(data);
        // This event repeats when capabilities change, so a keyboard already fetched is kept.
        // Asking a seat without one is a protocol error.
        if (self->keyboard_ || !(caps & WL_SEAT_CAPABILITY_KEYBOARD)) return;
        self->keyboard_ = wl_seat_get_keyboard(seat);
        static const wl_keyboard_listener keyboardListener = {keymap, enter,     leave,
                                                              key,    modifiers, repeatInfo};
        wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
    }
    static void seatName(void*, wl_seat*, const char*) {}

    // The receiver owns fd, so each path closes it. On any failure the previous keymap stays in
    // use.
    static void keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto* self = static_cast<WaylandKeymap*>(data);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            ::close(fd);
            return;
        }
        // The mapping stays valid after fd is closed.
        void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (text == MAP_FAILED) {
            vqLog("input: keymap from the compositor unreadable (" +
                  std::string(std::strerror(errno)) + ")");
            return;
        }
        // The size counts the terminating NUL, which the parser must not see; strnlen drops it
        // without reading past the mapping.
        xkb_keymap* map = xkb_keymap_new_from_buffer(
            self->context_, static_cast<const char*>(text), strnlen(static_cast<char*>(text), size),
            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ::munmap(text, size);
        if (!map) {
            vqLog("input: keymap from the compositor not understood");
            return;
        }
        if (self->keymap_) xkb_keymap_unref(static_cast<xkb_keymap*>(self->keymap_));
        self->keymap_ = map;
        self->stale_ = true;
    }
    static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void modifiers(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t,
                          uint32_t group) {
        // The tables cover only the active group, so a layout switch makes them stale even though
        // the keymap is the same.
        auto* self = static_cast<WaylandKeymap*>(data);
        if (group != self->group_) self->stale_ = true;
        self->group_ = group;
    }
    static void repeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
};

WaylandKeymap::WaylandKeymap() = default;

// Proxies go before the display, whose connection they use. The null checks cover an open() that
// failed or never ran.
WaylandKeymap::~WaylandKeymap() {
    if (keymap_) xkb_keymap_unref(static_cast<xkb_keymap*>(keymap_));
    if (context_) xkb_context_unref(context_);
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

bool WaylandKeymap::open() {
    display_ = wl_display_connect(nullptr);
    if (!display_) {
        vqLog(
            "input: no Wayland display to read the keyboard layout from \u2014 "
            "only ASCII is typed as keys, the rest is pasted");
        return false;
    }
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener registryListener = {Listener::global, Listener::globalRemove};
    // Added before the first round trip, which delivers the globals. Each trip brings the answers
    // to requests the callbacks sent during the one before, so fewer than three could leave
    // keymap_ null.
    wl_registry_add_listener(registry_, &registryListener, this);
    // Globals, then the seat's capabilities, then the keyboard's keymap.
    for (int i = 0; i < 3; ++i) wl_display_roundtrip(display_);
    if (!keymap_) {
        // A compositor without a keyboard of its own (headless) tells no
        // layout; it then runs libxkbcommon's default, as this does.
        keymap_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        // No keymap event came to set this, and rebuild() would return without filling the tables.
        stale_ = true;
        vqLog(
            "input: the compositor's seat has no keyboard \u2014 typing for the default "
            "layout until one comes");
    }
    rebuild();
    return keymap_ != nullptr;
}

void WaylandKeymap::refresh() {
    if (!display_) return;
    // A keyboard that came since needs a second trip for its keymap.
    const bool hadKeyboard = keyboard_ != nullptr;
    // On a lost connection the tables stay as last built.
    if (wl_display_roundtrip(display_) < 0) return;
    if (!hadKeyboard && keyboard_) wl_display_roundtrip(display_);
    rebuild();
}

void WaylandKeymap::rebuild() {
    if (!stale_ || !keymap_) return;
    stale_ = false;
    keysyms_.clear();
    firstLevelKeys_.clear();
    auto* map = static_cast<xkb_keymap*>(keymap_);
    const xkb_keycode_t first = xkb_keymap_min_keycode(map);
    const xkb_keycode_t last = xkb_keymap_max_keycode(map);
    for (xkb_keycode_t code = first; code <= last; ++code) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(map, code);
        if (layouts == 0) continue;
        // A key may have fewer layouts than the keymap: with group_ 1 and a key of one layout,
        // layout 0 is read.
        const xkb_layout_index_t layout = group_ < layouts ? group_ : 0;
        // Only the first two levels, usually plain and Shift, are read. A character found solely
        // on a higher level counts as one the layout lacks.
        const xkb_level_index_t levels =
            std::min<xkb_level_index_t>(2, xkb_keymap_num_levels_for_key(map, code, layout));
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(map, code, layout, level, &syms);
            if (count != 1) continue;
            // XKB keycodes are evdev codes plus 8, so 38 is stored as 30. emplace keeps the first
            // entry, so the lowest keycode wins when several keys give the same keysym.
            if (level == 0) firstLevelKeys_.emplace(syms[0], code - 8);
            const uint32_t c = xkb_keysym_to_utf32(syms[0]);
            // Zero means the keysym is no character, as for Shift. Here too the first key wins:
            // the digit row comes before the keypad.
            if (c != 0) keysyms_.emplace(c, syms[0]);
        }
    }
}

std::optional<uint32_t> WaylandKeymap::keysymFor(char32_t c) const {
    // Line feed is typed as Return, as on X11.
    if (c == U'\n') c = U'\r';
    // Return is filed under carriage return, the character its keysym converts to, so the
    // replacement above finds it.
    if (keymap_) {
        auto it = keysyms_.find(c);
        if (it == keysyms_.end()) return std::nullopt;
        return it->second;
    }
    // No layout known: ASCII, whose keysyms are the code points, and the controls.
    if (c == U'\r') return XKB_KEY_Return;
    if (c == U'\t') return XKB_KEY_Tab;
    if (c == U'\b') return XKB_KEY_BackSpace;
    // For example, A (0x41) gives keysym 0x41, while é (0xE9) gives nothing.
    if (c >= 0x20 && c < 0x7F) return static_cast<uint32_t>(c);
    return std::nullopt;
}

// Finds only keysyms a key gives without a modifier: on a US layout, a gives 30 and A gives
// nothing, although keysymFor() knows both.
std::optional<unsigned> WaylandKeymap::evdevFor(uint32_t keysym) const {
    auto it = firstLevelKeys_.find(keysym);
    if (it == firstLevelKeys_.end()) return std::nullopt;
    return it->second;
}

}  // namespace gnome
