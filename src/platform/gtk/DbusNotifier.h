#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>

#include "menubar/DesktopNotifier.h"

// Notifications through org.freedesktop.Notifications on the session bus,
// without waiting on the main loop: a Notify whose answer is still out holds
// the next one back, so each replaces the last by its id. With no service on
// the bus (running or startable) it says so once and shows nothing.
class DbusNotifier : public DesktopNotifier {
public:
    DbusNotifier();
    ~DbusNotifier() override;
    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    void show(const Notification& notification) override;
    void setOnAction(std::function<void()> action) override { onAction_ = std::move(action); }

private:
    static void onNotified(GObject* source, GAsyncResult* result, gpointer self);
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* signal, GVariant* parameters, gpointer self);
    void send(const Notification& notification);

    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    GCancellable* cancellable_ = nullptr;
    guint32 shownId_ = 0;  // the service's id of our last notification
    bool inFlight_ = false;
    std::optional<Notification> waiting_;  // the latest held behind one in flight
    std::function<void()> onAction_;
};
