/*
 * Turns the system's interface list into two facts: an IPv4 address at which this host can be
 * reached and a hardware address for waking it. The two detect functions each fetch the list, copy
 * what they need out of it, apply a choosing rule together with the route and device facts, and
 * free the list. Filtering and choosing work on plain data and hold no state, so the order of the
 * loops in the choosers is the whole policy.
 */
#include "platform/linux/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/Hex.h"
#include "base/Log.h"

namespace {

constexpr std::string_view kFallbackIP = "127.0.0.1";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<IPv4Candidate> ipv4Candidates(const ifaddrs* list) {
    std::vector<IPv4Candidate> out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        // Host byte order puts the first octet on top, which the range test in chooseHostIP relies
        // on.
        out.push_back({entry->ifa_name ? entry->ifa_name : "", text, ntohl(sin->sin_addr.s_addr),
                       (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
}

bool isTunnelName(const std::string& name) {
    return startsWith(name, "tun") || startsWith(name, "wg") || startsWith(name, "tailscale");
}

std::string chooseHostIP(const std::vector<IPv4Candidate>& candidates,
                         const InterfaceFacts& facts) {
    for (const auto& c : candidates) {
        if ((c.value >> 22) == 401) return c.address;  // 100.64.0.0/10, any interface
    }
    for (const auto& c : candidates) {
        if (isTunnelName(c.name) && !c.isLoopback) return c.address;
    }
    for (const auto& c : candidates) {
        // Without a default route the optional is empty and equals no name, so this loop matches
        // nothing.
        if (c.name == facts.defaultRouteInterface && !c.isLoopback) return c.address;
    }
    // Physical ones before bridges and container links, which rarely face the LAN;
    // those still beat loopback (a bridge can carry the LAN address itself).
    const IPv4Candidate* physical = nullptr;
    for (const auto& c : candidates) {
        if (c.isLoopback || !facts.physical.contains(c.name)) continue;
        // Strictly less keeps the first listed address when one interface has several.
        if (!physical || c.name < physical->name) physical = &c;
    }
    if (physical) return physical->address;
    for (const auto& c : candidates) {
        if (!c.isLoopback) return c.address;
    }
    return std::string(kFallbackIP);
}

std::string hardwareAddressText(const uint8_t* bytes) {
    return hexEncode(std::span<const uint8_t>(bytes, 6), ':');
}

std::map<std::string, std::string> hardwareAddressTable(const ifaddrs* list) {
    std::map<std::string, std::string> table;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (!entry->ifa_name) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // hardwareAddressText reads exactly six bytes, so other lengths must be turned away here.
        if (ll->sll_halen != 6) continue;
        table[entry->ifa_name] = hardwareAddressText(ll->sll_addr);
    }
    return table;
}

std::optional<std::string> choosePrimaryHardwareAddress(
    const std::map<std::string, std::string>& table, const InterfaceFacts& facts) {
    // Only a device's own address wakes the machine; a bridge's or veth's never does.
    if (const auto& route = facts.defaultRouteInterface; route && facts.physical.contains(*route)) {
        // The route's interface may lack an entry in the table, for instance without a 6-byte
        // address; the search below then decides.
        if (auto it = table.find(*route); it != table.end()) return it->second;
    }
    for (const auto& [name, text] : table) {  // std::map: code-point order
        if (facts.physical.contains(name)) return text;
    }
    return std::nullopt;
}

std::string detectHostIP() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        vqLog(std::string("getifaddrs failed: ") + std::strerror(errno) + " — advertising " +
              std::string(kFallbackIP));
        return std::string(kFallbackIP);
    }
    if (!list) return std::string(kFallbackIP);
    // The candidates own copies of the names and addresses, so the result outlives the list.
    std::string chosen = chooseHostIP(ipv4Candidates(list), readInterfaceFacts());
    freeifaddrs(list);
    return chosen;
}

std::optional<std::string> detectPrimaryHardwareAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        vqLog(std::string("getifaddrs failed: ") + std::strerror(errno) + " — no MAC advertised");
        return std::nullopt;
    }
    if (!list) return std::nullopt;
    auto chosen = choosePrimaryHardwareAddress(hardwareAddressTable(list), readInterfaceFacts());
    freeifaddrs(list);
    return chosen;
}
