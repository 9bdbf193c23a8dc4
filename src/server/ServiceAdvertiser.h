#pragma once

#include <cstdint>
#include <string>

// DNS-SD advertisement of the listening service. The platform adapter
// (Avahi) implements it; the server only announces what to publish.
class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;

    // Publishes `name` with service `type` on `port` in the default domain,
    // without TXT records. Never fails visibly: without a DNS-SD daemon it
    // logs one line and the server runs on unadvertised.
    virtual void advertise(const std::string& name, const std::string& type, uint16_t port) = 0;
};
