#include "dispatch/MainThread.h"

#include <glib.h>

#include <atomic>

namespace MainThread {

namespace {

// The one loop of the process; created on first use by run().
std::atomic<GMainLoop*> loop{nullptr};

gboolean runOnce(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(work)), destroyWork);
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

void quit() {
    // Quit from inside the loop so a quit() racing run()'s start is not lost.
    post([] {
        if (GMainLoop* l = loop.load()) g_main_loop_quit(l);
    });
}

}  // namespace MainThread
