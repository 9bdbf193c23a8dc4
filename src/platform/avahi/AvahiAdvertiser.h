#pragma once

#include <cstdint>
#include <string>

#include "base/Expected.h"
#include "server/ServiceAdvertiser.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;

// DNS-SD advertisement through the Avahi daemon, on Avahi's own poll thread.
// Without a daemon (or a system bus) it logs one line and waits for it; a
// daemon that goes away (restarted by the desktop) is logged once, and the
// service is advertised again when it is back. The client waits for the
// daemon by itself (AVAHI_CLIENT_NO_FAIL); a client that fails outright (no
// system bus) is made again with growing pauses. A name taken by another host
// is replaced by Avahi's alternative name.
class AvahiAdvertiser : public ServiceAdvertiser {
public:
    AvahiAdvertiser() = default;
    ~AvahiAdvertiser() override;

    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    // Once.
    void advertise(const std::string& name, const std::string& type, uint16_t port) override;

private:
    static void onClientState(AvahiClient* client, int state, void* self);
    static void onGroupState(AvahiEntryGroup* group, int state, void* self);
    static void onRetry(AvahiTimeout* timeout, void* self);
    // Makes the client; fails with the line why when it failed outright.
    Expected<void> connect();
    // connect(), and after a failure (logged once per outage) another try
    // after the current pause.
    void connectOrRetry();
    // Makes a new client after the current pause, which grows (poll thread).
    void scheduleReconnect();
    // Logs `line` unless this outage has been logged already.
    void reportOutage(const std::string& line);
    void publish(AvahiClient* client);
    void rename();

    // Set before the poll thread starts, then touched only on it.
    std::string name_;
    std::string type_;
    uint16_t port_ = 0;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    int retryDelayMs_ = 0;
    bool lost_ = false;  // an outage was logged; its end will be too
};
