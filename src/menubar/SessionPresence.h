#pragma once

#include <functional>
#include <memory>
#include <string>

#include "menubar/DesktopNotifier.h"
#include "menubar/PairingUI.h"

// Tells the person at the desktop that a phone watches and controls it: a
// notification when a session is authenticated (naming the peer, with an
// action that ends it) and one when it ends, and the tray icon's look and
// description while it lasts. A session that replaces another is one
// notification. Main thread only.
class SessionPresence {
public:
    // `notifier` and `tray` may be null (no notification service; no tray);
    // `endSession` ends the authenticated session with BYE normal.
    SessionPresence(std::shared_ptr<DesktopNotifier> notifier, std::shared_ptr<PairingUI> tray,
                    std::function<void()> endSession);

    // A session authenticated (also one taking over from another, whose end
    // the server does not tell) or the authenticated session ended.
    void changed(bool active, const std::string& peer);

    // The texts, in the menu's language.
    static DesktopNotifier::Notification startedNotice(const std::string& peer);
    static DesktopNotifier::Notification endedNotice(const std::string& peer);
    static std::string activeDescription(const std::string& peer);

private:
    std::shared_ptr<DesktopNotifier> notifier_;
    std::shared_ptr<PairingUI> tray_;
    bool active_ = false;
};
