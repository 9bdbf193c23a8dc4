/*
 * Attaches a GLib source to the socket of GDK's Wayland connection and passes a hang-up or socket
 * error on to the caller's callback, once. The callback travels in a heap-allocated record that
 * belongs to the source, so whatever destroys the source also frees the record.
 */
#include "platform/gtk/WaylandDisplayLoss.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <wayland-client.h>

#include <memory>

namespace {

struct Watch {
    std::function<void()> onLost;
    bool told = false;
};

gboolean onSocket(gint /*fd*/, GIOCondition condition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!(condition & (G_IO_HUP | G_IO_ERR))) return G_SOURCE_CONTINUE;
    if (!watch->told) {
        // Set ahead of the call, so a second dispatch could not call back again.
        watch->told = true;
        watch->onLost();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

bool watchWaylandDisplayLoss(std::function<void()> onLost) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return false;
    wl_display* connection = gdk_wayland_display_get_wl_display(display);
    if (!connection) return false;
    auto* watch = new Watch{std::move(onLost)};
    // Above the toolkit's event source (default priority): once this one is
    // ready, sources of lower priority are neither checked nor dispatched.
    GSource* source = g_unix_fd_source_new(wl_display_get_fd(connection),
                                           static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    g_source_set_priority(source, G_PRIORITY_HIGH - 10);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(onSocket), watch,
                          [](gpointer data) { delete static_cast<Watch*>(data); });
    g_source_attach(source, nullptr);
    // The main context took its own reference on attaching; ours is no longer needed.
    g_source_unref(source);
    return true;
}
