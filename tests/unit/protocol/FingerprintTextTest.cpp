#include <gtest/gtest.h>

#include "protocol/FingerprintText.h"

namespace {

TEST(FingerprintShortForm, FirstSixteenDigitsInLowerCaseGroupsOfFour) {
    struct Case {
        std::string hex;
        std::string want;
    };
    const std::string tail(48, 'e');
    for (const Case& c : std::vector<Case>{
             {"a1b2c3d4e5f60718" + tail, "a1b2 c3d4 e5f6 0718"},
             {"A1B2C3D4E5F60718" + tail, "a1b2 c3d4 e5f6 0718"},
             {"0000000000000000" + tail, "0000 0000 0000 0000"},
             // Shorter input is shown as far as it goes, never padded into a false match.
             {"a1b2c3", "a1b2 c3"},
             {"", ""},
         }) {
        EXPECT_EQ(fingerprintShortForm(c.hex), c.want) << c.hex;
    }
}

}  // namespace
