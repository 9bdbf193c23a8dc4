#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

// What the kernel says about interfaces besides their addresses, for choosing
// the host's address and MAC. Reading is stateless; any thread may call it.
struct InterfaceFacts {
    // The interface of the lowest-metric default route, if there is one.
    std::optional<std::string> defaultRouteInterface;
    // Interfaces backed by a device (NIC, Wi-Fi card, USB adapter); bridges,
    // veth pairs, tunnels and loopback have none.
    std::set<std::string> physical;
};

// Where the facts come from; tests point these at made-up files.
struct InterfaceFactSources {
    std::string routeTable = "/proc/net/route";
    std::string classNetDir = "/sys/class/net";
};

// The interface of the line with Destination 00000000 and the lowest metric
// in /proc/net/route text (header line first); the first such line on a tie.
std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

// Unreadable sources leave their part empty, with one log line each.
InterfaceFacts readInterfaceFacts(const InterfaceFactSources& sources = {});
