/*
 * Checks the byte layout of input messages and how send options turn into them. The first test
 * fixes the payload builders against literal bytes; the second then uses those builders to state
 * which frames a command line must yield, so it relies on the first. The last test requires
 * refusals to name the option at fault.
 */
#include <gtest/gtest.h>

#include "client/CommandLine.h"
#include "client/InputMessages.h"

using namespace VQClient;

namespace {

// Puts the mandatory part in front, so each test lists only its input options.
std::vector<std::string> sendArgs(std::vector<std::string> extra) {
    std::vector<std::string> args{"send", "--host", "127.0.0.1", "--port", "5901"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(InputMessages, Payloads) {
    // Coordinates are little-endian floats (1.0 is 00 00 80 3F), but the two scroll values are
    // big-endian 16-bit, so -3 becomes FF FD.
    EXPECT_EQ(
        pointerPayload(1.0f, 0.5f, 0x05, -3, 2),
        (VQP::Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x05, 0xFF, 0xFD, 0x00, 0x02}));
    EXPECT_EQ(keyPayload(0x0104, 0x09, true), (VQP::Bytes{0x01, 0x04, 0x09, 0x01}));
    // The length counts UTF-8 bytes, not characters: "h" plus a two-byte letter gives 3.
    EXPECT_EQ(*textCommitPayload("h\xC3\xA9"), (VQP::Bytes{0x00, 0x03, 'h', 0xC3, 0xA9}));
    // 65536 is one more than the 16-bit length can hold.
    EXPECT_FALSE(textCommitPayload(std::string(65536, 'a')));
}

TEST(InputMessages, CommandLineBuildsTheFramesInOrder) {
    auto o = parseCommandLine(
        sendArgs({"--click", "0.25,0.5", "--scroll", "0,-3", "--key", "0x06,8", "--key", "4,1,down",
                  "--text", "hi", "--privacy", "on", "--pointer", "1,1,2"}));
    ASSERT_TRUE(o) << o.error();
    using T = VQP::MsgType;
    struct Expect {
        T type;
        VQP::Bytes payload;
    };
    // Seven options make nine frames: a click is a press and a release, and a key without a suffix
    // is down then up, while ",down" sends only the first. The scroll names no position and reuses
    // that of the click.
    const Expect expected[] = {
        {T::pointer, pointerPayload(0.25f, 0.5f, 1, 0, 0)},
        {T::pointer, pointerPayload(0.25f, 0.5f, 0, 0, 0)},
        {T::pointer, pointerPayload(0.25f, 0.5f, 1, 0, -3)},
        {T::key, keyPayload(6, 8, true)},
        {T::key, keyPayload(6, 8, false)},
        {T::key, keyPayload(4, 1, true)},
        {T::textCommit, {0x00, 0x02, 'h', 'i'}},
        {T::privacyMode, {0x01}},
        {T::pointer, pointerPayload(1, 1, 2, 0, 0)},
    };
    // Guards the indexing of both lists in the loop.
    ASSERT_EQ(o->sends.size(), std::size(expected));
    for (size_t i = 0; i < o->sends.size(); ++i) {
        EXPECT_EQ(o->sends[i].rawType, static_cast<uint8_t>(expected[i].type)) << i;
        EXPECT_EQ(o->sends[i].bytes, expected[i].payload) << i;
    }
}

TEST(InputMessages, BadArgumentsAreRefusedWithAReason) {
    // Numeric limits follow the field widths: 256 and 300 exceed a byte, 40000 a signed 16-bit
    // value, and 0x10000 an unsigned one.
    const std::vector<std::vector<std::string>> cases = {
        {"--pointer", "0.5"},       {"--pointer", "a,b"},    {"--pointer", "0,0,256"},
        {"--scroll", "1"},          {"--scroll", "0,40000"}, {"--key", "0x10000"},
        {"--key", "4,1,sideways"},  {"--key", "4,300"},      {"--privacy", "maybe"},
        {"--click", "0.1,0.2,3,4"},
    };
    for (const auto& c : cases) {
        auto o = parseCommandLine(sendArgs(c));
        EXPECT_FALSE(o) << c[0] << " " << c[1];
        // The error text exists only when parsing failed.
        if (!o) {
            EXPECT_NE(o.error().find(c[0]), std::string::npos) << o.error();
        }
    }
}

}  // namespace
