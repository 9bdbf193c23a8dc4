#include "dispatch/MainThread.h"

#include <glib.h>

#include <atomic>
#include <mutex>

namespace MainThread {

namespace {

// The one loop of the process; created on first use by run().
std::atomic<GMainLoop*> loop{nullptr};

// GLib orders the hand-over with its own futex-based locks, which a thread
// checker cannot see (GLib is not instrumented). Passing the work through this
// lock as well makes the ordering visible to it; never contended for long.
std::mutex handOver;

std::function<void()>* received(gpointer data) {
    std::lock_guard lock(handOver);
    return static_cast<std::function<void()>*>(data);
}

gboolean runOnce(gpointer data) {
    (*received(data))();
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) {
    delete received(data);
}

}  // namespace

void post(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    std::function<void()>* data;
    {
        std::lock_guard lock(handOver);
        data = new std::function<void()>(std::move(work));
    }
    g_source_set_callback(source, runOnce, data, destroyWork);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void run() {
    GMainLoop* own = g_main_loop_new(nullptr, FALSE);
    loop.store(own);
    g_main_loop_run(own);
    loop.store(nullptr);
    g_main_loop_unref(own);
}

void quitNow() {
    if (GMainLoop* l = loop.load()) g_main_loop_quit(l);
}

void quit() {
    // Quit from inside the loop so a quit() racing run()'s start is not lost.
    post([] {
        if (GMainLoop* l = loop.load()) g_main_loop_quit(l);
    });
}

}  // namespace MainThread
