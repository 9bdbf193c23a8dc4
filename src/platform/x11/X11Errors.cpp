#include "platform/x11/X11Errors.h"

#include <X11/Xauth.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/Log.h"

// Xlib's default protocol-error handler (it prints and exits). Declared in
// Xlibint.h, whose min/max macros break the standard headers.
extern "C" int _XDefaultError(::Display*, XErrorEvent*);

namespace x11 {
namespace {

// The handlers are process-wide in Xlib; the watches they serve are per
// connection. Guarded by its own lock, never held across Xlib calls.
struct Registry {
    std::mutex mutex;
    std::unordered_map<::Display*, ErrorWatch*> watches;
    std::unordered_set<::Display*> survivors;  // surviveLoss()
    XErrorHandler previousError = nullptr;
    XIOErrorHandler previousIo = nullptr;
    std::function<void()> onDisplayLost;
    bool displayLostTold = false;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

ErrorWatch* findWatch(::Display* display) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.watches.find(display);
    return it == r.watches.end() ? nullptr : it->second;
}

int onError(::Display* display, XErrorEvent* event) {
    if (ErrorWatch* watch = findWatch(display)) {
        watch->record(describeError(display, *event));
        return 0;
    }
    XErrorHandler previous = registry().previousError;
    // Xlib's own handler ends the process; anyone else's (GDK's) is theirs.
    if (previous && previous != _XDefaultError) return previous(display, event);
    vqLog("X error " + describeError(display, *event));
    return 0;
}

// Once per process: every connection to the display fails at about the same
// time, on several threads.
void tellDisplayLost() {
    Registry& r = registry();
    std::function<void()> tell;
    {
        std::lock_guard lock(r.mutex);
        if (std::exchange(r.displayLostTold, true)) return;
        tell = r.onDisplayLost;
    }
    if (tell) tell();
}

int onIoError(::Display* display) {
    if (ErrorWatch* watch = findWatch(display)) {
        watch->markLost();
        tellDisplayLost();
        return 0;
    }
    bool survives;
    XIOErrorHandler previous;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        survives = r.survivors.count(display) > 0;
        previous = r.previousIo;
    }
    tellDisplayLost();
    // The toolkit's handler would end the process at once, before any clean-up.
    if (!survives && previous) return previous(display);
    vqLog("X connection lost");
    return 0;
}

// Called instead of exit() once an I/O error was handled; returning leaves the
// connection marked dead so every later call on it fails at once. libX11 (1.8)
// takes the display's user lock (XLockDisplay) for the exit and never gives it
// back, so any other thread's next call on the connection, XCloseDisplay
// included, would wait forever: give it back here, on the thread that has it.
void keepRunning(::Display* display, void*) {
    XUnlockDisplay(display);
}

}  // namespace

void initThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // Its first call allocates a process-wide buffer without a lock; the
        // sound server's client library also connects to X, on its own threads.
        (void)XauFileName();
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.previousError = XSetErrorHandler(onError);
        r.previousIo = XSetIOErrorHandler(onIoError);
    });
}

void reclaimErrorHandlers() {
    initThreads();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (XErrorHandler current = XSetErrorHandler(onError); current != onError)
        r.previousError = current;
    if (XIOErrorHandler current = XSetIOErrorHandler(onIoError); current != onIoError)
        r.previousIo = current;
}

ErrorWatch::ErrorWatch(::Display* display) : display_(display) {
    initThreads();
    XSetIOErrorExitHandler(display_, keepRunning, nullptr);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.watches[display_] = this;
}

ErrorWatch::~ErrorWatch() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.watches.erase(display_);
}

void setOnDisplayLost(std::function<void()> onLost) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.onDisplayLost = std::move(onLost);
    r.displayLostTold = false;
}

void surviveLoss(::Display* display) {
    initThreads();
    XSetIOErrorExitHandler(display, keepRunning, nullptr);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.survivors.insert(display);
}

std::optional<std::string> ErrorWatch::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(first_, std::nullopt);
}

void ErrorWatch::record(std::string text) {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = std::move(text);
}

std::string describeError(::Display* display, const XErrorEvent& event) {
    char text[160] = {};
    XGetErrorText(display, event.error_code, text, sizeof text);
    return std::string(text) + " request=" + std::to_string(event.request_code) + "." +
           std::to_string(event.minor_code);
}

}  // namespace x11
