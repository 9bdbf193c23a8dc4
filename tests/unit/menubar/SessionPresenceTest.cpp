#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/FakePairingUI.h"
#include "menubar/SessionPresence.h"

namespace {

class RecordingNotifier : public DesktopNotifier {
public:
    std::vector<Notification> shown;
    std::function<void()> action;
    void show(const Notification& notification) override { shown.push_back(notification); }
    void setOnAction(std::function<void()> onAction) override { action = std::move(onAction); }
};

struct PresenceRig {
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<FakePairingUI> tray = std::make_shared<FakePairingUI>();
    int ends = 0;
    SessionPresence presence{notifier, tray, [this] { ++ends; }};
};

// Start, take-over and end, as the person at the desktop sees them: the
// notices in order, the action on the start notice only, and the tray's look.
TEST(SessionPresence, TellsStartsTakeOversAndEnds) {
    PresenceRig rig;
    rig.presence.changed(false, "10.0.0.9");  // an end with no start told: nothing
    rig.presence.changed(true, "10.0.0.9");
    rig.presence.changed(true, "10.0.0.7");  // a take-over: one notice, the new peer
    rig.presence.changed(false, "10.0.0.7");
    const auto& shown = rig.notifier->shown;
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].summary, "Velqor: 원격 제어 중");
    EXPECT_EQ(shown[0].body, "10.0.0.9에서 이 컴퓨터의 화면을 보고 제어하고 있습니다.");
    EXPECT_EQ(shown[0].actionLabel, "세션 끝내기");
    EXPECT_EQ(shown[1].body, "10.0.0.7에서 이 컴퓨터의 화면을 보고 제어하고 있습니다.");
    EXPECT_EQ(shown[2].summary, "Velqor: 원격 제어 끝");
    EXPECT_EQ(shown[2].body, "10.0.0.7의 세션이 끝났습니다.");
    EXPECT_EQ(shown[2].actionLabel, "");
    EXPECT_EQ(
        rig.tray->looks,
        (std::vector<std::string>{"screen-shared-symbolic|Velqor Pairing — 원격 제어 중 (10.0.0.9)",
                                  "screen-shared-symbolic|Velqor Pairing — 원격 제어 중 (10.0.0.7)",
                                  "security-high-symbolic|Velqor Pairing"}));
    ASSERT_TRUE(rig.notifier->action);
    rig.notifier->action();
    EXPECT_EQ(rig.ends, 1);
}

// Without a notification service or a tray, the other one still tells.
TEST(SessionPresence, WorksWithoutANotifierOrATray) {
    auto tray = std::make_shared<FakePairingUI>();
    SessionPresence trayOnly(nullptr, tray, [] {});
    trayOnly.changed(true, "");
    EXPECT_EQ(tray->looks,
              std::vector<std::string>{"screen-shared-symbolic|Velqor Pairing — 원격 제어 중 "
                                       "(알 수 없는 주소)"});
    auto notifier = std::make_shared<RecordingNotifier>();
    SessionPresence notifierOnly(notifier, nullptr, [] {});
    notifierOnly.changed(true, "10.0.0.9");
    notifierOnly.changed(false, "10.0.0.9");
    EXPECT_EQ(notifier->shown.size(), 2u);
}

}  // namespace
