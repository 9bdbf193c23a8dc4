#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/x11/X11Threads.h"

namespace x11 {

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
