#include "platform/avahi/AvahiAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "base/Log.h"

AvahiAdvertiser::~AvahiAdvertiser() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the entry group too
    if (poll_) avahi_threaded_poll_free(poll_);
}

void AvahiAdvertiser::advertise(const std::string& name, const std::string& type, uint16_t port) {
    if (poll_) return;
    name_ = name;
    type_ = type;
    port_ = port;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        vqLog("DNS-SD unavailable (no Avahi poll) — not advertising");
        return;
    }
    int error = 0;
    client_ = avahi_client_new(
        avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
        [](AvahiClient* c, AvahiClientState state, void* self) {
            onClientState(c, static_cast<int>(state), self);
        },
        this, &error);
    if (!client_) {
        vqLog(std::string("DNS-SD unavailable (") + avahi_strerror(error) + ") — not advertising");
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        return;
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
        vqLog("DNS-SD unavailable (Avahi poll thread did not start) — not advertising");
    }
}

// Poll thread (or inside avahi_client_new).
void AvahiAdvertiser::onClientState(AvahiClient* client, int state, void* self) {
    auto* me = static_cast<AvahiAdvertiser*>(self);
    switch (static_cast<AvahiClientState>(state)) {
        case AVAHI_CLIENT_S_RUNNING:
            me->publish(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changed or clashed: withdraw until the daemon is ready again.
            if (me->group_) avahi_entry_group_reset(me->group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            vqLog(std::string("DNS-SD client failed: ") +
                  avahi_strerror(avahi_client_errno(client)));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
    }
}

void AvahiAdvertiser::publish(AvahiClient* client) {
    if (!group_) {
        group_ = avahi_entry_group_new(
            client,
            [](AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
                onGroupState(g, static_cast<int>(state), self);
            },
            this);
        if (!group_) {
            vqLog(std::string("DNS-SD entry group failed: ") +
                  avahi_strerror(avahi_client_errno(client)));
            return;
        }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    int rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), name_.c_str(), type_.c_str(),
                                           nullptr, nullptr, port_, nullptr);
    if (rc == AVAHI_ERR_COLLISION) {
        rename();
        publish(client);
        return;
    }
    if (rc < 0 || (rc = avahi_entry_group_commit(group_)) < 0) {
        vqLog(std::string("DNS-SD publish failed: ") + avahi_strerror(rc));
        avahi_entry_group_reset(group_);
    }
}

void AvahiAdvertiser::rename() {
    char* alternative = avahi_alternative_service_name(name_.c_str());
    if (alternative) {
        name_ = alternative;
        avahi_free(alternative);
    }
    vqLog("DNS-SD name collision — advertising as " + name_);
}

// Poll thread.
void AvahiAdvertiser::onGroupState(AvahiEntryGroup* group, int state, void* self) {
    auto* me = static_cast<AvahiAdvertiser*>(self);
    switch (static_cast<AvahiEntryGroupState>(state)) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            vqLog("DNS-SD service " + me->type_ + " registered as " + me->name_);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            me->rename();
            avahi_entry_group_reset(group);
            me->publish(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            vqLog(std::string("DNS-SD registration failed: ") +
                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}
