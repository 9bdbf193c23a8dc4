#pragma once

// Kept free of Xlib so start-up can call it without Xlib's macros leaking in.
#include <functional>
#include <mutex>

struct _XDisplay;  // Xlib's Display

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

// Tells `onLost` once, on whichever thread first finds an X connection lost
// (watched or not, the toolkit's included): the display has gone away, and
// the process should end as on SIGTERM. May run inside the toolkit's event
// dispatch, so it must only hand the work on. Set at start-up; setting it
// again arms it again (tests).
void setOnDisplayLost(std::function<void()> onLost);

// For a connection someone else owns and no watch serves (the toolkit's): its
// loss leaves it dead instead of ending the process, and the toolkit's own
// I/O error handler (which exits) is not called for it. libX11 reads a
// connection's exit handler before it calls the I/O error handler, so this
// must be set in advance, not from the handler.
void surviveLoss(_XDisplay* display);

}  // namespace x11
