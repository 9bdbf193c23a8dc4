#pragma once

#include <cstdint>
#include <string>

#include "server/ServiceAdvertiser.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

// DNS-SD advertisement through the Avahi daemon, on Avahi's own poll thread.
// Without a daemon (or a system bus) it logs one line and stays silent; a
// name taken by another host is replaced by Avahi's alternative name.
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
    void publish(AvahiClient* client);
    void rename();

    // Set before the poll thread starts, then touched only on it.
    std::string name_;
    std::string type_;
    uint16_t port_ = 0;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
};
