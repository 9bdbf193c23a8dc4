#include "platform/atspi/AtspiElementLookup.h"

#include <atspi/atspi.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Log.h"

namespace {

// How deep the descent from a window goes; real widget trees are far shallower.
constexpr int kMaxDepth = 64;
// D-Bus call limit inside libatspi, so a hung application frees the thread
// soon; a busy but live one on a loaded machine still answers within it.
constexpr int kCallTimeoutMs = 250;

}  // namespace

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

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        const bool ready = atspi_init() <= 1;  // 1: already initialised
        if (ready) {
            atspi_set_main_context(context);
            atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
        } else {
            vqLog("cursor shapes: no accessibility bus — every lookup fails");
        }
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
            std::optional<Element> element =
                ready ? query(point.first, point.second) : std::nullopt;
            // Signals and replies that arrived meanwhile; nothing may pile up.
            while (g_main_context_iteration(context, FALSE)) {
            }
            std::lock_guard lock(mutex);
            busy = false;
            answeredId = id;
            answer = std::move(element);
            cv.notify_all();
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static std::optional<Element> query(int x, int y) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return std::nullopt;
        AtspiAccessible* found = nullptr;
        const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint a = 0; a < apps && !found; ++a) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
            if (!app) continue;
            const gint windows = atspi_accessible_get_child_count(app, nullptr);
            for (gint w = 0; w < windows && !found; ++w) {
                AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
                if (!window) continue;
                AtspiComponent* component = atspi_accessible_get_component_iface(window);
                if (component &&
                    atspi_component_contains(component, x, y, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
                    found = descend(g_object_ref(window), x, y);
                }
                if (component) g_object_unref(component);
            }
            // Applications and their windows are not unreferenced: dropping the
            // last reference makes libatspi forget the object, and the next
            // lookup then reads its children as -1 or gets no window at all.
            // They are the same few objects at every lookup.
        }
        g_object_unref(desktop);
        if (!found) return std::nullopt;
        Element element;
        GError* error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(found, &error);
        if (!error) {
            std::string name = ruleRole(role);
            if (!name.empty()) element.role = std::move(name);
        } else {
            g_error_free(error);
        }
        g_object_unref(found);
        return element;
    }

    // The deepest accessible at the point below `node` (which it takes over).
    static AtspiAccessible* descend(AtspiAccessible* node, int x, int y) {
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            AtspiComponent* component = atspi_accessible_get_component_iface(node);
            if (!component) break;
            AtspiAccessible* child = atspi_component_get_accessible_at_point(
                component, x, y, ATSPI_COORD_TYPE_SCREEN, nullptr);
            g_object_unref(component);
            if (!child || child == node) {
                if (child) g_object_unref(child);
                break;
            }
            g_object_unref(node);
            node = child;
        }
        return node;
    }
};

AtspiElementLookup::AtspiElementLookup(std::function<Origin()> origin,
                                       std::chrono::milliseconds wait)
    : worker_(std::make_shared<Worker>()), origin_(std::move(origin)), wait_(wait) {
    worker_->thread = std::thread([w = worker_.get()] { w->run(); });
}

AtspiElementLookup::~AtspiElementLookup() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
    }
    worker_->cv.notify_all();
    // A query stuck in a hung application ends with libatspi's call limit.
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
