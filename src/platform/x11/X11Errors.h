#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace x11 {

// Makes Xlib thread-safe (XInitThreads) and installs protocol and I/O error
// handlers that never end the process: errors on a watched connection are
// recorded for its owner, errors on other connections go to the handler that
// was installed before (or are logged when that would exit). Idempotent; call
// it before any other Xlib call of the process.
void initThreads();

// Records the X errors of one connection while it lives. A lost connection
// (I/O error) does not end the process: Xlib marks the connection dead, later
// calls on it fail at once, and connectionLost() turns true. One watch per
// connection; the connection must outlive the watch.
class ErrorWatch {
public:
    explicit ErrorWatch(::Display* display);
    ~ErrorWatch();
    ErrorWatch(const ErrorWatch&) = delete;
    ErrorWatch& operator=(const ErrorWatch&) = delete;

    // The first protocol error recorded since the last take, as text.
    std::optional<std::string> take();
    bool connectionLost() const { return lost_.load(); }

    // Used by the handlers.
    void record(std::string text);
    void markLost() { lost_ = true; }

private:
    ::Display* display_;
    std::mutex mutex_;
    std::optional<std::string> first_;
    std::atomic<bool> lost_{false};
};

// "BadMatch (invalid parameter attributes) request=130.4" for an error event.
std::string describeError(::Display* display, const XErrorEvent& event);

}  // namespace x11
