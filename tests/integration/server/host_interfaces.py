"""This machine's interfaces as the kernel reports them, read independently of
the server: the default-route interface, the physical interfaces, their MACs and
IPv4 addresses. The pairing-URL test compares the server's choice against them."""

import ipaddress
import json
import os
import subprocess

CLASS_NET = "/sys/class/net"
ROUTE_TABLE = "/proc/net/route"
TUNNEL_PREFIXES = ("tun", "wg", "tailscale")
SHARED_RANGE = ipaddress.ip_network("100.64.0.0/10")


def default_route_interface():
    """The interface of the lowest-metric 0.0.0.0/0 route, or None."""
    best = None
    with open(ROUTE_TABLE) as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if len(fields) > 6 and fields[1] == "00000000":
                metric = int(fields[6])
                if best is None or metric < best[1]:
                    best = (fields[0], metric)
    return best[0] if best else None


def _read(name, item):
    with open(os.path.join(CLASS_NET, name, item)) as f:
        return f.read().strip()


def hardware_addresses():
    """Interface name -> MAC text for every interface with a 6-byte address."""
    return {name: _read(name, "address") for name in os.listdir(CLASS_NET)
            if _read(name, "addr_len") == "6"}


def physical_interfaces():
    """Names with a backing device, in code-point order."""
    return sorted(name for name in os.listdir(CLASS_NET)
                  if os.path.exists(os.path.join(CLASS_NET, name, "device")))


def ipv4_addresses():
    """Interface name -> its IPv4 addresses (primary first), for up interfaces."""
    out = subprocess.run(["ip", "-j", "-4", "addr", "show", "up"], capture_output=True,
                         text=True, check=True, timeout=10).stdout
    return {link["ifname"]: [a["local"] for a in link.get("addr_info", [])]
            for link in json.loads(out)}


def is_tunnel(name):
    return name.startswith(TUNNEL_PREFIXES)


def in_shared_range(address):
    return ipaddress.ip_address(address) in SHARED_RANGE
