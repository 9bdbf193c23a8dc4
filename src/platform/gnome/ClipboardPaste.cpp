#include "platform/gnome/ClipboardPaste.h"

#include <thread>
#include <utility>

#include "base/Log.h"
#include "platform/common/ClipboardContent.h"
#include "platform/gnome/WaylandKeymap.h"

namespace gnome {

namespace {

constexpr unsigned kEvdevLeftControl = 29;
constexpr unsigned kEvdevV = 47;  // where the layout has no v at its first level
constexpr uint32_t kKeysymV = 0x76;
// What another application offered is read back at most this long and large.
constexpr auto kSaveLimit = std::chrono::milliseconds(500);
constexpr size_t kSaveBytes = 32u << 20;

}  // namespace

ClipboardPaste::ClipboardPaste(std::shared_ptr<MutterRemoteDesktop> desktop,
                               const WaylandKeymap& keymap)
    : desktop_(std::move(desktop)), keymap_(keymap) {}

std::shared_ptr<const ClipboardOffer> ClipboardPaste::saveCurrent() {
    if (desktop_->sessionOwnsSelection()) return desktop_->currentOffer();
    const auto types = desktop_->ownerTypes();
    if (types.empty()) return desktop_->currentOffer();
    auto saved = std::make_shared<ClipboardOffer>();
    const auto deadline = std::chrono::steady_clock::now() + kSaveLimit;
    size_t total = 0;
    for (const auto& type : types) {
        auto data = desktop_->read(type, deadline, kSaveBytes - total);
        if (!data) {
            vqLog("input: the clipboard's content could not be kept for after the paste (" +
                  data.error() + ")");
            break;
        }
        if (!*data) continue;
        total += (*data)->size();
        saved->emplace(type, std::make_shared<const std::string>(std::move(**data)));
    }
    return saved;
}

void ClipboardPaste::pressPasteKeys() {
    const unsigned v = keymap_.evdevFor(kKeysymV).value_or(kEvdevV);
    for (auto [code, down] : {std::pair{kEvdevLeftControl, true}, std::pair{v, true},
                              std::pair{v, false}, std::pair{kEvdevLeftControl, false}}) {
        if (auto sent = desktop_->keyboardKeycode(code, down); !sent) {
            vqLog("input: " + sent.error());
            return;
        }
    }
}

void ClipboardPaste::paste(const std::string& utf8) {
    auto previous = saveCurrent();
    const uint64_t seen = desktop_->transfers();
    const uint64_t generation =
        desktop_->offer(std::make_shared<const ClipboardOffer>(common::textContent(utf8)));
    pressPasteKeys();
    if (desktop_->waitTransfers(seen, std::chrono::steady_clock::now() + kTakeLimit)) {
        // The application reads the pipe on its main loop and inserts the text
        // after key events that were already waiting: the keys typed next
        // would come first.
        std::this_thread::sleep_for(kInsertDelay);
    } else {
        vqLog("input: pasted text not taken in 1 s \u2014 the clipboard gets its content back");
    }
    // A push that came meanwhile stays.
    desktop_->offerIf(generation, std::move(previous));
}

}  // namespace gnome
