// Keyboard and text injection: HID usages to virtual key codes, modifier
// events around keys, held keys, and Unicode text runs.
#include <array>
#include <unordered_map>

#include "base/Log.h"
#include "input/InputHandler.h"

namespace InputHandler {

namespace {

struct Modifier {
    uint8_t bit;
    uint64_t flag;
    uint16_t keyCode;
};

// Press order; releases walk it backwards.
constexpr std::array<Modifier, 4> kModifiers = {{
    {0x01, kFlagShift, kKeyShift},
    {0x02, kFlagControl, kKeyControl},
    {0x04, kFlagOption, kKeyOption},
    {0x08, kFlagCommand, kKeyCommand},
}};

// The first limit counts UTF-8 bytes of a whole commit, the second UTF-16 units of one posted run.
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kRunLength = 20;

// Each range lists the codes of consecutive usages from `first` on: in the one starting at 0x1E,
// usage 0x1E gives 0x12 and 0x1F gives 0x13. Adding or removing a code in the middle shifts the
// usages of the codes after it. Gaps between ranges, such as 0x32, have no entry, and handleKey
// ignores those keys.
const std::unordered_map<uint16_t, uint16_t>& usageTable() {
    // Built once, thread-safe by the language's static initialisation.
    static const std::unordered_map<uint16_t, uint16_t> table = [] {
        struct Range {
            uint16_t first;
            std::initializer_list<uint16_t> codes;
        };
        const Range ranges[] = {
            {0x04, {0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E,
                    0x2D, 0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06}},
            {0x1E, {0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19, 0x1D}},
            {0x28, {0x24, 0x35, 0x33, 0x30, 0x31, 0x1B, 0x18, 0x21, 0x1E, 0x2A}},
            {0x33, {0x29, 0x27, 0x32, 0x2B, 0x2F, 0x2C, 0x39}},
            {0x3A, {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F}},
            {0x49, {0x72, 0x73, 0x74, 0x75, 0x77, 0x79, 0x7C, 0x7B, 0x7D, 0x7E}},
        };
        std::unordered_map<uint16_t, uint16_t> out;
        for (const Range& range : ranges) {
            uint16_t usage = range.first;
            for (uint16_t code : range.codes) out.emplace(usage++, code);
        }
        return out;
    }();
    return table;
}

InputEvent flagsChanged(uint16_t keyCode, uint64_t flags) {
    InputEvent event;
    event.type = EventType::flagsChanged;
    event.keyCode = keyCode;
    event.flags = flags;
    return event;
}

// Unset flags differ from flags of 0: InputQueue::push takes a key-up with code 0 for the end of a
// text run only when its flags are unset.
InputEvent keyEvent(bool down, uint16_t keyCode, std::optional<uint64_t> flags) {
    InputEvent event;
    event.type = down ? EventType::keyDown : EventType::keyUp;
    event.keyCode = keyCode;
    event.flags = flags;
    return event;
}

}  // namespace

std::optional<uint16_t> HID2VK(uint16_t usage) {
    const auto& table = usageTable();
    auto found = table.find(usage);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

uint64_t flagMask(uint8_t modifiers) {
    uint64_t mask = 0;
    for (const Modifier& m : kModifiers) {
        if (modifiers & m.bit) mask |= m.flag;
    }
    return mask;
}

// The flags grow with each press, so each event carries the modifiers down so far: 0x05 posts
// Shift with the Shift flag, then Option with both flags.
void pressModifiers(uint8_t modifiers, const InputEnvironment& env) {
    uint64_t flags = 0;
    for (const Modifier& m : kModifiers) {
        if (!(modifiers & m.bit)) continue;
        flags |= m.flag;
        env.post(flagsChanged(m.keyCode, flags));
    }
}

// Mirrors pressModifiers: a modifier's flag is cleared before its own event is posted, so the last
// event carries 0.
void releaseModifiers(uint8_t modifiers, const InputEnvironment& env) {
    uint64_t flags = flagMask(modifiers);
    for (auto it = kModifiers.rbegin(); it != kModifiers.rend(); ++it) {
        if (!(modifiers & it->bit)) continue;
        flags &= ~it->flag;
        env.post(flagsChanged(it->keyCode, flags));
    }
}

// Payload: usage (2 bytes, big-endian), modifier bits, then a down byte where nonzero means
// pressed. Short payloads and usages without a code change nothing. Modifiers go down before the
// key and come up after it, so the key event falls inside them both ways.
void handleKey(KeyState& keys, VQP::ByteView payload, const InputEnvironment& env) {
    if (payload.size() < 4) return;
    const uint16_t usage = VQP::u16BE(payload, 0);
    const uint8_t modifiers = payload[2];
    const bool down = payload[3] != 0;
    const auto code = HID2VK(usage);
    if (!code) return;
    if (down) {
        // A set, so a repeated down for a held key leaves one entry and one release for
        // releaseKeys to post.
        keys.pressedKeys.insert(*code);
    } else {
        keys.pressedKeys.erase(*code);
    }
    if (down) pressModifiers(modifiers, env);
    env.post(keyEvent(down, *code, flagMask(modifiers)));
    if (!down) releaseModifiers(modifiers, env);
}

// Posts only the key-ups; the set is const here, so emptying it is up to the caller.
void releaseKeys(const std::set<uint16_t>& keys, const InputEnvironment& env) {
    for (uint16_t code : keys) env.post(keyEvent(false, code, std::nullopt));
}

// Posts a change for all four modifiers, held or not, each with no flags left.
void resetModifiers(const InputEnvironment& env) {
    for (uint16_t code : {kKeyCommand, kKeyOption, kKeyControl, kKeyShift}) {
        env.post(flagsChanged(code, 0));
    }
}

void handleTextCommit(VQP::ByteView payload, const InputEnvironment& env) {
    if (payload.size() < 2) return;
    const size_t length = VQP::u16BE(payload, 0);
    // The size test also catches a length prefix that promises more bytes than arrived; bytes
    // after the text are ignored.
    if (length > kMaxTextBytes || payload.size() < length + 2) {
        vqLog("textCommit oversized (" + std::to_string(length) + "B) \u2014 dropping");
        return;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data() + 2), length);
    // Malformed UTF-8 becomes an empty text, for which postTextCommit posts nothing, so a bad
    // commit is dropped whole.
    std::u16string text = utf8ToUtf16(bytes).value_or(std::u16string());
    // A line break written CR LF is one line break: one Return, not two.
    for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at))
        text.erase(at, 1);
    vqLog("TEXT_COMMIT " + std::to_string(length) + "B");
    postTextCommit(text, env);
}

// Cuts the text into runs of kRunLength units, each a key-down with the text and a bare key-up: 45
// units give runs of 20, 20 and 5. The cut counts units, not characters, so a surrogate pair may
// be split between two runs.
void postTextCommit(std::u16string_view text, const InputEnvironment& env) {
    for (size_t start = 0; start < text.size(); start += kRunLength) {
        InputEvent down = keyEvent(true, 0, std::nullopt);
        down.unicode = std::u16string(text.substr(start, kRunLength));
        env.post(down);
        env.post(keyEvent(false, 0, std::nullopt));
    }
}

std::optional<std::u16string> utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    // Enough for the whole result: a UTF-8 sequence never has fewer bytes than its UTF-16 form has
    // units.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        size_t extra = 0;
        char32_t cp = 0;
        // The smallest code point that needs this sequence length; a lower result is an overlong
        // form, such as C0 80 for 0.
        char32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= bytes.size()) return std::nullopt;  // cut inside a sequence
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC starts at 2, then gives 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        if (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
        if (cp >= 0x10000) {
            // The 20 bits left are split into two halves of ten: 0x1F600 becomes 0xF600, giving
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace InputHandler
