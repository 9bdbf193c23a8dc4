/*
 * Turns session changes into a tray look and a desktop notification. Both outlets are optional and
 * are served independently from one remembered flag, which tells a real end from one whose start
 * was not seen. The action on the notification is wired to the session's end once, at
 * construction.
 */
#include "menubar/SessionPresence.h"

#include <utility>

namespace {

constexpr const char* kIdleIcon = "security-high-symbolic";
constexpr const char* kActiveIcon = "screen-shared-symbolic";
constexpr const char* kTrayName = "Velqor Pairing";

std::string peerName(const std::string& peer) {
    return peer.empty() ? std::string("알 수 없는 주소") : peer;
}

}  // namespace

SessionPresence::SessionPresence(std::shared_ptr<DesktopNotifier> notifier,
                                 std::shared_ptr<PairingUI> tray, std::function<void()> endSession)
    : notifier_(std::move(notifier)), tray_(std::move(tray)) {
    if (notifier_) notifier_->setOnAction(std::move(endSession));
}

// The last string labels the action that ends the session; the end notice leaves it empty because
// no session remains to be ended.
DesktopNotifier::Notification SessionPresence::startedNotice(const std::string& peer) {
    return {"Velqor: 원격 제어 중",
            peerName(peer) + "에서 이 컴퓨터의 화면을 보고 제어하고 있습니다.", kActiveIcon,
            "세션 끝내기"};
}

DesktopNotifier::Notification SessionPresence::endedNotice(const std::string& peer) {
    return {"Velqor: 원격 제어 끝", peerName(peer) + "의 세션이 끝났습니다.", kIdleIcon, ""};
}

std::string SessionPresence::activeDescription(const std::string& peer) {
    return std::string(kTrayName) + " — 원격 제어 중 (" + peerName(peer) + ")";
}

// For example, (true, A), (true, B), (false, B) gives a start notice for A, one for B and a single
// end notice; another false after that returns at once. Repeated starts pass on purpose, as the
// peer may differ.
void SessionPresence::changed(bool active, const std::string& peer) {
    // An end nobody was told of the start of (none shown) is not news.
    if (!active && !active_) return;
    active_ = active;
    // The tray comes before the notifier check, so its look follows the session even without a
    // notification service.
    if (tray_)
        tray_->setSessionLook(active ? kActiveIcon : kIdleIcon,
                              active ? activeDescription(peer) : std::string(kTrayName));
    // A take-over is told as the new peer's start, in place of the old notice.
    if (!notifier_) return;
    notifier_->show(active ? startedNotice(peer) : endedNotice(peer));
}
