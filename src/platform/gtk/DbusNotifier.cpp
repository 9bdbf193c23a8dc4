/*
 * Shows desktop notices over the session bus and runs a callback when the user picks a notice's
 * action. The constructor settles once whether that can work; if not, bus_ stays null and show()
 * does nothing. Otherwise a notice goes through send(), and its reply reaches onNotified(), which
 * keeps the id that onSignal() matches clicks against. Both callbacks hold a raw pointer to the
 * object, so the destructor has to detach them.
 */
#include "platform/gtk/DbusNotifier.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/Log.h"

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kActionKey = "end-session";
constexpr int kTimeoutMs = 5000;

// Whether the bus has the service now or can start it.
bool serviceReachable(GDBusConnection* bus) {
    // The second list covers a service that is not running but that the bus can start. A failed
    // call counts as not found; each may block for kTimeoutMs, so the two take about 10 s at
    // worst.
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
        if (!reply) continue;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        bool found = false;
        // "&s" lends a pointer into the reply, so the comparison must come before the unref below.
        while (!found && g_variant_iter_next(names, "&s", &name))
            found = std::string(name) == kService;
        g_variant_iter_free(names);
        g_variant_unref(reply);
        if (found) return true;
    }
    return false;
}

// Whether a session bus is there to connect to: an address in the
// environment, or the user bus socket. Without one GLib would launch a bus of
// its own (dbus-launch), which outlives the process.
bool sessionBusKnown() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // F_OK proves only that the path exists; a dead socket shows up later as a failed
    // g_bus_get_sync.
    return runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

}  // namespace

DbusNotifier::DbusNotifier() {
    if (!sessionBusKnown()) {
        vqLog("notifications: no session bus — a session is shown in the tray icon only");
        return;
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        vqLog(std::string("notifications: no session bus (") + (error ? error->message : "?") +
              ") — a session is shown in the tray icon only");
        g_clear_error(&error);
        return;
    }
    if (!serviceReachable(bus_)) {
        vqLog(
            "notifications: no notification service on the session bus — a session is shown "
            "in the tray icon only");
        // Null again, so show() returns early and the destructor skips an unsubscribe that has no
        // subscription.
        g_clear_object(&bus_);
        return;
    }
    cancellable_ = g_cancellable_new();
    // Any sender: a daemon started on the first Notify has no name owner yet.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kService, "ActionInvoked",
                                                       kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &DbusNotifier::onSignal, this, nullptr);
}

DbusNotifier::~DbusNotifier() {
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (bus_) {
        // The session connection is shared within the process and may outlive this reference, so
        // dropping it alone could leave onSignal with a dangling pointer.
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

void DbusNotifier::show(const Notification& notification) {
    if (!bus_) return;
    // With A in flight, B and then C arrive: C overwrites B, and A's reply sends C in A's place.
    if (inFlight_) {
        waiting_ = notification;  // only the latest matters
        return;
    }
    send(notification);
}

void DbusNotifier::send(const Notification& notification) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The array is flat, key then label. An empty label leaves it empty: no button, and "resident"
    // is false.
    if (!notification.actionLabel.empty()) {
        g_variant_builder_add(&actions, "s", kActionKey);
        g_variant_builder_add(&actions, "s", notification.actionLabel.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Stays until the user or the next notice takes it away, where supported.
    g_variant_builder_add(&hints, "{sv}", "resident",
                          g_variant_new_boolean(!notification.actionLabel.empty()));
    inFlight_ = true;
    // shownId_ is 0 until a reply sets it, which asks for a new notice; afterwards it names the
    // one to replace. The -1 leaves expiry to the service.
    g_dbus_connection_call(bus_, kService, kPath, kService, "Notify",
                           g_variant_new("(susssasa{sv}i)", "Velqor", shownId_,
                                         notification.icon.c_str(), notification.summary.c_str(),
                                         notification.body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, cancellable_,
                           &DbusNotifier::onNotified, this);
}

// Main loop; `self` is alive unless the call was cancelled by the destructor.
void DbusNotifier::onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error);
    // Must return before data is touched: after a cancel the object is already gone.
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    auto* self = static_cast<DbusNotifier*>(data);
    self->inFlight_ = false;
    if (reply) {
        g_variant_get(reply, "(u)", &self->shownId_);
        g_variant_unref(reply);
    } else {
        vqLog(std::string("notifications: Notify failed: ") + (error ? error->message : "?"));
        g_clear_error(&error);
    }
    // Runs after a failure too, so one lost notice does not block the next. waiting_ is emptied
    // first, and send() raises inFlight_ again.
    if (auto next = std::exchange(self->waiting_, std::nullopt)) self->send(*next);
}

void DbusNotifier::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* /*signal*/, GVariant* parameters, gpointer data) {
    auto* self = static_cast<DbusNotifier*>(data);
    guint32 id = 0;
    const gchar* key = nullptr;
    // key borrows from parameters and is not freed. The zero check below rejects signals while no
    // notice has an id yet.
    g_variant_get(parameters, "(u&s)", &id, &key);
    // Other programs' notifications raise this signal too.
    if (id == 0 || id != self->shownId_ || std::string(key) != kActionKey) return;
    if (self->onAction_) self->onAction_();
}
