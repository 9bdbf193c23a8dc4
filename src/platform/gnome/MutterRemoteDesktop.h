#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Expected.h"
#include "platform/gnome/MonitorStreams.h"
#include "platform/gnome/MutterBus.h"

class SerialQueue;

namespace gnome {

// What the session offers on the clipboard: the bytes of each MIME type.
using ClipboardOffer = std::map<std::string, std::shared_ptr<const std::string>>;

// The process's one remote-desktop session with the compositor: input goes
// through it, and it is the process's hand on the clipboard. Absolute motion
// is given in coordinates of a screen-cast stream of the session, so a linked
// session records every monitor (cursor hidden), and a point goes on the
// stream of the monitor that holds it; nobody consumes their PipeWire nodes,
// and the compositor paints into a stream only while a consumer takes buffers.
//
// The session starts on the first use (never from a session strand or the
// main loop: the calls block up to MutterBus::kCallTimeoutMs) and is made
// again, with one line, when the compositor closes it or the monitors or
// their layout change. The clipboard offer outlives sessions: a new session
// offers it again. Every SelectionTransfer is answered from the offer of the
// moment on a thread of this class.
class MutterRemoteDesktop {
public:
    explicit MutterRemoteDesktop(std::shared_ptr<MutterBus> bus);
    ~MutterRemoteDesktop();
    MutterRemoteDesktop(const MutterRemoteDesktop&) = delete;
    MutterRemoteDesktop& operator=(const MutterRemoteDesktop&) = delete;

    struct Monitor {
        std::string connector;
        int width = 0;
        int height = 0;
        int x = 0;  // top-left corner in the layout
        int y = 0;
        bool operator==(const Monitor&) const = default;
    };
    // Reads the monitors (connector, rectangle in layout units), primary
    // first, from DisplayConfig (blocks); primary() gives the first of them.
    Expected<std::vector<Monitor>> refreshMonitors();
    // The last primary monitor read; never blocks.
    std::optional<Monitor> primary() const;

    // Starts the session unless one runs. Blocks.
    Expected<void> ensureStarted();
    // Whether a session runs now (the compositor may close it any time).
    bool live() const { return live_; }

    // Input; each starts the session first when needed. Blocks for one round trip.
    // Position in desktop units (the compositor's logical layout), on
    // whichever monitor holds it or the nearest.
    Expected<void> pointerMotionAbsolute(double x, double y);
    // Linux button codes (BTN_LEFT 0x110, ...).
    Expected<void> pointerButton(int button, bool pressed);
    // Axis 0 vertical (positive: down), 1 horizontal (positive: right).
    Expected<void> pointerAxisDiscrete(unsigned axis, int steps);
    // Smooth scrolling in pixels; `finish` ends the gesture.
    Expected<void> pointerAxis(double dx, double dy, bool finish);
    Expected<void> keyboardKeycode(unsigned evdevCode, bool pressed);
    Expected<void> keyboardKeysym(uint32_t keysym, bool pressed);

    // Clipboard. offer() makes the session the clipboard's owner with
    // `content` (kept for later sessions) and returns its generation;
    // offerIf() does so only while the offer of `generation` is still the
    // current one (a later offer wins). Blocks.
    uint64_t offer(std::shared_ptr<const ClipboardOffer> content);
    bool offerIf(uint64_t generation, std::shared_ptr<const ClipboardOffer> content);
    std::shared_ptr<const ClipboardOffer> currentOffer() const;
    // Whether the session owns the clipboard (its offer is what others paste).
    bool sessionOwnsSelection() const;
    // The MIME types the clipboard's owner offers, as last announced.
    std::vector<std::string> ownerTypes() const;
    // The failure of a read whose owner did not finish before the deadline.
    static constexpr char kReadTimedOut[] = "the clipboard's owner did not finish in time";
    // Reads the clipboard as `mimeType` (from the offer when the session owns
    // it) until `deadline`, at most `limit` bytes. Nothing: not offered.
    // Failure: the owner did not finish in time or the call failed.
    Expected<std::optional<std::string>> read(const std::string& mimeType,
                                              std::chrono::steady_clock::time_point deadline,
                                              size_t limit);
    // How many transfers of offers were answered so far; waitTransfers()
    // waits until more than `seen` were, or `deadline`.
    uint64_t transfers() const;
    bool waitTransfers(uint64_t seen, std::chrono::steady_clock::time_point deadline);

private:
    struct Session {
        std::string path;                     // RemoteDesktop session
        std::string castPath;                 // linked ScreenCast session
        std::vector<MonitorStream> monitors;  // its streams, one a monitor
        std::vector<unsigned> subscriptions;
    };

    Expected<void> startLocked();
    Expected<std::string> recordMonitor(const std::string& connector);
    std::pair<int, int> streamSize(const std::string& streamPath, const Monitor& monitor);
    void stopLocked();
    Expected<void> notify(const char* method, GVariant* params);
    void setSelectionLocked(const ClipboardOffer& content);
    void onClosed(const std::string& path);
    void onMonitorsChanged();
    void onOwnerChanged(GVariant* params);
    void serveTransfer(const std::string& mimeType, uint32_t serial);

    std::shared_ptr<MutterBus> bus_;

    // The session; held across its (blocking) creation.
    mutable std::mutex sessionMutex_;
    Session session_;
    std::atomic<bool> live_{false};
    bool stopping_ = false;  // the destructor runs: no new session

    // Read by the bus thread's handlers too; never held across a call.
    mutable std::mutex stateMutex_;
    std::condition_variable transferred_;
    std::vector<Monitor> monitors_;  // as last read, primary first
    std::shared_ptr<const ClipboardOffer> offer_;
    uint64_t offerGeneration_ = 0;
    uint64_t transfers_ = 0;
    bool sessionOwns_ = false;
    std::vector<std::string> ownerTypes_;

    unsigned monitorsSubscription_ = 0;
    // Re-creation and transfers; declared last so it stops first.
    std::shared_ptr<SerialQueue> worker_;
};

}  // namespace gnome
