/*
 * Checks how an argument list turns into an Options value or an error. Tests pass plain string
 * lists to parse, which forwards them to parseCommandLine, and then read fields from the result,
 * its error text, or just the fact that it was refused. The smaller parsers for timed values,
 * pauses and type names are tested directly first, then through the whole command lines that use
 * them. No state is shared between tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "client/CommandLine.h"

using namespace VQClient;

namespace {

// The list starts with the command word, not with a program name as argv would. Taking it by value
// lets the tests write braced lists.
Expected<Options> parse(std::vector<std::string> args) {
    return parseCommandLine(args);
}

}  // namespace

TEST(CommandLine, TimedValues) {
    using K = TimedAction::Kind;
    EXPECT_EQ(*parseTimedValue(K::quality, "2@1.5"), (TimedAction{K::quality, 2, 1.5}));
    // 255 is the largest value accepted, since 256 is refused below, and a time of zero is valid.
    EXPECT_EQ(*parseTimedValue(K::displaySelect, "255@0"), (TimedAction{K::displaySelect, 255, 0}));
    // The refused strings cover a missing part, a value outside 0 to 255, a negative or
    // non-numeric time and a second @. "nan" needs its own check because common float parsers
    // accept it, and it cannot be ordered when actions are sorted by time.
    for (const char* bad :
         {"2", "@1", "2@", "256@1", "-1@1", "2@-1", "2@x", "a@1", "2@1@2", "2@nan"})
        EXPECT_FALSE(parseTimedValue(K::quality, bad)) << bad;
    // A pause is written duration@start, but the struct holds the start before the duration, so
    // "10@3" becomes time 3 and duration 10. The value field stays 0 for pauses.
    EXPECT_EQ(*parsePause("10@3"), (TimedAction{K::pauseReading, 0, 3, 10}));
    EXPECT_EQ(*parsePause("0.5@0"), (TimedAction{K::pauseReading, 0, 0, 0.5}));
    // Both halves are required and neither may be negative; the zero start accepted above is the
    // lower limit.
    for (const char* bad : {"10", "@3", "10@", "-1@3", "10@-3", "x@3", "10@3@4"})
        EXPECT_FALSE(parsePause(bad)) << bad;
}

TEST(CommandLine, TypeNames) {
    // A known name gives the type's wire byte.
    EXPECT_EQ(parseTypeName("quality"), 0x13);
    EXPECT_EQ(parseTypeName("bye"), 0xff);
    // Numbers are accepted too, so a type without a name can still be sent. 0x42 and decimal 66
    // are the same byte in two notations.
    EXPECT_EQ(parseTypeName("0x42"), 0x42);
    EXPECT_EQ(parseTypeName("0x8"), 0x08);
    EXPECT_EQ(parseTypeName("66"), 66);
    // Names match case-sensitively. The next two inputs are both 256, one more than a byte can
    // hold.
    EXPECT_FALSE(parseTypeName("Quality"));
    EXPECT_FALSE(parseTypeName("0x100"));
    EXPECT_FALSE(parseTypeName("256"));
}

TEST(CommandLine, StreamActionsAreSortedByTime) {
    // The times are deliberately out of order on the command line: 3, 1, 1, 0.5, 2, 1.5.
    auto o = parse({"stream", "--host",           "127.0.0.1",   "--port",
                    "5901",   "--seconds",        "4",           "--video",
                    "v.h264", "--keyframe-at",    "3",           "--quality",
                    "0@1",    "--display-select", "1@1",         "--quality",
                    "2@0.5",  "--pause-reading",  "10@2",        "--ping-at",
                    "1.5",    "--frame-times",    "--frame-log", "f.txt"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->frameLogPath, "f.txt");
    using K = TimedAction::Kind;
    // Actions come out by rising time. Quality and displaySelect are both at 1 s and keep their
    // command line order, so a sort that may swap equal elements could break this.
    EXPECT_EQ(o->actions, (std::vector<TimedAction>{{K::quality, 2, 0.5},
                                                    {K::quality, 0, 1},
                                                    {K::displaySelect, 1, 1},
                                                    {K::ping, 0, 1.5},
                                                    {K::pauseReading, 0, 2, 10},
                                                    {K::keyframe, 0, 3}}));
    EXPECT_TRUE(o->frameTimes);
    // Here --ping-at and --frame-times are given to ping instead of stream. They must be refused
    // for the wrong command, not silently ignored.
    EXPECT_FALSE(parse({"ping", "--host", "h", "--port", "1", "--ping-at", "1"}));
    EXPECT_FALSE(parse({"ping", "--host", "h", "--port", "1", "--frame-times"}));
    // A time that is not a number fails the whole command line.
    EXPECT_FALSE(parse({"stream", "--host", "h", "--port", "1", "--seconds", "1", "--video",
                        "v.h264", "--ping-at", "soon"}));
}

TEST(CommandLine, SendItemsKeepTheirOrderAndPayloads) {
    // A --payload belongs to the --type before it, while --raw forms an item of its own, so these
    // options yield three items.
    auto o = parse({"send", "--no-auth", "--host", "::1", "--port", "9", "--type", "pairReq",
                    "--payload", "30 31 32", "--raw", "5651", "--type", "0x42"});
    ASSERT_TRUE(o) << o.error();
    // This must stop the test on a mismatch, because the lines below index the vector.
    ASSERT_EQ(o->sends.size(), 3u);
    EXPECT_EQ(o->sends[0].rawType, 0x05);
    // Spaces between the hex pairs are skipped: "30 31 32" is three bytes.
    EXPECT_EQ(o->sends[0].bytes, (VQP::Bytes{0x30, 0x31, 0x32}));
    // An absent rawType marks bytes that came from --raw.
    EXPECT_FALSE(o->sends[1].rawType);
    EXPECT_EQ(o->sends[1].bytes, (VQP::Bytes{0x56, 0x51}));
    // A --type with no payload after it still produces an item.
    EXPECT_EQ(o->sends[2].rawType, 0x42);
}

TEST(CommandLine, UrlSuppliesHostAndPort) {
    // The URL stands in for both --host and --port, which are otherwise required.
    EXPECT_TRUE(parse({"auth", "--url", "velqor://pair?host=a&port=1&psk=00"}));
    EXPECT_TRUE(parse({"pair", "--url", "velqor://pair?host=a&port=1&psk=00"}));
    // The same URL is accepted on the line above, so it is the added --pin that causes the
    // refusal.
    EXPECT_FALSE(parse({"pair", "--url", "velqor://pair?host=a&port=1&psk=00", "--pin", "123456"}));
}

TEST(CommandLine, Refusals) {
    // Covered here are missing required options, out-of-range numbers (port 70000 exceeds 65535,
    // timeout 0), options with no value, options for another command, and values of the wrong
    // length such as a five-digit PIN. In the send cases, a payload needs a type before it and
    // must be hex. --no-auth is refused for auth although send accepts it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fly"},
        {"auth", "--port", "1"},
        {"auth", "--host", "h"},
        {"auth", "--host", "h", "--port", "70000"},
        {"auth", "--host", "h", "--port", "1", "--psk-file", "f", "--url", "velqor://pair?"},
        {"auth", "--host", "h", "--port", "1", "--fingerprint", "abcd"},
        {"auth", "--host", "h", "--port", "1", "--timeout", "0"},
        {"auth", "--host", "h", "--port", "1", "--bogus", "1"},
        {"auth", "--host", "h", "--port"},
        {"pair", "--host", "h", "--port", "1", "--pin", "12345"},
        {"stream", "--host", "h", "--port", "1", "--video", "v"},
        {"stream", "--host", "h", "--port", "1", "--seconds", "2"},
        {"ping", "--host", "h", "--port", "1", "--quality", "0@1"},
        {"dump", "--host", "h", "--port", "1", "--frame-log", "f.txt"},
        {"stream", "--host", "h", "--port", "1", "--seconds", "2", "--video", "v", "--frame-log"},
        {"send", "--host", "h", "--port", "1"},
        {"send", "--host", "h", "--port", "1", "--payload", "00"},
        {"send", "--host", "h", "--port", "1", "--type", "ping", "--payload", "zz"},
        {"auth", "--host", "h", "--port", "1", "--no-auth"},
    };
    for (const auto& args : cases) {
        // The joined text only labels a failure, since the cases have no names.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(parse(args)) << joined;
    }
}

TEST(CommandLine, ServiceCommandsTakeTheirOperandFirst) {
    // The operand directly follows the command and precedes the options. It is one argument, so
    // its space survives, and --name is stored exactly as given.
    auto o = parse({"send-file", "/tmp/a b.jpg", "--host", "h", "--port", "1", "--name", "../x.jpg",
                    "--repeat", "10", "--ping"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->command, Command::sendFile);
    EXPECT_EQ(o->operand, "/tmp/a b.jpg");
    EXPECT_EQ(o->fileName, "../x.jpg");
    EXPECT_EQ(o->repeat, 10u);
    EXPECT_TRUE(o->pingAfter);

    struct Case {
        // Holds only the command and operand; the loop adds the host and port that each case
        // needs.
        std::vector<std::string> args;
        Command command;
        std::string operand;
    };
    const Case cases[] = {
        {{"clipboard-text", "--host"},
         Command::clipboardText,
         "--host"},  // text may look like a flag
        {{"clipboard-image", "p.png"}, Command::clipboardImage, "p.png"},
        {{"clipboard-get", "out"}, Command::clipboardGet, "out"},
        {{"remote", "screensaver"}, Command::remote, "screensaver"},
    };
    for (const auto& c : cases) {
        // The case is const, so the shared options go on a copy.
        std::vector<std::string> args = c.args;
        for (const char* a : {"--host", "h", "--port", "1"}) args.push_back(a);
        auto parsed = parse(args);
        // Stops before the fields of a failed result are read.
        ASSERT_TRUE(parsed) << c.args[0] << ": " << parsed.error();
        EXPECT_EQ(parsed->command, c.command);
        EXPECT_EQ(parsed->operand, c.operand);
    }

    // In turn: no operand, a remote action outside the accepted set, a repeat count below 1, and
    // two options given to commands that do not take them.
    const std::vector<std::vector<std::string>> refused = {
        {"clipboard-text"},
        {"remote", "reboot", "--host", "h", "--port", "1"},
        {"send-file", "f", "--host", "h", "--port", "1", "--repeat", "0"},
        {"clipboard-get", "o", "--host", "h", "--port", "1", "--name", "x"},
        {"auth", "--host", "h", "--port", "1", "--ping"},
    };
    for (const auto& args : refused) EXPECT_FALSE(parse(args)) << args[0];
}
