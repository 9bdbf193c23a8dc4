#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/Expected.h"
#include "platform/x11/X11Errors.h"

namespace x11 {

// Serialises this process's Xlib work. XInitThreads makes one connection safe
// to share, but the client libraries keep process-wide state of their own
// (extension registries walked and edited as connections open and close, the
// auth file name buffer) that concurrent connections on several threads
// corrupt: four threads each opening, querying RandR and closing a connection
// broke the heap in a quarter of the runs. So every Xlib call sequence of this
// process (open, close, queries, event reads, grabs) runs under this lock, on
// a connection that is used by one thread only. Never held while waiting.
std::unique_lock<std::mutex> lockXlib();

// One X connection and its error watch, opened and closed under the Xlib
// lock. The watch is unregistered right after the connection closes, under
// the same lock: a loss that only the close finds (an idle connection of a
// display that went away) is still the watch's, and a connection that a
// later open gets at the same address never meets it.
class Connection {
public:
    // Takes the lock itself: the caller must not hold it. Fails when the
    // display cannot be opened.
    static Expected<std::unique_ptr<Connection>> open(const std::string& displayName);
    ~Connection();  // takes the lock itself
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ::Display* display() const { return display_; }
    ErrorWatch& watch() { return *watch_; }

private:
    explicit Connection(::Display* display);

    ::Display* display_;
    std::unique_ptr<ErrorWatch> watch_;
};

}  // namespace x11
