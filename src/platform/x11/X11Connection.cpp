/*
 * Opens and closes X connections under one process-wide mutex, each paired with an error watch.
 */
#include "platform/x11/X11Connection.h"

namespace x11 {

std::unique_lock<std::mutex> lockXlib() {
    static std::mutex xlib;
    return std::unique_lock<std::mutex>(xlib);
}

Connection::Connection(::Display* display)
    : display_(display), watch_(std::make_unique<ErrorWatch>(display)) {}

Expected<std::unique_ptr<Connection>> Connection::open(const std::string& displayName) {
    initThreads();
    auto lock = lockXlib();
    // Null makes Xlib fall back to $DISPLAY, and XDisplayName resolves it likewise for the error
    // text.
    const char* name = displayName.empty() ? nullptr : displayName.c_str();
    ::Display* display = XOpenDisplay(name);
    if (!display)
        return Failure{std::string("cannot open X display \"") + XDisplayName(name) + "\""};
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
    auto lock = lockXlib();
    XCloseDisplay(display_);
    // Reset here because members are destroyed only after the lock is released.
    watch_.reset();
}

}  // namespace x11
