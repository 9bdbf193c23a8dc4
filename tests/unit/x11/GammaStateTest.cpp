/*
 * Checks that saved gamma ramps survive being written as text and read back, and that malformed
 * text is refused.
 */
#include <gtest/gtest.h>

#include "platform/x11/X11GammaBlanker.h"

using x11::X11GammaBlanker;

namespace {

TEST(GammaState, RoundTripAndRefusals) {
    X11GammaBlanker::Saved saved;
    saved[63] = {{0, 32768, 65535}, {1, 2, 3}, {65535, 0, 7}};
    saved[64] = {{5}, {6}, {7}};
    const std::string text = X11GammaBlanker::serialize(saved);
    // The number after the id is the ramp length, and three ramps of that length follow: 3 means
    // nine values.
    EXPECT_EQ(text, "crtc 63 3 0 32768 65535 1 2 3 65535 0 7\ncrtc 64 1 5 6 7\n");
    X11GammaBlanker::Saved parsed;
    ASSERT_TRUE(X11GammaBlanker::parse(text, parsed));
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[63].green, (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(parsed[64].blue, (std::vector<uint16_t>{7}));

    // In order: eight values where nine are due, one value too many, a value beyond 16 bits, an
    // unknown keyword, an empty ramp, and an id that is not a number.
    for (const char* bad :
         {"crtc 63 3 0 1 2 3 4 5 6 7\n", "crtc 63 1 1 2 3 4\n", "crtc 63 1 1 2 65536\n",
          "ramp 63 1 1 2 3\n", "crtc 63 0\n", "crtc x 1 1 2 3\n"}) {
        X11GammaBlanker::Saved out;
        EXPECT_FALSE(X11GammaBlanker::parse(bad, out)) << bad;
    }
}

}  // namespace
