#include "platform/gnome/MutterBus.h"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <utility>

#include "base/Log.h"

namespace gnome {

namespace {

std::string errorText(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

struct Subscription {
    MutterBus::SignalHandler handler;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
    static_cast<Subscription*>(data)->handler(params);
}

void freeSubscription(gpointer data) {
    delete static_cast<Subscription*>(data);
}

// GIO's own order: the variable, else the user's bus in the runtime folder.
bool sessionBusRuns() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

}  // namespace

MutterBus::Reply::~Reply() {
    if (fds) g_object_unref(fds);
}

MutterBus::Reply::Reply(Reply&& other) noexcept
    : value(std::move(other.value)), fds(std::exchange(other.fds, nullptr)) {}

// The connection is made on the bus thread, with its context as the thread
// default, so that everything GDBus delivers for it ("closed" too) runs there.
Expected<std::shared_ptr<MutterBus>> MutterBus::open() {
    std::shared_ptr<MutterBus> bus(new MutterBus());
    bus->context_ = g_main_context_new();
    bus->loop_ = g_main_loop_new(bus->context_, FALSE);
    std::promise<std::string> connected;
    auto outcome = connected.get_future();
    bus->thread_ = std::thread([raw = bus.get(), &connected] {
        raw->threadId_ = std::this_thread::get_id();
        g_main_context_push_thread_default(raw->context_);
        std::string why = raw->connect();
        const bool ok = why.empty();
        connected.set_value(std::move(why));
        if (ok) g_main_loop_run(raw->loop_);
        g_main_context_pop_thread_default(raw->context_);
    });
    std::string why = outcome.get();
    if (!why.empty()) {
        bus->thread_.join();
        return Failure{"session bus: " + why};
    }
    return bus;
}

std::string MutterBus::connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return errorText(error);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) return errorText(error);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    g_signal_connect(
        connection_, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean remotePeerVanished, GError*, gpointer data) {
            auto* raw = static_cast<MutterBus*>(data);
            if (!remotePeerVanished) return;  // our own close
            vqLog("session bus connection lost");
            if (raw->onClosed_) raw->onClosed_();
        }),
        this);
    return {};
}

MutterBus::~MutterBus() {
    // Closing first: the compositor ends the sessions this connection made.
    g_signal_handlers_disconnect_by_data(connection_, this);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_main_loop_quit(loop_);
    if (thread_.joinable()) {
        if (onBusThread())
            thread_.detach();
        else
            thread_.join();
    }
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Only a bus that runs is asked: GIO would otherwise autolaunch one (through
// X11) that outlives the process.
bool MutterBus::nameHasOwner(const std::string& name) {
    if (!sessionBusRuns()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        if (error) g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

Expected<MutterBus::Reply> MutterBus::call(const std::string& destination, const std::string& path,
                                           const std::string& interface, const std::string& method,
                                           GVariant* params, const char* replyType, int timeoutMs) {
    GError* error = nullptr;
    Reply reply;
    GVariant* value = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), params,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr,
        &reply.fds, nullptr, &error);
    if (!value) {
        if (error && g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
        return Failure{method + ": " + errorText(error)};
    }
    reply.value = adoptVariant(value);
    return reply;
}

Expected<VariantPtr> MutterBus::property(const std::string& destination, const std::string& path,
                                         const std::string& interface, const std::string& name) {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), name.c_str()), "(v)");
    if (!reply) return Failure{name + ": " + reply.error()};
    GVariant* inner = nullptr;
    g_variant_get(reply->value.get(), "(v)", &inner);
    return adoptVariant(inner);
}

bool MutterBus::onBusThread() const {
    return std::this_thread::get_id() == threadId_;
}

// Work goes through a queue of our own under a std::mutex rather than as the
// invoke's data: GLib hands it over with futexes that race checkers cannot
// see, and every object the work touches was made on the posting thread.
void MutterBus::post(std::function<void()> work) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    // The loop runs no more once the bus is released, so `this` is never
    // read after that.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            static_cast<MutterBus*>(data)->runPosted();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MutterBus::runPosted() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(postedMutex_);
            if (posted_.empty()) return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
        // Released here, on this thread, while the queue's lock orders it after the post.
    }
}

// GDBus delivers a subscription's signals to the thread-default context of
// the thread that subscribed, and checks on delivery that the subscription
// still exists: so both run on the bus thread.
unsigned MutterBus::subscribe(const std::string& sender, const std::string& interface,
                              const std::string& member, const std::string& path,
                              SignalHandler handler) {
    auto subscribeHere = [&] {
        auto* subscription = new Subscription{std::move(handler)};
        return g_dbus_connection_signal_subscribe(
            connection_, sender.empty() ? nullptr : sender.c_str(),
            interface.empty() ? nullptr : interface.c_str(),
            member.empty() ? nullptr : member.c_str(), path.empty() ? nullptr : path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, subscription, freeSubscription);
    };
    if (onBusThread()) return subscribeHere();
    std::promise<unsigned> id;
    post([&] { id.set_value(subscribeHere()); });
    return id.get_future().get();
}

void MutterBus::unsubscribe(unsigned id) {
    if (id == 0) return;
    if (onBusThread()) {
        g_dbus_connection_signal_unsubscribe(connection_, id);
        return;
    }
    std::promise<void> done;
    post([&] {
        g_dbus_connection_signal_unsubscribe(connection_, id);
        done.set_value();
    });
    done.get_future().wait();
}

void MutterBus::setOnClosed(std::function<void()> onClosed) {
    post([self = weak_from_this(), onClosed = std::move(onClosed)]() mutable {
        if (auto bus = self.lock()) bus->onClosed_ = std::move(onClosed);
    });
}

}  // namespace gnome
