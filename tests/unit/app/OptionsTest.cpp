/*
 * Pins the command line rules of parseOptions, infoRequest and arg, and the line format of
 * formatLogLine. Most option tests go through parse(), which supplies a program path and a fixed
 * home folder, so defaults come out the same on any machine. A number that cannot be used falls
 * back to the option's default instead of raising an error, so the tests recognise a rejected
 * value by seeing 5901 or 1920.
 */
#include <gtest/gtest.h>

#include "app/Options.h"
#include "base/Log.h"

namespace {

Options parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/bin/velqor-server");
    return parseOptions(rest, "/home/u");
}

}  // namespace

TEST(Options, DefaultsGiveTheStartupLine) {
    Options o = parse({});
    EXPECT_EQ(o.pskPath, "/home/u/.velqor-psk");
    EXPECT_EQ(startupLine(o, 32),
              "startup port=5901 size=1920x1080@30 br=8000000 psk=32B testPattern=false");
}

TEST(Options, PortValues) {
    // The whole text must be a decimal number from 0 to 65535, with one optional sign: "-0" gives
    // 0, while "-1" is out of range and gives 5901. Leading zeros do not mean octal ("00080" is
    // 80), and full-width digits do not count as digits.
    const std::pair<const char*, int> cases[] = {
        {"70000", 5901}, {"abc", 5901},  {"", 5901},       {"-1", 5901},    {"+8080", 8080},
        {"-0", 0},       {"0", 0},       {"65535", 65535}, {"65536", 5901}, {" 80", 5901},
        {"80 ", 5901},   {"0x50", 5901}, {"+", 5901},      {"-", 5901},     {"+-1", 5901},
        {"1_000", 5901}, {"-000", 0},    {"00080", 80},    {"８０", 5901},
    };
    for (auto [text, port] : cases) EXPECT_EQ(parse({"--port", text}).port, port) << text;
}

TEST(Options, SignedNumberValues) {
    // Widths take the full int64_t range, and one step past either end falls back to 1920. The odd
    // INT64_MAX comes back one lower, yet -5 stays -5, so negative sizes are not made even.
    const std::pair<const char*, int64_t> cases[] = {
        {"-5", -5},
        {"12.5", 1920},
        {"0", 0},
        {"+640", 640},
        {"9223372036854775807", INT64_MAX - 1},  // sizes are even
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 1920},
        {"-9223372036854775809", 1920},
        {"1e3", 1920},
    };
    for (auto [text, width] : cases) EXPECT_EQ(parse({"--width", text}).w, width) << text;
}

TEST(Options, ArgumentPlacement) {
    EXPECT_EQ(parse({"--port"}).port, 5901);
    // The flag is taken as the port's value, which fails to parse, and still counts as a flag of
    // its own.
    Options o = parse({"--port", "--test-pattern"});
    EXPECT_EQ(o.port, 5901);
    EXPECT_TRUE(o.testPattern);
    // The first of two equal options wins.
    EXPECT_EQ(parse({"--port", "1000", "--port", "2000"}).port, 1000);
    EXPECT_EQ(parse({"--port=1000"}).port, 5901);
    EXPECT_EQ(parse({"--psk-file", "~/k"}).pskPath, "~/k");
    EXPECT_EQ(parse({"--psk-file", "--fps"}).pskPath, "--fps");
    o = parse({"--fps", "60", "--height", "720", "--bitrate", "1000", "--width", "1280"});
    EXPECT_EQ(startupLine(o, 32),
              "startup port=5901 size=1280x720@60 br=1000 psk=32B testPattern=false");
    EXPECT_TRUE(parseOptions({"--test-pattern"}, "/h").testPattern);  // element 0 counts
}

TEST(Options, HelpAndVersionRequests) {
    // Help beats version in either order. Unlike parseOptions, infoRequest skips the values of
    // options: in "--port --port --help" the second --port is the value of the first, which leaves
    // --help as a request.
    const std::pair<std::vector<std::string>, InfoRequest> cases[] = {
        {{}, InfoRequest::none},
        {{"--help"}, InfoRequest::help},
        {{"-h"}, InfoRequest::help},
        {{"--version"}, InfoRequest::version},
        {{"--port", "6000", "--help"}, InfoRequest::help},
        {{"--version", "--help"}, InfoRequest::help},
        {{"--test-pattern", "--version"}, InfoRequest::version},
        // The value of an option, whatever it reads, is no request.
        {{"--psk-file", "--help"}, InfoRequest::none},
        {{"--port", "--version"}, InfoRequest::none},
        {{"--port", "--port", "--help"}, InfoRequest::help},
        {{"--HELP", "help", "-help"}, InfoRequest::none},
    };
    for (const auto& [rest, want] : cases) {
        std::vector<std::string> args = rest;
        args.insert(args.begin(), "velqor-server");
        EXPECT_EQ(infoRequest(args), want) << ::testing::PrintToString(rest);
    }
    // The program path itself is never a request.
    EXPECT_EQ(infoRequest({"--help"}), InfoRequest::none);
    EXPECT_TRUE(usageText("vs").starts_with("usage: vs [--port N]"));
    EXPECT_TRUE(versionText().starts_with("velqor-server "));
    EXPECT_TRUE(versionText().ends_with("\n"));
}

// A name in last place has no following element, so it gives the fallback, or nullopt without one.
TEST(Arg, ReturnsFollowingElementOrFallback) {
    std::vector<std::string> args = {"prog", "--a", "--b"};
    EXPECT_EQ(arg(args, "--a"), "--b");
    EXPECT_EQ(arg(args, "--b"), std::nullopt);
    EXPECT_EQ(arg(args, "--b", "x"), "x");
    EXPECT_EQ(arg(args, "--A"), std::nullopt);
}

// The time is passed in as seconds since 1970 and printed in UTC, so neither the clock nor the
// time zone affects the result.
TEST(Log, LineFormat) {
    std::string line = formatLogLine("hello → 세계", 1740820502);
    EXPECT_EQ(line, "[2025-03-01T09:15:02Z] hello → 세계\n");
    EXPECT_EQ(formatLogLine("x", 0), "[1970-01-01T00:00:00Z] x\n");
    EXPECT_EQ(formatLogLine("", 4102444799), "[2099-12-31T23:59:59Z] \n");
}
