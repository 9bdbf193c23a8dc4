#include <gtest/gtest.h>

#include <filesystem>

#include "platform/gnome/MutterGammaBlanker.h"
#include "support/GnomeSession.h"
#include "support/StderrCapture.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The headless virtual monitor has no CRTC, so no gamma: blank() must not
// count it dark (the privacy mode would claim a black screen that is lit),
// says so once per episode rather than at every re-apply, and writes no
// state file that a later start would "restore".
TEST(MutterGammaBlanker, AMonitorWithoutGammaIsNotCountedDark) {
    if (auto missing = GnomeSession::missing(); !missing.empty())
        GTEST_SKIP() << "the GNOME session needs " << missing;
    GnomeSession session;
    std::string error;
    ASSERT_TRUE(session.start({"1280x720"}, &error)) << error;
    auto bus = gnome::MutterBus::open();
    ASSERT_TRUE(bus) << bus.error();
    const std::string state = session.runtime() + "/gamma-state";
    gnome::MutterGammaBlanker blanker(*bus, state);

    StderrCapture log;
    EXPECT_EQ(blanker.blank(), 0);
    EXPECT_EQ(blanker.blank(), 0);
    blanker.restore();
    EXPECT_EQ(blanker.blank(), 0);
    const std::string lines = log.text();
    EXPECT_EQ(count(lines, "offers no gamma for 1 of 1 monitors"), 2u) << lines;
    EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
