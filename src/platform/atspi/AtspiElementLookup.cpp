#include "platform/atspi/AtspiElementLookup.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Log.h"

namespace {

// How deep the descent from a window goes; real widget trees are far shallower.
constexpr int kMaxDepth = 64;
// Limit of each D-Bus call, so a hung application frees the thread soon; a
// busy but live one on a loaded machine still answers within it.
constexpr int kCallTimeoutMs = 250;

constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kComponent[] = "org.a11y.atspi.Component";
constexpr char kNullPath[] = "/org/a11y/atspi/null";
constexpr guint32 kScreenCoords = 0;

// An accessible object: the bus name of its application and its path.
struct Ref {
    std::string name;
    std::string path;
    bool operator==(const Ref&) const = default;
};

// The accessibility bus's address: the one the environment names, else the
// one the session bus's launcher hands out. Empty without either.
std::string busAddress() {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return {};
    std::string address;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (reply) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text;
        g_variant_unref(reply);
    }
    g_object_unref(session);
    return address;
}

}  // namespace

// The lookup speaks the accessibility protocol over a D-Bus connection of its
// own instead of through libatspi: libatspi keeps one connection per process,
// which GTK's accessibility bridge shares to publish this process's own
// windows. Moving that connection to a private loop, or dispatching it on this
// thread, would leave the tray's dialogs unreadable to screen readers and run
// the bridge's GTK calls off the main thread.
struct AtspiElementLookup::Worker {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool busy = false;  // a query is running (perhaps stuck)
    std::optional<std::pair<int, int>> request;
    uint64_t requestId = 0;
    uint64_t answeredId = 0;
    std::optional<Element> answer;
    std::thread thread;
    GDBusConnection* bus = nullptr;      // the worker thread's own
    std::shared_ptr<WindowStack> stack;  // asked on the worker thread only
    // Applications' processes by their unique bus names, which a bus never
    // gives out twice; forgotten when the application leaves the registry.
    std::unordered_map<std::string, uint32_t> pids;

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        connect();
        for (;;) {
            std::pair<int, int> point;
            uint64_t id = 0;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stopping || request; });
                if (stopping) break;
                point = *request;
                request.reset();
                id = requestId;
            }
            std::optional<Element> element = bus ? query(point.first, point.second) : std::nullopt;
            // Signals that arrived meanwhile; nothing may pile up.
            while (g_main_context_iteration(context, FALSE)) {
            }
            std::lock_guard lock(mutex);
            busy = false;
            answeredId = id;
            answer = std::move(element);
            cv.notify_all();
        }
        if (bus) g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void connect() {
        const std::string address = busAddress();
        GError* error = nullptr;
        if (!address.empty()) {
            bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (!bus) {
            vqLog(std::string("cursor shapes: no accessibility bus") +
                  (error ? std::string(" (") + error->message + ")" : std::string()) +
                  " — every lookup fails");
            g_clear_error(&error);
        }
    }

    // One call to `ref`; null when it fails (a hung or gone application).
    GVariant* call(const Ref& ref, const char* interface, const char* method, GVariant* args,
                   const char* replyType) {
        return g_dbus_connection_call_sync(
            bus, ref.name.c_str(), ref.path.c_str(), interface, method, args,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    }

    std::vector<Ref> children(const Ref& ref) {
        std::vector<Ref> out;
        GVariant* reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (!reply) return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(so))", &iter);
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    bool contains(const Ref& ref, int x, int y) {
        GVariant* reply =
            call(ref, kComponent, "Contains", g_variant_new("(iiu)", x, y, kScreenCoords), "(b)");
        if (!reply) return false;
        gboolean inside = FALSE;
        g_variant_get(reply, "(b)", &inside);
        g_variant_unref(reply);
        return inside;
    }

    std::optional<Ref> childAt(const Ref& ref, int x, int y) {
        GVariant* reply = call(ref, kComponent, "GetAccessibleAtPoint",
                               g_variant_new("(iiu)", x, y, kScreenCoords), "((so))");
        if (!reply) return std::nullopt;
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        g_variant_get(reply, "((&s&o))", &name, &path);
        std::optional<Ref> child;
        if (std::string(path) != kNullPath) child = Ref{name, path};
        g_variant_unref(reply);
        return child;
    }

    std::optional<WindowStack::Rect> extents(const Ref& ref) {
        GVariant* reply =
            call(ref, kComponent, "GetExtents", g_variant_new("(u)", kScreenCoords), "((iiii))");
        if (!reply) return std::nullopt;
        WindowStack::Rect rect;
        g_variant_get(reply, "((iiii))", &rect.x, &rect.y, &rect.width, &rect.height);
        g_variant_unref(reply);
        return rect;
    }

    // The process behind an application's bus connection, as the bus daemon
    // knows it from the socket rather than as the application says.
    std::optional<uint32_t> pidOf(const std::string& name) {
        if (auto known = pids.find(name); known != pids.end()) return known->second;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (!reply) return std::nullopt;  // gone meanwhile
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        pids.emplace(name, pid);
        return pid;
    }

    bool shapedLike(const Ref& window, const WindowStack::TopWindow& top) {
        const std::optional<WindowStack::Rect> rect = extents(window);
        return rect && (*rect == top.client || *rect == top.frame);
    }

    // The window the user sees at the point, from which to descend. The top
    // window's process is matched against the applications' bus connections:
    // the kernel vouches for those, and unlike titles or rectangles they tell
    // two full-screen windows apart.
    std::optional<Ref> visibleWindow(const std::vector<Ref>& apps, int x, int y) {
        std::erase_if(pids, [&](const auto& entry) {
            return std::none_of(apps.begin(), apps.end(),
                                [&](const Ref& app) { return app.name == entry.first; });
        });
        const std::optional<WindowStack::TopWindow> top =
            stack ? stack->topWindowAt(x, y) : std::nullopt;
        if (!top) return firstWindowAt(apps, x, y);
        bool owned = false;
        if (top->pid) {
            for (const Ref& app : apps) {
                const std::optional<uint32_t> pid = pidOf(app.name);
                if (!pid || static_cast<int>(*pid) != *top->pid) continue;
                if (std::optional<Ref> window = ownWindowAt(app, *top, x, y)) return window;
                owned = true;
            }
        }
        // The owner is known but shows nothing there, or hangs: no other
        // application's window is the one seen.
        return owned ? std::nullopt : onlyWindowShapedLike(apps, *top);
    }

    // Of the application's windows at the point, the one with the top
    // window's rectangle (a process may show several), else the first.
    std::optional<Ref> ownWindowAt(const Ref& app, const WindowStack::TopWindow& top, int x,
                                   int y) {
        std::optional<Ref> first;
        for (const Ref& window : children(app)) {
            if (!contains(window, x, y)) continue;
            if (shapedLike(window, top)) return window;
            if (!first) first = window;
        }
        return first;
    }

    // Without a process to go by (the window names none, or the application
    // reaches the bus through a sandbox's proxy): the one window with the top
    // window's rectangle. Two alike (full-screen windows) tell nothing.
    std::optional<Ref> onlyWindowShapedLike(const std::vector<Ref>& apps,
                                            const WindowStack::TopWindow& top) {
        if (top.frame.width <= 0 || top.frame.height <= 0) return std::nullopt;  // bare desktop
        std::optional<Ref> found;
        for (const Ref& app : apps) {
            for (const Ref& window : children(app)) {
                if (!shapedLike(window, top)) continue;
                if (found) return std::nullopt;
                found = window;
            }
        }
        return found;
    }

    // The first window at the point in the registry's order, for when the
    // stacking is unknown.
    std::optional<Ref> firstWindowAt(const std::vector<Ref>& apps, int x, int y) {
        for (const Ref& app : apps) {
            for (const Ref& window : children(app)) {
                if (contains(window, x, y)) return window;
            }
        }
        return std::nullopt;
    }

    std::optional<Element> query(int x, int y) {
        const Ref desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
        const std::optional<Ref> window = visibleWindow(children(desktop), x, y);
        if (!window) return std::nullopt;
        const Ref found = descend(*window, x, y);
        Element element;
        if (GVariant* reply = call(found, kAccessible, "GetRole", nullptr, "(u)")) {
            guint32 role = 0;
            g_variant_get(reply, "(u)", &role);
            g_variant_unref(reply);
            std::string name = ruleRole(static_cast<int>(role));
            if (!name.empty()) element.role = std::move(name);
        }
        return element;
    }

    // The deepest accessible at the point below `node`.
    Ref descend(Ref node, int x, int y) {
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            std::optional<Ref> child = childAt(node, x, y);
            if (!child || *child == node) break;
            node = std::move(*child);
        }
        return node;
    }
};

AtspiElementLookup::AtspiElementLookup(std::function<Origin()> origin,
                                       std::shared_ptr<WindowStack> stack,
                                       std::chrono::milliseconds wait)
    : worker_(std::make_shared<Worker>()), origin_(std::move(origin)), wait_(wait) {
    worker_->stack = std::move(stack);
    worker_->thread = std::thread([w = worker_.get()] { w->run(); });
}

AtspiElementLookup::~AtspiElementLookup() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
    }
    worker_->cv.notify_all();
    // A query stuck in a hung application ends with the call limit.
    worker_->thread.join();
}

std::optional<ElementLookup::Element> AtspiElementLookup::elementAt(float x, float y) {
    const Origin origin = origin_ ? origin_() : Origin{};
    Worker& w = *worker_;
    std::unique_lock lock(w.mutex);
    // The last query is still stuck: do not wait for that application again.
    if (w.busy) return std::nullopt;
    w.busy = true;
    w.request = std::pair<int, int>(origin.x + static_cast<int>(x), origin.y + static_cast<int>(y));
    const uint64_t id = ++w.requestId;
    w.cv.notify_all();
    if (!w.cv.wait_for(lock, wait_, [&] { return w.answeredId == id; })) return std::nullopt;
    return w.answer;
}

std::string AtspiElementLookup::ruleRole(int atspiRole) {
    switch (atspiRole) {
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_TERMINAL:
            return "AXTextField";
        case ATSPI_ROLE_COMBO_BOX:
            return "AXComboBox";
        case ATSPI_ROLE_LINK:
            return "AXLink";
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return "AXButton";
        case ATSPI_ROLE_PUSH_BUTTON_MENU:
            return "AXMenuButton";
        default:
            return {};
    }
}
