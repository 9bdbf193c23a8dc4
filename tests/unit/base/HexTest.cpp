/*
 * Checks hexEncode and hexDecode against fixed examples, then against each other over all 256 byte
 * values.
 */
#include <gtest/gtest.h>

#include "base/Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Hex, EncodesLowerCaseTwoDigitsABytePerhapsSeparated) {
    const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
    EXPECT_EQ(hexEncode({}), "");
    EXPECT_EQ(hexEncode(bytes), "000fa0ff7e");
    EXPECT_EQ(hexEncode(bytes, ':'), "00:0f:a0:ff:7e");
    // The separator goes between bytes, so a single byte gets none.
    EXPECT_EQ(hexEncode(Bytes{0xab}, ':'), "ab");
}

TEST(Hex, DecodesOnlyEvenRunsOfDigits) {
    // Empty text is valid and gives no bytes, unlike nullopt. The NUL case has even length, so it
    // must fail on the character itself.
    const std::pair<std::string, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {"0a", Bytes{0x0a}},
        {"Ff00", Bytes{0xff, 0x00}},
        {"0a1", std::nullopt},
        {"0g", std::nullopt},
        {"0a 1b", std::nullopt},
        {"0x0a", std::nullopt},
        {std::string("0\0", 2), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(hexDecode(text), expected) << text;
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
        return b;
    }();
    EXPECT_EQ(hexDecode(hexEncode(all)), all);
}

}  // namespace
