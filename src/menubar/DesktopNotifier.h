#pragma once

#include <functional>
#include <string>

// The desktop's notification service as the session presence uses it: one
// notification of ours at a time, each new one replacing the last. Main
// thread only; implemented over org.freedesktop.Notifications, faked in tests.
class DesktopNotifier {
public:
    struct Notification {
        std::string summary;
        std::string body;
        std::string icon;         // a themed icon name
        std::string actionLabel;  // empty: no action offered
    };

    virtual ~DesktopNotifier() = default;
    // Shows `notification` in place of the one shown before. Never blocks; a
    // failure is one log line of the notifier's.
    virtual void show(const Notification& notification) = 0;
    // Called on the main thread when the user chooses the action of the
    // notification shown last.
    virtual void setOnAction(std::function<void()> action) = 0;
};
