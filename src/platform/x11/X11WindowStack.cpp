#include "platform/x11/X11WindowStack.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/Log.h"
#include "platform/x11/X11Connection.h"

namespace x11 {

namespace {

// Root, frame (or a virtual root), client: real desktops nest far less deep.
constexpr int kMaxDepth = 8;
// A display that could not be opened is tried again this much later.
constexpr auto kReopenPause = std::chrono::seconds(10);

// `window`'s rectangle on the screen, border included.
std::optional<WindowStack::Rect> rectOf(::Display* display, ::Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    int screenX = 0;
    int screenY = 0;
    ::Window ignored = None;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display),
                               -attributes.border_width, -attributes.border_width, &screenX,
                               &screenY, &ignored))
        return std::nullopt;
    const int border = 2 * attributes.border_width;
    return WindowStack::Rect{screenX, screenY, attributes.width + border,
                             attributes.height + border};
}

bool isClient(::Display* display, ::Atom wmState, ::Window window) {
    ::Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, wmState, 0, 0, False, AnyPropertyType,
                                          &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return status == Success && type != None;
}

std::optional<int> pidOf(::Display* display, ::Atom netWmPid, ::Window window) {
    ::Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL,
                                          &type, &format, &count, &after, &data);
    std::optional<int> pid;
    // Format-32 properties come as longs, whatever their width on the wire.
    if (status == Success && type == XA_CARDINAL && format == 32 && count == 1 && data)
        pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

}  // namespace

X11WindowStack::X11WindowStack(std::string displayName) : displayName_(std::move(displayName)) {}

// Connection's destructor takes the Xlib lock itself.
X11WindowStack::~X11WindowStack() = default;

bool X11WindowStack::connect() {
    if (connection_ && !connection_->watch().connectionLost()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextOpen_) return false;
    nextOpen_ = now + kReopenPause;
    connection_.reset();
    auto opened = Connection::open(displayName_);
    if (!opened) {
        if (!warned_)
            vqLog("cursor shapes: " + opened.error() +
                  " — the accessibility registry's order decides");
        warned_ = true;
        return false;
    }
    connection_ = *std::move(opened);
    auto xlib = lockXlib();
    ::Display* display = connection_->display();
    wmState_ = XInternAtom(display, "WM_STATE", False);
    netWmPid_ = XInternAtom(display, "_NET_WM_PID", False);
    return true;
}

std::optional<WindowStack::TopWindow> X11WindowStack::topWindowAt(int x, int y) {
    if (!connect()) return std::nullopt;
    auto xlib = lockXlib();
    ::Display* display = connection_->display();
    const ::Window root = DefaultRootWindow(display);
    // The server's own walk: the top-most mapped child whose shape (input
    // shape too) holds the point, in one round trip, as the pointer would
    // find it. _NET_CLIENT_LIST_STACKING would leave out override-redirect
    // windows (menus, tooltips), which lie above every managed one.
    int localX = 0;
    int localY = 0;
    ::Window top = None;
    if (!XTranslateCoordinates(display, root, root, x, y, &localX, &localY, &top)) {
        connection_->watch().take();
        return std::nullopt;
    }
    TopWindow answer;
    if (top == None) return answer;  // the bare desktop
    const std::optional<Rect> frame = rectOf(display, top);
    if (!frame) {  // gone meanwhile
        connection_->watch().take();
        return answer;
    }
    answer.frame = answer.client = *frame;
    // A window manager marks the application's window inside its frame with
    // WM_STATE; without one (or for an override-redirect window) the root's
    // child is the application's own.
    ::Window owner = top;
    ::Window window = top;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (isClient(display, wmState_, window)) {
            owner = window;
            if (auto client = rectOf(display, window)) answer.client = *client;
            break;
        }
        ::Window child = None;
        if (!XTranslateCoordinates(display, root, window, x, y, &localX, &localY, &child) ||
            child == None)
            break;
        window = child;
    }
    answer.pid = pidOf(display, netWmPid_, owner);
    // A window that went away between the requests is not a failure: the
    // answer is as good as the stack was a moment ago.
    connection_->watch().take();
    return answer;
}

}  // namespace x11
