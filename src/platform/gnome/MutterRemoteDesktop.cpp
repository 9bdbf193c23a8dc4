/*
 * Sends input and exchanges clipboard content through a remote-desktop session of the compositor,
 * with one screen-cast stream per monitor for absolute pointer positions. A session starts on
 * demand, or from the worker once the old one is closed or the monitors change. sessionMutex_
 * guards the session and is held across blocking bus calls; stateMutex_ guards the monitors, the
 * offer, the owner and the transfer count for short moments. Where both are needed, sessionMutex_
 * comes first. The signal handlers on the bus thread take no sessionMutex_ and post slow work to
 * the worker.
 */
#include "platform/gnome/MutterRemoteDesktop.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Log.h"
#include "dispatch/SerialQueue.h"
#include "platform/gnome/MutterDisplayConfig.h"

namespace gnome {

namespace {

constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kScreenCast[] = "org.gnome.Mutter.ScreenCast";
constexpr char kScreenCastPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char kDisplayConfig[] = "org.gnome.Mutter.DisplayConfig";
constexpr char kDisplayConfigPath[] = "/org/gnome/Mutter/DisplayConfig";

// An answer to one transfer may not hold the next one up for longer.
constexpr auto kTransferLimit = std::chrono::seconds(5);

// Closes its descriptor on leaving scope, which covers the many early returns of read(). It must
// not be copied: both copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The reply's file descriptor (SelectionRead, SelectionWrite), ours to close.
Expected<int> takeFd(MutterBus::Reply& reply) {
    gint32 handle = -1;
    // The reply body holds only an index into the descriptor list that came with it.
    // g_unix_fd_list_get duplicates the entry, so the caller owns the result apart from the list.
    g_variant_get(reply.value.get(), "(h)", &handle);
    GError* error = nullptr;
    const int fd = reply.fds ? g_unix_fd_list_get(reply.fds, handle, &error) : -1;
    if (fd < 0) {
        // error is still null when the reply brought no list at all, hence the second text.
        std::string why = error ? error->message : "no file descriptor in the reply";
        if (error) g_error_free(error);
        return Failure{why};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The descriptor is non-blocking by now, so writeAll() and read() can wait in poll() with a
    // deadline instead of hanging on a stalled peer.
    return fd;
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll() takes a negative timeout as no limit: 30 ms past the deadline
    // gives 0, not -30. Fractions are cut, so 2.7 ms left gives 2.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

bool writeAll(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    // A write may take only part of the data: if 65536 of 100000 bytes go out, the next write
    // starts at offset 65536. Empty data succeeds without a write.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A full pipe or an interrupted write goes on to poll(), which waits only for the time
        // left; any other error ends the transfer.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, msUntil(deadline)) <= 0) return false;
    }
    return true;
}

std::vector<std::string> stringList(GVariant* options, const char* key) {
    std::vector<std::string> out;
    // Asked for without a type, since the value may come in either of two shapes. A missing key
    // and a value of some other type both give an empty list. The lookup returns a reference of
    // our own, which each path below has to drop.
    GVariant* list = g_variant_lookup_value(options, key, nullptr);
    if (!list) return out;
    // The compositor wraps the list in a tuple.
    if (g_variant_is_of_type(list, G_VARIANT_TYPE("(as)"))) {
        // The child holds its own reference, so the tuple can go before the child takes its place.
        GVariant* inner = g_variant_get_child_value(list, 0);
        g_variant_unref(list);
        list = inner;
    }
    if (!g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
        g_variant_unref(list);
        return out;
    }
    GVariantIter iter;
    // The items are borrowed from list, so they are copied into out before list is released.
    const gchar* item = nullptr;
    g_variant_iter_init(&iter, list);
    while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
    g_variant_unref(list);
    return out;
}

GVariant* mimeTypesOptions(const ClipboardOffer& content) {
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    // Only the type names are announced; the bytes follow on request through serveTransfer().
    for (const auto& [type, data] : content) g_variant_builder_add(&types, "s", type.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
    // g_variant_new takes over the contents of the builder, so it needs no clearing here.
    return g_variant_new("(a{sv})", &options);
}

}  // namespace

MutterRemoteDesktop::MutterRemoteDesktop(std::shared_ptr<MutterBus> bus)
    : bus_(std::move(bus)), worker_(SerialQueue::withOwnThread("gnome.remote-desktop")) {
    // Reading the layout and starting a session both block on the bus, so the handler only posts
    // and the worker does the work.
    monitorsSubscription_ =
        bus_->subscribe({}, kDisplayConfig, "MonitorsChanged", kDisplayConfigPath,
                        [this](GVariant*) { worker_->post([this] { onMonitorsChanged(); }); });
}

MutterRemoteDesktop::~MutterRemoteDesktop() {
    bus_->unsubscribe(monitorsSubscription_);
    {
        std::lock_guard lock(sessionMutex_);
        // Makes startLocked() refuse from now on, so a job still in the queue cannot open a
        // session after this one is stopped.
        stopping_ = true;
        stopLocked();
    }
    // Done outside the lock: running jobs may need sessionMutex_, and waiting for them while
    // holding it would never end.
    worker_.reset();  // lets running work finish; nothing new arrives
}

// monitors_ is replaced only after a complete reading with at least one monitor; each failure
// leaves the former list in place.
Expected<std::vector<MutterRemoteDesktop::Monitor>> MutterRemoteDesktop::refreshMonitors() {
    auto state =
        bus_->call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", nullptr);
    if (!state) return Failure{state.error()};
    auto displays = parseCurrentState(state->value.get());
    if (!displays) return Failure{displays.error()};
    if (displays->empty()) return Failure{"GetCurrentState: no monitor"};
    std::vector<Monitor> monitors;
    for (const auto& d : *displays) monitors.push_back({d.name, d.width, d.height, d.x, d.y});
    std::lock_guard lock(stateMutex_);
    monitors_ = monitors;
    return monitors;
}

std::optional<MutterRemoteDesktop::Monitor> MutterRemoteDesktop::primary() const {
    std::lock_guard lock(stateMutex_);
    if (monitors_.empty()) return std::nullopt;
    // parseCurrentState() puts the primary first and refreshMonitors() keeps that order, so the
    // front is the primary, or the compositor's first monitor if none is marked.
    return monitors_.front();
}

Expected<void> MutterRemoteDesktop::ensureStarted() {
    std::lock_guard lock(sessionMutex_);
    if (live_) return {};
    return startLocked();
}

// Needs sessionMutex_ held. The steps build on each other: the remote-desktop session gives the id
// that ties the screen cast to it, the cast gives the streams, and Start follows once they are
// recorded. live_ is set last, so a start that fails on the way is never taken for a usable
// session.
Expected<void> MutterRemoteDesktop::startLocked() {
    if (stopping_) return Failure{"remote desktop: stopping"};
    stopLocked();
    auto monitors = refreshMonitors();
    if (!monitors) return Failure{"remote desktop: " + monitors.error()};
    auto created = bus_->call(kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession",
                              nullptr, "(o)");
    if (!created) return Failure{"remote desktop: " + created.error()};
    const gchar* path = nullptr;
    g_variant_get(created->value.get(), "(&o)", &path);
    // path points into the reply, so the session keeps a string copy. The pointer is used again
    // for the screen cast's reply below.
    session_.path = path;
    // Subscribed before Start, so no signal of this session is missed.
    session_.subscriptions = {
        bus_->subscribe({}, kSessionInterface, "Closed", session_.path,
                        [this, p = session_.path](GVariant*) { onClosed(p); }),
        bus_->subscribe({}, kSessionInterface, "SelectionOwnerChanged", session_.path,
                        [this](GVariant* params) { onOwnerChanged(params); }),
        bus_->subscribe({}, kSessionInterface, "SelectionTransfer", session_.path,
                        [this](GVariant* params) {
                            const gchar* type = nullptr;
                            guint32 serial = 0;
                            g_variant_get(params, "(&su)", &type, &serial);
                            // type points into params, so the job takes a copy. Serving can last
                            // seconds and would hold up the other signals on the bus thread.
                            worker_->post([this, t = std::string(type), serial] {
                                serveTransfer(t, serial);
                            });
                        }),
    };
    // A failure that ends the start from here on goes through this, so the subscriptions are
    // removed and the half-made session is told to stop.
    auto fail = [&](const std::string& why) -> Expected<void> {
        stopLocked();
        return Failure{"remote desktop: " + why};
    };
    auto id = bus_->property(kRemoteDesktop, session_.path, kSessionInterface, "SessionId");
    if (!id) return fail(id.error());
    GVariantBuilder castOptions;
    g_variant_builder_init(&castOptions, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&castOptions, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(g_variant_get_string(id->get(), nullptr)));
    auto cast = bus_->call(kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
                           g_variant_new("(a{sv})", &castOptions), "(o)");
    if (!cast) return fail(cast.error());
    g_variant_get(cast->value.get(), "(&o)", &path);
    session_.castPath = path;
    std::vector<std::string> streamPaths;
    // One stream per monitor, in the same order, so index i means the same monitor in monitors,
    // streamPaths and session_.monitors.
    for (const auto& monitor : *monitors) {
        auto stream = recordMonitor(monitor.connector);
        if (!stream) return fail(stream.error());
        streamPaths.push_back(*stream);
    }
    if (auto started =
            bus_->call(kRemoteDesktop, session_.path, kSessionInterface, "Start", nullptr);
        !started)
        return fail(started.error());
    for (size_t i = 0; i < monitors->size(); ++i) {
        const auto& m = (*monitors)[i];
        const auto [width, height] = streamSize(streamPaths[i], m);
        session_.monitors.push_back({m.connector,
                                     {double(m.width), double(m.height), double(m.x), double(m.y)},
                                     streamPaths[i],
                                     width,
                                     height});
    }
    // The compositor makes the session's devices on their first use, and
    // clients learn of them only later: the first key press or click would
    // be lost, and a seat without a keyboard gives no client keyboard focus,
    // so no application could take the clipboard.
    // A key without a symbol (KEY_UNKNOWN) and a motion by nothing make the
    // keyboard and pointer now.
    for (bool pressed : {true, false}) {
        // Pressed, then released, so the key does not stay down.
        if (auto key = bus_->call(kRemoteDesktop, session_.path, kSessionInterface,
                                  "NotifyKeyboardKeycode", g_variant_new("(ub)", 240u, pressed));
            !key)
            return fail(key.error());
    }
    if (auto moved = bus_->call(kRemoteDesktop, session_.path, kSessionInterface,
                                "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
        !moved)
        return fail(moved.error());
    // Without initial types: the offer, if any, follows as a SetSelection.
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    if (auto enabled = bus_->call(kRemoteDesktop, session_.path, kSessionInterface,
                                  "EnableClipboard", g_variant_new("(a{sv})", &none));
        !enabled)
        vqLog("remote desktop: clipboard unavailable (" + enabled.error() + ")");
    // The offer is kept outside session_ and so survives a restart; it is announced again here.
    // offer() relies on this when it finds no live session.
    std::shared_ptr<const ClipboardOffer> kept = currentOffer();
    if (kept) setSelectionLocked(*kept);
    live_ = true;
    std::string recorded;
    for (const auto& m : *monitors)
        recorded += (recorded.empty() ? "" : ", ") + m.connector + " (" + std::to_string(m.width) +
                    "x" + std::to_string(m.height) + ")";
    vqLog("remote desktop: session started on " + recorded);
    return {};
}

// A stream of one monitor, for its pointer coordinates only (cursor hidden).
Expected<std::string> MutterRemoteDesktop::recordMonitor(const std::string& connector) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    auto stream =
        bus_->call(kScreenCast, session_.castPath, "org.gnome.Mutter.ScreenCast.Session",
                   "RecordMonitor", g_variant_new("(sa{sv})", connector.c_str(), &options), "(o)");
    if (!stream) return Failure{"RecordMonitor " + connector + ": " + stream.error()};
    const gchar* path = nullptr;
    g_variant_get(stream->value.get(), "(&o)", &path);
    return std::string(path);
}

// The extent of the stream's coordinates (its "size" parameter, in the
// compositor's coordinate space); the monitor's layout size when unsaid.
std::pair<int, int> MutterRemoteDesktop::streamSize(const std::string& streamPath,
                                                    const Monitor& monitor) {
    auto parameters =
        bus_->property(kScreenCast, streamPath, "org.gnome.Mutter.ScreenCast.Stream", "Parameters");
    gint32 width = 0, height = 0;
    // An unreadable property, a missing size and one not above zero all fall back to the layout: a
    // stream that says 0 x 0 on a 1920x1080 monitor counts as 1920x1080.
    if (parameters && g_variant_lookup(parameters->get(), "size", "(ii)", &width, &height) &&
        width > 0 && height > 0)
        return {width, height};
    return {monitor.width, monitor.height};
}

void MutterRemoteDesktop::stopLocked() {
    live_ = false;
    // Unsubscribed before Stop, so that ending the session ourselves is not taken for the
    // compositor closing it, which would start another.
    for (unsigned id : session_.subscriptions) bus_->unsubscribe(id);
    // A session the compositor closed already answers with an error: nothing to tell.
    if (!session_.path.empty())
        (void)bus_->call(kRemoteDesktop, session_.path, kSessionInterface, "Stop", nullptr);
    // An empty path now means that there is no session, which onMonitorsChanged() and
    // serveTransfer() test for. offer_ is left alone, for the next start to announce.
    session_ = {};
    std::lock_guard lock(stateMutex_);
    sessionOwns_ = false;
}

// Bus thread: the session is gone; the next use, or the worker now, makes another.
void MutterRemoteDesktop::onClosed(const std::string& path) {
    vqLog("remote desktop: the compositor closed the session \u2014 starting a new one");
    // Set at once, so an input call that gets sessionMutex_ before the worker starts the new
    // session itself.
    live_ = false;
    // Posted because a start blocks on the bus and needs sessionMutex_, which another thread may
    // hold while it waits for a reply. The job carries the closed session's path to see whether
    // that session is still the current one.
    worker_->post([this, path] {
        std::lock_guard lock(sessionMutex_);
        if (session_.path != path || live_) return;  // already replaced
        if (auto started = startLocked(); !started) vqLog(started.error());
    });
}

// Worker thread: a session records the monitors as they were when it
// started; another set or layout needs streams of the new one.
void MutterRemoteDesktop::onMonitorsChanged() {
    std::vector<Monitor> before;
    {
        std::lock_guard lock(stateMutex_);
        // Copied first, because refreshMonitors() overwrites monitors_.
        before = monitors_;
    }
    auto now = refreshMonitors();
    if (!now) {
        vqLog("remote desktop: " + now.error());
        return;
    }
    // Equal lists keep the session, so a signal without a change in layout does not interrupt
    // input. A scale going from 1 to 2 does count in the logical layout mode, as 3840x2160 becomes
    // 1920x1080.
    if (before == *now) return;
    std::lock_guard lock(sessionMutex_);
    if (session_.path.empty()) return;  // none yet: the first use starts on the new one
    vqLog("remote desktop: the monitors changed \u2014 new session");
    if (auto started = startLocked(); !started) vqLog(started.error());
}

// The common path of the input methods. It starts a session if none is live and makes the call
// with sessionMutex_ held, so the session cannot be replaced in between. A failed event is
// reported to the caller, not sent again.
Expected<void> MutterRemoteDesktop::notify(const char* method, GVariant* params) {
    std::lock_guard lock(sessionMutex_);
    if (!live_) {
        if (auto started = startLocked(); !started) {
            // params comes in floating and otherwise goes to the bus call. Nothing takes it on
            // this path, so sinking and then dropping the reference frees it.
            if (params) g_variant_unref(g_variant_ref_sink(params));
            return started;
        }
    }
    auto done = bus_->call(kRemoteDesktop, session_.path, kSessionInterface, method, params);
    // Either the request or the whole session may be at fault, and reading SessionId tells which:
    // while it still answers, the session stays in use.
    if (!done) {
        // A compositor that went away closed the session without a word: the
        // next use makes a new one.
        if (!bus_->property(kRemoteDesktop, session_.path, kSessionInterface, "SessionId"))
            live_ = false;
        return Failure{"remote desktop: " + done.error()};
    }
    return {};
}

Expected<void> MutterRemoteDesktop::pointerMotionAbsolute(double x, double y) {
    std::string stream;
    StreamPoint point;
    {
        std::lock_guard lock(sessionMutex_);
        if (!live_) {
            if (auto started = startLocked(); !started) return started;
        }
        auto at = streamPointAt(session_.monitors, x, y);
        if (!at) return Failure{"remote desktop: no monitor to point at"};
        point = *at;
        // Copied out because notify() locks sessionMutex_ itself, so the lock has to end with this
        // block.
        stream = session_.monitors[point.monitor].streamPath;
    }
    return notify("NotifyPointerMotionAbsolute",
                  g_variant_new("(sdd)", stream.c_str(), point.x, point.y));
}

Expected<void> MutterRemoteDesktop::pointerButton(int button, bool pressed) {
    return notify("NotifyPointerButton", g_variant_new("(ib)", button, pressed));
}

Expected<void> MutterRemoteDesktop::pointerAxisDiscrete(unsigned axis, int steps) {
    return notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

Expected<void> MutterRemoteDesktop::pointerAxis(double dx, double dy, bool finish) {
    // Flags: 1 finish (the gesture ends), 2 the source is a wheel.
    return notify("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, finish ? 1u : 0u));
}

Expected<void> MutterRemoteDesktop::keyboardKeycode(unsigned evdevCode, bool pressed) {
    return notify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevCode, pressed));
}

Expected<void> MutterRemoteDesktop::keyboardKeysym(uint32_t keysym, bool pressed) {
    return notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

// Needs sessionMutex_ held and a session path, but not live_, since startLocked() calls this
// before setting it. If the compositor refuses, the recorded owner and types stay as they were.
void MutterRemoteDesktop::setSelectionLocked(const ClipboardOffer& content) {
    auto set = bus_->call(kRemoteDesktop, session_.path, kSessionInterface, "SetSelection",
                          mimeTypesOptions(content));
    if (!set) {
        vqLog("remote desktop: clipboard not taken (" + set.error() + ")");
        return;
    }
    // The owner-changed signal follows; reads right after the offer find it already.
    std::lock_guard lock(stateMutex_);
    sessionOwns_ = true;
    ownerTypes_.clear();
    for (const auto& [type, data] : content) ownerTypes_.push_back(type);
}

uint64_t MutterRemoteDesktop::offer(std::shared_ptr<const ClipboardOffer> content) {
    // Held for the whole method, so SetSelection calls go out in the order of their generations.
    // stateMutex_ is released again before startLocked(), which takes it to read the offer.
    std::lock_guard lock(sessionMutex_);
    uint64_t generation = 0;
    {
        std::lock_guard state(stateMutex_);
        offer_ = content;
        generation = ++offerGeneration_;
    }
    if (!live_) {
        // A new session offers it as it starts.
        if (auto started = startLocked(); !started) vqLog(started.error());
    } else if (content) {
        setSelectionLocked(*content);
    }
    return generation;
}

bool MutterRemoteDesktop::offerIf(uint64_t generation,
                                  std::shared_ptr<const ClipboardOffer> content) {
    std::lock_guard lock(sessionMutex_);
    {
        std::lock_guard state(stateMutex_);
        // Any offer made since then wins: if offer() returned 4 and a later one made it 5, a call
        // with 4 changes nothing and returns false.
        if (offerGeneration_ != generation) return false;
        offer_ = content;
        ++offerGeneration_;
    }
    // Unlike offer(), this does not start a session; without a live one the content waits for the
    // next start.
    if (live_ && content) setSelectionLocked(*content);
    return true;
}

std::shared_ptr<const ClipboardOffer> MutterRemoteDesktop::currentOffer() const {
    std::lock_guard lock(stateMutex_);
    // The shared pointer keeps the content alive for the caller, even if another offer replaces it
    // meanwhile.
    return offer_;
}

bool MutterRemoteDesktop::sessionOwnsSelection() const {
    std::lock_guard lock(stateMutex_);
    return sessionOwns_;
}

std::vector<std::string> MutterRemoteDesktop::ownerTypes() const {
    std::lock_guard lock(stateMutex_);
    return ownerTypes_;
}

void MutterRemoteDesktop::onOwnerChanged(GVariant* params) {
    VariantPtr options = adoptVariant(g_variant_get_child_value(params, 0));
    // Stays false when the signal has no such entry, so the selection then counts as someone
    // else's.
    gboolean ours = FALSE;
    g_variant_lookup(options.get(), "session-is-owner", "b", &ours);
    auto types = stringList(options.get(), "mime-types");
    std::lock_guard lock(stateMutex_);
    sessionOwns_ = ours;
    // For our own selection the types come from offer_, otherwise from the signal. The signal's
    // list is also used when the session owns the selection but no offer is kept.
    ownerTypes_ = ours && offer_ ? std::vector<std::string>{} : std::move(types);
    if (ours && offer_)
        for (const auto& [type, data] : *offer_) ownerTypes_.push_back(type);
}

// Worker thread: the compositor asks for the offer's bytes of one type.
void MutterRemoteDesktop::serveTransfer(const std::string& mimeType, uint32_t serial) {
    // Stays null when there is no offer or it lacks the type. The request is then still answered,
    // by SelectionWriteDone with false.
    std::shared_ptr<const std::string> data;
    if (auto content = currentOffer()) {
        if (auto it = content->find(mimeType); it != content->end()) data = it->second;
    }
    std::string path;
    {
        // Only the path is read under the lock. The write may take up to 5 seconds on a slow
        // reader, and input must not wait for that.
        std::lock_guard lock(sessionMutex_);
        path = session_.path;
    }
    if (path.empty()) return;
    bool ok = false;
    if (data) {
        auto reply = bus_->call(kRemoteDesktop, path, kSessionInterface, "SelectionWrite",
                                g_variant_new("(u)", serial), "(h)");
        if (!reply) {
            vqLog("remote desktop: " + reply.error());
        } else if (auto fd = takeFd(*reply); !fd) {
            vqLog("remote desktop: SelectionWrite: " + fd.error());
        } else {
            // The descriptor is closed at the end of this block, before SelectionWriteDone, so the
            // data has already ended when success is reported.
            Fd owned{*fd};
            ok = writeAll(owned.fd, *data, std::chrono::steady_clock::now() + kTransferLimit);
            if (!ok) vqLog("remote desktop: clipboard transfer of " + mimeType + " not finished");
        }
    }
    (void)bus_->call(kRemoteDesktop, path, kSessionInterface, "SelectionWriteDone",
                     g_variant_new("(ub)", serial, ok));
    {
        std::lock_guard lock(stateMutex_);
        // Failed transfers count too: the number tells how many requests were dealt with, not how
        // many succeeded.
        ++transfers_;
    }
    transferred_.notify_all();
}

uint64_t MutterRemoteDesktop::transfers() const {
    std::lock_guard lock(stateMutex_);
    return transfers_;
}

bool MutterRemoteDesktop::waitTransfers(uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(stateMutex_);
    // The count is checked before waiting as well, so a transfer that ended before this call is
    // not missed. With seen at 3 it returns true once the count is 4, and false if the deadline
    // passes first.
    return transferred_.wait_until(lock, deadline, [&] { return transfers_ > seen; });
}

Expected<std::optional<std::string>> MutterRemoteDesktop::read(
    const std::string& mimeType, std::chrono::steady_clock::time_point deadline, size_t limit) {
    {
        std::lock_guard lock(stateMutex_);
        // Our own selection is answered from memory, without a trip through the compositor and
        // serveTransfer(). An empty optional means that the type is not offered, which differs
        // from an empty string as content.
        if (sessionOwns_ && offer_) {
            auto it = offer_->find(mimeType);
            if (it == offer_->end()) return std::optional<std::string>();
            return std::optional<std::string>(*it->second);
        }
    }
    std::string path;
    {
        std::lock_guard lock(sessionMutex_);
        if (!live_) {
            if (auto started = startLocked(); !started) return Failure{started.error()};
        }
        // Copied so that the lock is free while the data is read, which can last until the
        // deadline.
        path = session_.path;
    }
    auto reply =
        bus_->call(kRemoteDesktop, path, kSessionInterface, "SelectionRead",
                   g_variant_new("(s)", mimeType.c_str()), "(h)", std::max(1, msUntil(deadline)));
    if (!reply) return std::optional<std::string>();  // nothing of that type offered
    auto fd = takeFd(*reply);
    if (!fd) return Failure{"remote desktop: SelectionRead: " + fd.error()};
    Fd owned{*fd};
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(owned.fd, buffer, sizeof buffer);
        // End of file is the only way to succeed; content cut short by the deadline, the limit or
        // an error is dropped.
        if (n == 0) return std::optional<std::string>(std::move(data));
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            // Tested after the append, so exactly limit bytes still pass, and at most one buffer
            // more than that is held before the read fails.
            if (data.size() > limit) return Failure{"clipboard content over the size limit"};
            continue;
        }
        if (errno != EAGAIN && errno != EINTR)
            return Failure{std::string("clipboard read: ") + std::strerror(errno)};
        // Waits only once the pipe has run dry, so bytes already there are read even at the
        // deadline. The writer closing its end also wakes poll(), and the next read returns 0.
        pollfd p{owned.fd, POLLIN, 0};
        if (::poll(&p, 1, msUntil(deadline)) <= 0) return Failure{kReadTimedOut};
    }
}

}  // namespace gnome
