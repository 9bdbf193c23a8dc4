#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/InterfaceFacts.h"

struct ifaddrs;

// The host's own IPv4 address and hardware address, as told to phones in the
// pairing URL and PAIR_OK. Stateless; every call enumerates the interfaces
// anew, so any thread may call them.

// One usable IPv4 interface address, in the order the system lists them.
struct IPv4Candidate {
    std::string name;
    std::string address;  // dotted decimal
    uint32_t value = 0;   // first octet in the most significant byte
    bool isLoopback = false;
};

// The address to advertise; "127.0.0.1" when nothing better exists.
std::string detectHostIP();
// The MAC text of the preferred physical interface, or nothing.
std::optional<std::string> detectPrimaryHardwareAddress();

// ---- The rules, over data, so they can be checked on made-up interfaces. ----

// Up IPv4 entries with an address, in list order.
std::vector<IPv4Candidate> ipv4Candidates(const ifaddrs* list);

// Whether the name is one of a VPN's tunnels ("tun*", "wg*", "tailscale*").
bool isTunnelName(const std::string& name);

// First candidate of the first rule any candidate meets: inside 100.64.0.0/10;
// a non-loopback tunnel; a non-loopback address of the default-route interface;
// of the physical interface first in code-point order; any non-loopback one.
// Else "127.0.0.1".
std::string chooseHostIP(const std::vector<IPv4Candidate>& candidates, const InterfaceFacts& facts);

// Interface name -> MAC text for link-layer (AF_PACKET) entries whose hardware
// address is 6 bytes; a later entry of the same name replaces an earlier one.
std::map<std::string, std::string> hardwareAddressTable(const ifaddrs* list);

// The default-route interface's MAC if that interface is physical, else the
// physical interface's first in code-point order; never a virtual one's.
std::optional<std::string> choosePrimaryHardwareAddress(
    const std::map<std::string, std::string>& table, const InterfaceFacts& facts);

// Six bytes as "aa:bb:cc:dd:ee:ff" (lower case, leading zeros kept).
std::string hardwareAddressText(const uint8_t* bytes);
