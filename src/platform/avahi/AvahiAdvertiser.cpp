/*
 * Publishes one DNS-SD service through Avahi and keeps it published across daemon restarts, name
 * collisions and client failures. The first client is made before the poll thread starts; from
 * then on Avahi's callbacks drive everything on that thread, so the fields need no lock. A running
 * client leads to publishing, a lost daemon is waited for by the client itself, and a failed
 * client is replaced from a timer with growing pauses. The client, its entry group and the timer
 * hang on the poll object and must go before it.
 */
#include "platform/avahi/AvahiAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>

#include "base/Log.h"

namespace {

// Pauses between attempts to make a client that failed outright.
constexpr int kFirstRetryMs = 500;
constexpr int kMaxRetryMs = 30000;

}  // namespace

// Stopping the thread first means no callback can run during the clean-up. The stop waits for that
// thread, so the destructor must not run on it. The timer and the client both use the poll object,
// which is therefore freed last.
AvahiAdvertiser::~AvahiAdvertiser() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (retry_) avahi_threaded_poll_get(poll_)->timeout_free(retry_);
    if (client_) avahi_client_free(client_);  // frees the entry group too
    if (poll_) avahi_threaded_poll_free(poll_);
}

void AvahiAdvertiser::advertise(const std::string& name, const std::string& type, uint16_t port) {
    // Later calls are ignored, even with another name or port. If creating the poll failed, poll_
    // is still null and a new call tries again.
    if (poll_) return;
    name_ = name;
    type_ = type;
    port_ = port;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        vqLog("DNS-SD unavailable (no Avahi poll) — not advertising");
        return;
    }
    connectOrRetry();
    if (avahi_threaded_poll_start(poll_) < 0) {
        vqLog("DNS-SD unavailable (Avahi poll thread did not start) — not advertising");
    }
}

// Before the poll thread starts, or on it.
Expected<void> AvahiAdvertiser::connect() {
    int error = 0;
    // With the NO_FAIL flag a missing daemon is not an error: the client is created and waits in
    // the CONNECTING state. The callback can already run inside this call, before client_ is
    // assigned, which is why the handlers work with the client they are passed.
    client_ = avahi_client_new(
        avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* c, AvahiClientState state, void* self) {
            onClientState(c, static_cast<int>(state), self);
        },
        this, &error);
    if (client_) return {};
    return Failure{std::string("DNS-SD unavailable (") + avahi_strerror(error) +
                   ") — advertising when it can be reached"};
}

// Before the poll thread starts, or on it.
void AvahiAdvertiser::connectOrRetry() {
    if (auto connected = connect(); !connected) {
        reportOutage(connected.error());
        scheduleReconnect();
    }
}

// Logs one line per outage: lost_ stays set until a client is running again, so failed retries in
// between are silent.
void AvahiAdvertiser::reportOutage(const std::string& line) {
    if (lost_) return;
    lost_ = true;
    vqLog(line);
}

// Poll thread (or before it starts).
void AvahiAdvertiser::scheduleReconnect() {
    // The pause doubles from 500 ms: 1000, 2000, 4000, 8000, 16000, then 30000, since 32000
    // exceeds the cap.
    retryDelayMs_ = retryDelayMs_ == 0 ? kFirstRetryMs : std::min(kMaxRetryMs, retryDelayMs_ * 2);
    struct timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(retryDelayMs_), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    // One timer object is reused: onRetry disarms it without freeing it, and the update here arms
    // it again.
    if (retry_)
        api->timeout_update(retry_, &when);
    else
        retry_ = api->timeout_new(api, &when, onRetry, this);
}

// Poll thread.
void AvahiAdvertiser::onRetry(AvahiTimeout* timeout, void* self) {
    auto* me = static_cast<AvahiAdvertiser*>(self);
    avahi_threaded_poll_get(me->poll_)->timeout_update(timeout, nullptr);  // one shot
    // The failed client goes here, outside its own callback; its group with it.
    me->group_ = nullptr;
    if (me->client_) {
        avahi_client_free(me->client_);
        me->client_ = nullptr;
    }
    me->connectOrRetry();
}

// Poll thread (or inside avahi_client_new).
void AvahiAdvertiser::onClientState(AvahiClient* client, int state, void* self) {
    auto* me = static_cast<AvahiAdvertiser*>(self);
    switch (static_cast<AvahiClientState>(state)) {
        case AVAHI_CLIENT_S_RUNNING:
            // The next outage starts again with the shortest pause.
            me->retryDelayMs_ = 0;
            if (me->lost_) {
                me->lost_ = false;
                vqLog("DNS-SD daemon reachable again — advertising");
            }
            me->publish(client);
            break;
        // A reset empties the group but keeps the object, so the next RUNNING state finds it empty
        // and publish fills it again.
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changed or clashed: withdraw until the daemon is ready again.
            if (me->group_) avahi_entry_group_reset(me->group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            me->reportOutage(std::string("DNS-SD daemon lost (") +
                             avahi_strerror(avahi_client_errno(client)) +
                             ") — advertising again when it returns");
            // Never inside avahi_client_new (client_ is not set yet there):
            // the caller schedules the retry itself.
            if (me->client_ == client) me->scheduleReconnect();
            break;
        case AVAHI_CLIENT_CONNECTING:
            // No daemon (yet, or any more): the client waits for it by itself.
            if (me->group_) {
                // The group's registration went with the daemon. Clearing the pointer makes
                // publish create a new group once the client runs again.
                avahi_entry_group_free(me->group_);
                me->group_ = nullptr;
            }
            me->reportOutage("DNS-SD daemon not running — advertising when it starts");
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
    // A group that already holds the service is left alone, so a repeated RUNNING state does not
    // add it twice.
    if (!avahi_entry_group_is_empty(group_)) return;
    // The unspecified interface and protocol mean all that the daemon serves; the null domain and
    // host select its defaults.
    int rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), name_.c_str(), type_.c_str(),
                                           nullptr, nullptr, port_, nullptr);
    // The local daemon already knows this name. The rejected service was not added, so the group
    // is still empty and the nested call gets past the check above with the new name.
    if (rc == AVAHI_ERR_COLLISION) {
        rename();
        publish(client);
        return;
    }
    // The commit runs only if adding succeeded, so rc holds the error of whichever step failed.
    // The reset drops a service added but not committed, which would otherwise make the next
    // publish return early.
    if (rc < 0 || (rc = avahi_entry_group_commit(group_)) < 0) {
        vqLog(std::string("DNS-SD publish failed: ") + avahi_strerror(rc));
        avahi_entry_group_reset(group_);
    }
}

// Avahi derives the next name, such as "Name" to "Name #2" and then "Name #3". The result replaces
// name_, so later reconnects keep using it. The string comes from Avahi's allocator and goes back
// through avahi_free.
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
        // Here the clash shows up on the network after the commit, unlike the one publish gets
        // directly from adding. The group still holds the old name, so it must be reset before
        // publish, which returns at once for a group that is not empty.
        case AVAHI_ENTRY_GROUP_COLLISION:
            me->rename();
            avahi_entry_group_reset(group);
            me->publish(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            vqLog(std::string("DNS-SD registration failed: ") +
                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        // Passing states: the outcome arrives in a later callback.
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}
