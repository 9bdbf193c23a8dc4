// Host address and MAC selection over made-up interface lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/NetworkInterfaces.h"

namespace {

// Builds a linked ifaddrs list the way getifaddrs would.
class FakeInterfaces {
public:
    FakeInterfaces& ipv4(const char* name, const char* address, unsigned flags = IFF_UP) {
        auto& sin = inet_.emplace_back();
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sin.sin_addr);
        add(name, reinterpret_cast<sockaddr*>(&sin), flags);
        return *this;
    }
    FakeInterfaces& ipv6(const char* name) {
        auto& sin6 = inet6_.emplace_back();
        sin6.sin6_family = AF_INET6;
        add(name, reinterpret_cast<sockaddr*>(&sin6), IFF_UP);
        return *this;
    }
    FakeInterfaces& link(const char* name, std::vector<uint8_t> hardwareAddress) {
        auto& ll = link_.emplace_back();
        ll.sll_family = AF_PACKET;
        ll.sll_halen = static_cast<unsigned char>(hardwareAddress.size());
        std::memcpy(ll.sll_addr, hardwareAddress.data(),
                    std::min<size_t>(hardwareAddress.size(), sizeof ll.sll_addr));
        add(name, reinterpret_cast<sockaddr*>(&ll), IFF_UP);
        return *this;
    }
    FakeInterfaces& noAddress(const char* name) {
        add(name, nullptr, IFF_UP);
        return *this;
    }
    const ifaddrs* list() {
        for (size_t i = 0; i < entries_.size(); ++i) {
            entries_[i].ifa_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
        }
        return entries_.empty() ? nullptr : &entries_.front();
    }

private:
    void add(const char* name, sockaddr* address, unsigned flags) {
        auto& nameCopy = names_.emplace_back(name);
        ifaddrs entry{};
        entry.ifa_name = nameCopy.data();
        entry.ifa_addr = address;
        entry.ifa_flags = flags;
        entries_.push_back(entry);
    }

    std::deque<sockaddr_in> inet_;
    std::deque<sockaddr_in6> inet6_;
    std::deque<sockaddr_ll> link_;
    std::deque<std::string> names_;
    std::vector<ifaddrs> entries_;
};

constexpr unsigned kUp = IFF_UP;
constexpr unsigned kLoop = IFF_UP | IFF_LOOPBACK;

TEST(NetworkInterfacesTest, HostAddressRules) {
    struct Case {
        const char* name;
        std::function<void(FakeInterfaces&)> build;
        InterfaceFacts facts;
        const char* expected;
    };
    const InterfaceFacts wiredRoute{"eth0", {"eth0"}};
    const Case cases[] = {
        {"nothing", [](FakeInterfaces&) {}, {}, "127.0.0.1"},
        {"loopback only", [](auto& f) { f.ipv4("lo", "127.0.0.1", kLoop); }, {}, "127.0.0.1"},
        {"tun tunnel beats the default-route interface",
         [](auto& f) { f.ipv4("eth0", "192.0.2.10").ipv4("tun0", "10.8.0.2"); }, wiredRoute,
         "10.8.0.2"},
        {"wg tunnel beats the default-route interface",
         [](auto& f) { f.ipv4("eth0", "192.0.2.10").ipv4("wg0", "10.9.0.2"); }, wiredRoute,
         "10.9.0.2"},
        {"tailscale tunnel outside the shared range still a tunnel",
         [](auto& f) { f.ipv4("eth0", "192.0.2.10").ipv4("tailscale0", "10.7.0.2"); }, wiredRoute,
         "10.7.0.2"},
        {"utun is not a tunnel name",
         [](auto& f) { f.ipv4("utun4", "10.8.0.2").ipv4("eth0", "192.0.2.10"); }, wiredRoute,
         "192.0.2.10"},
        {"shared range beats everything, any name",
         [](auto& f) {
             f.ipv4("eth0", "192.0.2.10")
                 .ipv4("tun0", "10.8.0.2")
                 .ipv4("tailscale0", "100.101.1.2");
         },
         wiredRoute, "100.101.1.2"},
        {"shared range on loopback still counts",
         [](auto& f) { f.ipv4("eth0", "192.0.2.10").ipv4("lo", "100.64.0.1", kLoop); }, wiredRoute,
         "100.64.0.1"},
        {"range edges do not count",
         [](auto& f) {
             f.ipv4("eth0", "192.0.2.7").ipv4("x0", "100.128.0.1").ipv4("x1", "100.63.255.255");
         },
         {},
         "192.0.2.7"},
        {"first in range wins",
         [](auto& f) { f.ipv4("a", "100.100.0.1").ipv4("b", "100.64.0.9"); },
         {},
         "100.100.0.1"},
        {"loopback tunnel is not a tunnel",
         [](auto& f) { f.ipv4("eth0", "192.0.2.10").ipv4("tun1", "10.9.9.9", kLoop); },
         {},
         "192.0.2.10"},
        {"down interface never chosen",
         [](auto& f) {
             f.ipv4("cgnat", "100.64.1.1", 0).ipv4("tun2", "10.1.1.1", 0).ipv4("eth0", "192.0.2.3");
         },
         {},
         "192.0.2.3"},
        {"entries without IPv4 address skipped",
         [](auto& f) {
             f.noAddress("ppp0")
                 .ipv6("eth0")
                 .link("eth0", {1, 2, 3, 4, 5, 6})
                 .ipv4("wlan0", "198.51.100.4");
         },
         {},
         "198.51.100.4"},
        {"default-route Wi-Fi beats an earlier physical interface",
         [](auto& f) { f.ipv4("eth0", "192.0.2.10").ipv4("wlp2s0", "198.51.100.7"); },
         {"wlp2s0", {"eth0", "wlp2s0"}},
         "198.51.100.7"},
        {"default route over a bridge beats an earlier container link",
         [](auto& f) { f.ipv4("docker0", "172.17.0.1").ipv4("br0", "192.0.2.5"); },
         {"br0", {}},
         "192.0.2.5"},
        {"without a default route, physical beats earlier virtual ones",
         [](auto& f) {
             f.ipv4("docker0", "172.17.0.1")
                 .ipv4("virbr0", "192.168.122.1")
                 .ipv4("wlan0", "198.51.100.9");
         },
         {std::nullopt, {"wlan0"}},
         "198.51.100.9"},
        {"physical ones in code-point order",
         [](auto& f) { f.ipv4("wlp2s0", "198.51.100.7").ipv4("eth0", "192.0.2.10"); },
         {std::nullopt, {"eth0", "wlp2s0"}},
         "192.0.2.10"},
        {"default route on loopback does not count",
         [](auto& f) { f.ipv4("lo", "127.0.0.1", kLoop).ipv4("wlan0", "198.51.100.9"); },
         {"lo", {"wlan0"}},
         "198.51.100.9"},
        {"only virtual ones: first in list order",
         [](auto& f) { f.ipv4("veth1a2b", "10.200.0.1").ipv4("docker0", "172.17.0.1"); },
         {},
         "10.200.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInterfaces f;
        c.build(f);
        EXPECT_EQ(chooseHostIP(ipv4Candidates(f.list()), c.facts), c.expected);
    }
}

TEST(NetworkInterfacesTest, CandidatesKeepListOrderAndValues) {
    FakeInterfaces f;
    f.ipv4("lo", "127.0.0.1", kLoop).ipv4("en0", "192.0.2.10", kUp);
    auto c = ipv4Candidates(f.list());
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].name, "lo");
    EXPECT_TRUE(c[0].isLoopback);
    EXPECT_EQ(c[1].address, "192.0.2.10");
    EXPECT_EQ(c[1].value, 0xc000020au);
    EXPECT_FALSE(c[1].isLoopback);
}

TEST(NetworkInterfacesTest, PrimaryMacRules) {
    struct Case {
        const char* name;
        std::function<void(FakeInterfaces&)> build;
        InterfaceFacts facts;
        std::optional<std::string> expected;
    };
    // Every kind of virtual link, each given a MAC as the kernel does.
    const auto virtualLinks = [](FakeInterfaces& f) {
        f.link("br-0123abcd", {0x02, 0, 0, 0, 0, 1})
            .link("docker0", {0x02, 0, 0, 0, 0, 2})
            .link("lo", {0, 0, 0, 0, 0, 0})
            .link("veth1a2b", {0x02, 0, 0, 0, 0, 3})
            .link("virbr0", {0x02, 0, 0, 0, 0, 4});
    };
    const Case cases[] = {
        {"wlp2s0 picked",
         [](auto& f) {
             f.link("wlp2s0", {0xAB, 0xCD, 0xEF, 1, 2, 3});
         },
         {"wlp2s0", {"wlp2s0"}},
         "ab:cd:ef:01:02:03"},
        {"wlan0 picked without a default route",
         [](auto& f) {
             f.link("wlan0", {0x0a, 0xb, 0xc, 0xd, 0xe, 0xf});
         },
         {std::nullopt, {"wlan0"}},
         "0a:0b:0c:0d:0e:0f"},
        {"eth0 picked",
         [](auto& f) {
             f.link("eth0", {2, 0xfc, 0, 0, 0, 1});
         },
         {"eth0", {"eth0"}},
         "02:fc:00:00:00:01"},
        {"default route beats a physical one earlier in code-point order",
         [](auto& f) {
             f.link("eth0", {1, 1, 1, 1, 1, 1}).link("wlp2s0", {2, 2, 2, 2, 2, 2});
         },
         {"wlp2s0", {"eth0", "wlp2s0"}},
         "02:02:02:02:02:02"},
        {"default route beats en0",
         [](auto& f) {
             f.link("en1", {1, 1, 1, 1, 1, 1}).link("en0", {0x0a, 0xb, 0xc, 0xd, 0xe, 0xf});
         },
         {"en1", {"en0", "en1"}},
         "01:01:01:01:01:01"},
        {"code-point order: en10 before en2",
         [](auto& f) {
             f.link("en2", {2, 2, 2, 2, 2, 2}).link("en10", {0x10, 0, 0, 0, 0, 0});
         },
         {std::nullopt, {"en2", "en10"}},
         "10:00:00:00:00:00"},
        {"code-point order: enp3s0 before wlp2s0",
         [](auto& f) {
             f.link("wlp2s0", {9, 9, 9, 9, 9, 9}).link("enp3s0", {0xAB, 0xCD, 0xEF, 1, 2, 3});
         },
         {std::nullopt, {"enp3s0", "wlp2s0"}},
         "ab:cd:ef:01:02:03"},
        {"virtual links never chosen, not even on the default route",
         virtualLinks,
         {"docker0", {}},
         std::nullopt},
        {"virtual default route falls back to the physical one",
         [&](auto& f) {
             virtualLinks(f);
             f.link("wlan0", {0x0a, 0xb, 0xc, 0xd, 0xe, 0xf});
         },
         {"br-0123abcd", {"wlan0"}},
         "0a:0b:0c:0d:0e:0f"},
        {"physical default route without a link entry falls back",
         [](auto& f) {
             f.link("eth1", {3, 3, 3, 3, 3, 3});
         },
         {"wlan0", {"wlan0", "eth1"}},
         "03:03:03:03:03:03"},
        {"not six bytes",
         [](auto& f) {
             f.link("eth0", {1, 2, 3, 4, 5, 6, 7, 8}).link("eth1", {1, 2, 3, 4});
         },
         {"eth0", {"eth0", "eth1"}},
         std::nullopt},
        {"later entry of the same name wins",
         [](auto& f) {
             f.link("eth0", {1, 1, 1, 1, 1, 1}).link("eth0", {2, 2, 2, 2, 2, 2});
         },
         {"eth0", {"eth0"}},
         "02:02:02:02:02:02"},
        {"IPv4 entries are not link entries",
         [](auto& f) { f.ipv4("eth0", "192.0.2.1"); },
         {"eth0", {"eth0"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInterfaces f;
        c.build(f);
        EXPECT_EQ(choosePrimaryHardwareAddress(hardwareAddressTable(f.list()), c.facts),
                  c.expected);
    }
}

TEST(NetworkInterfacesTest, LiveDetectionGivesWellFormedTexts) {
    std::string ip = detectHostIP();
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
    if (auto hardwareAddress = detectPrimaryHardwareAddress()) {
        ASSERT_EQ(hardwareAddress->size(), 17u);
        for (size_t i = 0; i < hardwareAddress->size(); ++i) {
            char c = (*hardwareAddress)[i];
            if (i % 3 == 2)
                EXPECT_EQ(c, ':');
            else
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *hardwareAddress;
        }
    }
}

}  // namespace
