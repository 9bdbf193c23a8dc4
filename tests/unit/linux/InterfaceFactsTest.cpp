// The default-route interface and the physical interfaces, read from made-up
// route tables and interface folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/InterfaceFacts.h"
#include "support/StderrCapture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT  \n";

TEST(InterfaceFactsTest, DefaultRouteRules) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"empty text", "", std::nullopt},
        {"header only", kHeader, std::nullopt},
        {"one default route, lines padded as the kernel does",
         std::string(kHeader) +
             "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0          \n"
             "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0          \n",
         "eth0"},
        {"only other destinations",
         std::string(kHeader) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         std::nullopt},
        {"lowest metric wins, wherever it is listed",
         std::string(kHeader) + "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                "wg0\t00000000\t00000000\t0001\t0\t0\t20000\t00000000\t0\t0\t0\n",
         "wlp2s0"},
        {"first one on equal metrics",
         std::string(kHeader) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
                                "eth0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
         "wlan0"},
        {"last line without a newline",
         std::string(kHeader) + "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0",
         "eth1"},
        {"cut and unreadable lines skipped",
         std::string(kHeader) + "eth0\t00000000\t0101A8C0\n"
                                "eth1\t00000000\t0101A8C0\t0003\t0\t0\tx\t00000000\t0\t0\t0\n"
                                "eth2\t00000000\t0101A8C0\t0003\t0\t0\t900\t00000000\t0\t0\t0\n",
         "eth2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaultRouteInterface(c.table), c.expected);
    }
}

class InterfaceFactsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/vq-iface-facts-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_F(InterfaceFactsFiles, ReadsTheGivenRouteTableAndInterfaceFolder) {
    std::ofstream(dir_ / "route") << kHeader
                                  << "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000"
                                     "\t0\t0\t0\n";
    // As in sysfs: a physical interface's "device" is a link to its bus device.
    const fs::path net = dir_ / "net";
    fs::create_directories(dir_ / "devices/pci0/0000:00:14.3");
    fs::create_directories(dir_ / "devices/usb1/1-2:1.0");
    for (const char* name : {"wlp2s0", "enx001122334455", "docker0", "veth1a2b", "lo"}) {
        fs::create_directories(net / name);
    }
    fs::create_directory_symlink(dir_ / "devices/pci0/0000:00:14.3", net / "wlp2s0/device");
    fs::create_directory_symlink(dir_ / "devices/usb1/1-2:1.0", net / "enx001122334455/device");
    // A link to a device that is gone is no device.
    fs::create_directory_symlink(dir_ / "devices/gone", net / "veth1a2b/device");

    InterfaceFacts facts = readInterfaceFacts({(dir_ / "route").string(), net.string()});
    EXPECT_EQ(facts.defaultRouteInterface, "wlp2s0");
    EXPECT_EQ(facts.physical, (std::set<std::string>{"enx001122334455", "wlp2s0"}));
}

TEST_F(InterfaceFactsFiles, MissingSourcesGiveNoFactsAndOneLineEach) {
    StderrCapture log;
    InterfaceFacts facts =
        readInterfaceFacts({(dir_ / "no-route").string(), (dir_ / "no-net").string()});
    EXPECT_EQ(facts.defaultRouteInterface, std::nullopt);
    EXPECT_TRUE(facts.physical.empty());
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_NE(lines[0].find((dir_ / "no-route").string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find((dir_ / "no-net").string()), std::string::npos) << lines[1];
}

}  // namespace
