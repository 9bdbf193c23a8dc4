#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
// The MAC text of the preferred "en*" interface, or nothing.
std::optional<std::string> detectPrimaryHardwareAddress();

// ---- The rules, over data, so they can be checked on made-up interfaces. ----

// Up IPv4 entries with an address, in list order.
std::vector<IPv4Candidate> ipv4Candidates(const ifaddrs* list);

// First candidate of the first rule any candidate meets: inside 100.64.0.0/10;
// a non-loopback "utun*" interface; any non-loopback one. Else "127.0.0.1".
std::string chooseHostIP(const std::vector<IPv4Candidate>& candidates);

// Interface name -> MAC text for link-layer (AF_PACKET) entries whose name
// begins with "en" and whose hardware address is 6 bytes; a later entry of
// the same name replaces an earlier one.
std::map<std::string, std::string> hardwareAddressTable(const ifaddrs* list);

// "en0" if present, else the first name in plain code-point order.
std::optional<std::string> choosePrimaryHardwareAddress(
    const std::map<std::string, std::string>& table);

// Six bytes as "aa:bb:cc:dd:ee:ff" (lower case, leading zeros kept).
std::string hardwareAddressText(const uint8_t* bytes);
