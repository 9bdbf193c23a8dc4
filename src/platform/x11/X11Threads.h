#pragma once

// Kept free of Xlib so start-up can call it without Xlib's macros leaking in.
#include <mutex>

namespace x11 {

// Makes Xlib thread-safe (XInitThreads) and installs protocol and I/O error
// handlers that never end the process: errors on a watched connection are
// recorded for its owner, errors on other connections go to the handler that
// was installed before (or are logged when that would exit). Idempotent; call
// it before any other Xlib call of the process.
void initThreads();

// The process-wide Xlib lock (see X11Connection.h). Start-up holds it while a
// toolkit opens its own display connection.
std::unique_lock<std::mutex> lockXlib();

// Puts these handlers back in front after a toolkit installed its own when it
// opened its display (GDK does at start-up); the toolkit's become the ones
// errors on connections without a watch go to. Main thread, after the toolkit.
void reclaimErrorHandlers();

}  // namespace x11
