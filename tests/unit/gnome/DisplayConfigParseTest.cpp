/*
 * Feeds GetCurrentState replies, written as GVariant text, to the parser and compares the displays
 * it returns. Small builders assemble a reply from physical monitors, which carry the modes, and
 * logical monitors, which carry position, scale, rotation and the primary flag; the connector name
 * ties the two together. parse() turns the text into a typed value, runs the parser and releases
 * the value. The table then compares the results field by field and in order, because the primary
 * display is expected first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gnome/MutterDisplayConfig.h"

namespace {

using Display = DisplaySource::Display;

// Replies as mutter gives them (gdbus call ... GetCurrentState), trimmed to
// the fields read.
std::string monitor(const std::string& connector, int w, int h, bool current = true) {
    // The mode tuple holds its id, width, height, refresh rate, preferred scale, supported scales
    // and properties. Setting current to false describes a monitor that is switched off.
    std::string mode = "('" + std::to_string(w) + "x" + std::to_string(h) + "@60', " +
                       std::to_string(w) + ", " + std::to_string(h) +
                       ", 60.0, 1.0, [1.0], {'is-current': <" + (current ? "true" : "false") +
                       ">})";
    return "(('" + connector + "', 'V', 'P', '0'), [" + mode + "], @a{sv} {})";
}
std::string logical(int x, int y, double scale, int transform, bool primary,
                    const std::string& connector) {
    // For example logical(1280, 0, 1, 0, true, "Meta-1") gives (1280, 0, 1.000000, uint32 0, true,
    // [('Meta-1', 'V', 'P', '0')], @a{sv} {}). The four strings must equal those monitor() writes,
    // since they identify the hardware.
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(scale) +
           ", uint32 " + std::to_string(transform) + ", " + (primary ? "true" : "false") + ", [('" +
           connector + "', 'V', 'P', '0')], @a{sv} {})";
}
std::string reply(const std::vector<std::string>& monitors,
                  const std::vector<std::string>& logicals, int layoutMode) {
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        // The separator goes in only once something has been written, so an empty list yields
        // "[]".
        for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
        return out;
    };
    return "(uint32 2, [" + join(monitors) + "], [" + join(logicals) +
           "], {'layout-mode': <uint32 " + std::to_string(layoutMode) + ">})";
}

std::vector<Display> parse(const std::string& text) {
    GError* error = nullptr;
    // Passing the full type lets empty lists parse, as "[]" alone does not tell its element type.
    // It also makes a mistyped test reply fail here and not in the parser under test.
    GVariant* value =
        g_variant_parse(G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
                        text.c_str(), nullptr, nullptr, &error);
    if (!value) {
        ADD_FAILURE() << error->message << " in " << text;
        g_error_free(error);
        return {};
    }
    auto displays = gnome::parseCurrentState(value);
    // The displays are read after this release, so they must not point into the variant.
    g_variant_unref(value);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(displays) << displays.error();
    return displays ? *displays : std::vector<Display>{};
}

struct Case {
    const char* name;
    std::string reply;
    std::vector<Display> expected;
};

TEST(MutterDisplayConfigParse, LaysOutMonitorsAsTheCompositorDoes) {
    // Layout mode 1 divides the mode's size by the scale: 2560x1600 at scale 2 becomes 1280x800.
    // Mode 2 keeps 2560x1600. Transform 1 swaps the sides, 1920x1080 to 1080x1920. Without a
    // primary the reply's order stands, so A-1 at x 800 stays ahead of B-1 at x 0.
    const std::vector<Case> cases = {
        // The headless virtual monitor exactly as mutter 43 sent it.
        {"one virtual monitor",
         "(uint32 2, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'), "
         "[('1280x720@60.000', 1280, 720, 60.0, 1.0, [1.0], {'is-current': <true>, "
         "'is-preferred': <true>})], {'is-builtin': <false>, 'display-name': <'MetaVendor'>})], "
         "[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', "
         "'0x00')], @a{sv} {})], {'layout-mode': <uint32 2>, 'legacy-ui-scaling-factor': <1>})",
         {{"Meta-0", 0, 0, 1280, 720, true}}},
        {"two monitors, the second primary, listed first",
         reply({monitor("Meta-0", 1280, 720), monitor("Meta-1", 800, 600)},
               {logical(0, 0, 1, 0, false, "Meta-0"), logical(1280, 0, 1, 0, true, "Meta-1")}, 2),
         {{"Meta-1", 1280, 0, 800, 600, true}, {"Meta-0", 0, 0, 1280, 720, false}}},
        {"scaled in the logical layout: the size in layout units",
         reply({monitor("eDP-1", 2560, 1600), monitor("HDMI-1", 1920, 1080)},
               {logical(0, 0, 2, 0, true, "eDP-1"), logical(1280, 0, 1, 0, false, "HDMI-1")}, 1),
         {{"eDP-1", 0, 0, 1280, 800, true}, {"HDMI-1", 1280, 0, 1920, 1080, false}}},
        {"scaled in the physical layout: the mode's size",
         reply({monitor("eDP-1", 2560, 1600)}, {logical(0, 0, 2, 0, true, "eDP-1")}, 2),
         {{"eDP-1", 0, 0, 2560, 1600, true}}},
        {"turned by 90 degrees",
         reply({monitor("DP-1", 1920, 1080)}, {logical(0, 0, 1, 1, true, "DP-1")}, 2),
         {{"DP-1", 0, 0, 1080, 1920, true}}},
        {"no primary: the compositor's order",
         reply({monitor("A-1", 640, 480), monitor("B-1", 800, 600)},
               {logical(800, 0, 1, 0, false, "A-1"), logical(0, 0, 1, 0, false, "B-1")}, 2),
         {{"A-1", 800, 0, 640, 480, false}, {"B-1", 0, 0, 800, 600, false}}},
        {"a monitor without a current mode (off) is left out",
         reply({monitor("A-1", 640, 480), monitor("B-1", 800, 600, false)},
               {logical(0, 0, 1, 0, true, "A-1"), logical(640, 0, 1, 0, false, "B-1")}, 2),
         {{"A-1", 0, 0, 640, 480, true}}},
        {"no monitors", reply({}, {}, 2), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.reply);
        // Must be fatal, because the loop indexes both lists by the same position.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].name);
            EXPECT_EQ(got[i].x, c.expected[i].x);
            EXPECT_EQ(got[i].y, c.expected[i].y);
            EXPECT_EQ(got[i].width, c.expected[i].width);
            EXPECT_EQ(got[i].height, c.expected[i].height);
            EXPECT_EQ(got[i].primary, c.expected[i].primary);
        }
    }
}

TEST(MutterDisplayConfigParse, RefusesAnotherReplyType) {
    // g_variant_new returns a floating reference; sinking it makes the test the owner, so the
    // unref below is balanced.
    GVariant* other = g_variant_ref_sink(g_variant_new("(u)", 2u));
    EXPECT_FALSE(gnome::parseCurrentState(other));
    g_variant_unref(other);
}

}  // namespace
