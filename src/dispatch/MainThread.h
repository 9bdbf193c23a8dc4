#pragma once

#include <functional>

// Hand-off to the main thread, which runs the GLib main loop of the default
// main context. Safe from any thread; work posted before the loop runs waits
// for it. From the main thread itself, the work runs at the next loop turn.
namespace MainThread {

void post(std::function<void()> work);

// Runs the default context's main loop on the calling thread until quit().
void run();
void quit();
// On the main thread, inside the loop: ends it as the running callback
// returns, without another turn of the loop (which quit() needs).
void quitNow();

}  // namespace MainThread
