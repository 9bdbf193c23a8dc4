#pragma once

#include <functional>
#include <optional>
#include <string>

// Where phones reach this host, as PAIR_OK tells them. The platform finds the
// values (interface enumeration); tests pass fixed ones.
struct HostAddresses {
    std::string ip = "127.0.0.1";
    std::optional<std::string> hardwareAddress;
};

// Asked once per successful pairing, on the session queue.
using HostAddressLookup = std::function<HostAddresses()>;
