#include "platform/wlroots/VirtualKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>

#include "base/Log.h"

namespace wlroots {

namespace {

// X keycodes are evdev codes plus 8; X clients (through Xwayland) know none
// above 255, so the spare keys stay below.
constexpr unsigned kEvdevOffset = 8;
constexpr xkb_keycode_t kLastSpareKeycode = 255;

// The layout a US keyboard types, written with includes that the local XKB
// data resolves; the compiled keymap is uploaded with all of it spelled out.
std::string keymapSource(const std::string& extraKeys) {
    return "xkb_keymap {\n"
           "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
           "  xkb_types { include \"complete\" };\n"
           "  xkb_compat { include \"complete\" };\n"
           "  xkb_symbols { include \"pc+us+inet(evdev)\"\n" +
           extraKeys +
           "  };\n"
           "};\n";
}

xkb_keymap* compile(xkb_context* context, const std::string& source) {
    return xkb_keymap_new_from_string(context, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
}

}  // namespace

VirtualKeymap::VirtualKeymap() {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context_) base_ = compile(context_, keymapSource(""));
    if (!base_) {
        vqLog("input: the US keyboard layout does not compile (XKB data missing?) \u2014 no keys");
        return;
    }
    const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(base_), kLastSpareKeycode);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(base_); key <= last; ++key) {
        if (key <= kEvdevOffset || xkb_keymap_num_layouts_for_key(base_, key) != 0) continue;
        const char* name = xkb_keymap_key_get_name(base_, key);
        if (name) spare_.push_back({key - kEvdevOffset, name});
    }
}

VirtualKeymap::~VirtualKeymap() {
    xkb_keymap_unref(base_);
    xkb_context_unref(context_);
}

std::optional<VirtualKeymap::Stroke> VirtualKeymap::baseStroke(
    char32_t c, const std::set<unsigned>& held) const {
    const auto keysym = keysymFor(c);
    if (!keysym || !base_) return std::nullopt;
    const xkb_mod_mask_t shift = shiftMask();
    std::optional<Stroke> shifted;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(base_); key <= xkb_keymap_max_keycode(base_);
         ++key) {
        if (key <= kEvdevOffset || held.count(key - kEvdevOffset)) continue;
        for (xkb_level_index_t level = 0; level < 2; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(base_, key, 0, level, &syms) != 1) continue;
            if (syms[0] != *keysym) continue;
            // Only levels reached with nothing or Shift alone (not a keypad's
            // Num Lock level, not AltGr).
            xkb_mod_mask_t masks[4];
            const size_t count =
                xkb_keymap_key_get_mods_for_level(base_, key, 0, level, masks, std::size(masks));
            const auto reaches = [&](xkb_mod_mask_t m) {
                return std::find(masks, masks + count, m) != masks + count;
            };
            if (reaches(0)) return Stroke{key - kEvdevOffset, false};
            if (!shifted && reaches(shift)) shifted = Stroke{key - kEvdevOffset, true};
        }
    }
    return shifted;
}

std::string VirtualKeymap::text(const std::vector<char32_t>& extras) const {
    if (!base_) return {};
    const auto nameOf = [&](size_t i) -> std::string {
        const auto keysym = i < extras.size() ? keysymFor(extras[i]) : std::nullopt;
        char name[64];
        if (!keysym || xkb_keysym_get_name(*keysym, name, sizeof name) <= 0) return "NoSymbol";
        return name;
    };
    std::string keys;
    // TWO_LEVEL: Shift alone picks the second, whatever the pair of characters.
    for (size_t key = 0; key < spare_.size() && key * 2 < extras.size(); ++key) {
        keys += "    key <" + spare_[key].name + "> { type = \"TWO_LEVEL\", [ " + nameOf(key * 2) +
                ", " + nameOf(key * 2 + 1) + " ] };\n";
    }
    xkb_keymap* keymap = compile(context_, keymapSource(keys));
    if (!keymap) {
        vqLog("input: the keyboard layout with " + std::to_string(extras.size()) +
              " added characters does not compile");
        return {};
    }
    char* spelled = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string result = spelled ? spelled : "";
    std::free(spelled);
    xkb_keymap_unref(keymap);
    return result;
}

uint32_t VirtualKeymap::mask(const char* name) const {
    if (!base_) return 0;
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(base_, name);
    return index == XKB_MOD_INVALID ? 0 : uint32_t{1} << index;
}

std::optional<uint32_t> VirtualKeymap::keysymFor(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
            return XKB_KEY_Return;
        case U'\t':
            return XKB_KEY_Tab;
        case U'\b':
            return XKB_KEY_BackSpace;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        return std::nullopt;
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(c);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    return keysym;
}

}  // namespace wlroots
