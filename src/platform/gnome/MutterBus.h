#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Expected.h"

namespace gnome {

// A GVariant that is released with its holder.
using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;
inline VariantPtr adoptVariant(GVariant* v) {
    return VariantPtr(v, &g_variant_unref);
}

// The GNOME compositor's services on the session bus, through a connection of
// our own with its own thread and GMainContext, where signal handlers run.
// The compositor ties remote-desktop and screen-cast sessions to the bus
// client that made them and closes them when it goes, so whatever this
// process leaves open ends with its connection, even after a crash.
//
// Calls block the calling thread for at most their timeout and may come from
// any thread; never call one from a session strand or the main loop. Never
// release the last reference on the bus thread (handlers hold weak ones).
class MutterBus : public std::enable_shared_from_this<MutterBus> {
public:
    static constexpr int kCallTimeoutMs = 5000;

    // Opens the connection and starts its thread.
    static Expected<std::shared_ptr<MutterBus>> open();
    ~MutterBus();
    MutterBus(const MutterBus&) = delete;
    MutterBus& operator=(const MutterBus&) = delete;

    // Whether the session bus has a name owner for `name` (start-up detection).
    static bool nameHasOwner(const std::string& name);

    struct Reply {
        VariantPtr value{nullptr, &g_variant_unref};
        // File descriptors the reply carries (SelectionRead, SelectionWrite).
        GUnixFDList* fds = nullptr;
        ~Reply();
        Reply() = default;
        Reply(Reply&& other) noexcept;
        Reply& operator=(Reply&&) = delete;
    };
    // A method call; `params` is consumed when floating. The failure is the
    // line "<method>: <D-Bus error>".
    Expected<Reply> call(const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& method, GVariant* params,
                         const char* replyType = nullptr, int timeoutMs = kCallTimeoutMs);

    // Reads one property.
    Expected<VariantPtr> property(const std::string& destination, const std::string& path,
                                  const std::string& interface, const std::string& name);

    // Signal handlers run on the bus thread with the signal's parameters.
    using SignalHandler = std::function<void(GVariant* params)>;
    // Empty sender, path or member: any. Returns the id for unsubscribe.
    unsigned subscribe(const std::string& sender, const std::string& interface,
                       const std::string& member, const std::string& path, SignalHandler handler);
    // When it returns, the handler no longer runs and is released.
    void unsubscribe(unsigned id);

    // Runs `work` on the bus thread.
    void post(std::function<void()> work);
    bool onBusThread() const;

    // Told once, on the bus thread, when the session bus goes away.
    void setOnClosed(std::function<void()> onClosed);

    GDBusConnection* connection() const { return connection_; }

private:
    MutterBus() = default;
    // Opens connection_ on the bus thread; the reason when it cannot.
    std::string connect();

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
    std::function<void()> onClosed_;
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;  // guarded by postedMutex_
    void runPosted();
};

}  // namespace gnome
