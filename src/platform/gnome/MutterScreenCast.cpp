/*
 * Records one monitor through the compositor's screen-cast D-Bus service and turns its PipeWire
 * pictures into frames for a callback. start() fills in the members and lets open() create the
 * session, name the monitor, start it, wait for the PipeWire node and connect to it. Pictures then
 * reach onPicture() on the PipeWire thread, while end() reports a stream that stopped by itself.
 * mutex_ guards the flags that silence both once a stop or an end has happened, and videoMutex_
 * guards the stream pointer. The destructor undoes whatever open() managed to make, so it serves
 * failed starts too.
 */
#include "platform/gnome/MutterScreenCast.h"

#include <future>

#include "base/Log.h"
#include "media/MediaTime.h"
#include "media/StreamLimits.h"

namespace gnome {

namespace {

constexpr const char* kService = "org.gnome.Mutter.ScreenCast";
constexpr const char* kPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
// Frames a slow consumer may hold (as the X11 source).
constexpr size_t kPoolDepth = 5;
// The pointer is not drawn into the picture, as on X11: the client draws its own.
constexpr uint32_t kCursorHidden = 0;

// Folds the variants with alpha into those without: rgba becomes rgbx, and whatever is not red
// first is read as bgrx.
common::PixelOrder converterOrder(pipewire::PixelOrder order) {
    bool redFirst = order == pipewire::PixelOrder::rgbx || order == pipewire::PixelOrder::rgba;
    return redFirst ? common::PixelOrder::rgbx : common::PixelOrder::bgrx;
}

// Expects a reply of type (o). The & in the format borrows the string from the reply, so the path
// is copied into the returned string while the reply still lives.
std::string objectPath(const MutterBus::Reply& reply) {
    const char* path = nullptr;
    g_variant_get(reply.value.get(), "(&o)", &path);
    return path;
}

}  // namespace

Expected<std::unique_ptr<MutterScreenCast>> MutterScreenCast::start(
    std::shared_ptr<MutterBus> bus, const std::string& connector,
    const DisplaySource::StreamConfig& config, DisplaySource::FrameCallback onFrame,
    DisplaySource::StoppedCallback onStopped) {
    if (auto fits = checkStreamConfig(config, kMaxFps); !fits) return Failure{fits.error()};
    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<MutterScreenCast> cast(new MutterScreenCast());
    cast->bus_ = std::move(bus);
    cast->connector_ = connector;
    cast->onFrame_ = std::move(onFrame);
    cast->onStopped_ = std::move(onStopped);
    cast->pool_ =
        std::make_unique<FramePool>(int32_t(config.width), int32_t(config.height), kPoolDepth);
    // A failed start tells no callback: the destructor stops what was made.
    if (auto opened = cast->open(connector, config); !opened) {
        {
            // end() checks this flag under the same lock, so a Closed signal that arrives from
            // here on is not reported as a stop.
            std::lock_guard lock(cast->mutex_);
            cast->stopping_ = true;
        }
        return Failure{opened.error()};
    }
    return cast;
}

// Blocks on each call in turn. Every result that needs undoing goes into a member as soon as it
// exists, because an early return leaves the clean-up to the destructor.
Expected<void> MutterScreenCast::open(const std::string& connector,
                                      const DisplaySource::StreamConfig& config) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    auto session = bus_->call(kService, kPath, kService, "CreateSession",
                              g_variant_new("(a{sv})", &none), "(o)");
    if (!session) return Failure{"screen cast: " + session.error()};
    sessionPath_ = objectPath(*session);
    // The handler holds a bare this, so the subscription must be gone before the members are.
    closedSubscription_ =
        bus_->subscribe(kService, kSessionInterface, "Closed", sessionPath_,
                        [this](GVariant*) { end("the compositor closed the session"); });

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorHidden));
    auto stream = bus_->call(kService, sessionPath_, kSessionInterface, "RecordMonitor",
                             g_variant_new("(sa{sv})", connector.c_str(), &options), "(o)");
    if (!stream) return Failure{"screen cast of " + connector + ": " + stream.error()};

    // Shared with the signal handler, which stays subscribed after open() returns. The once_flag
    // is needed because a second set_value() on a promise throws.
    auto node = std::make_shared<std::promise<uint32_t>>();
    auto told = std::make_shared<std::once_flag>();
    // Subscribed before Start, since the signal may be sent before that call returns and would
    // otherwise be missed.
    addedSubscription_ = bus_->subscribe(kService, kStreamInterface, "PipeWireStreamAdded",
                                         objectPath(*stream), [node, told](GVariant* params) {
                                             uint32_t id = 0;
                                             g_variant_get(params, "(u)", &id);
                                             std::call_once(*told, [&] { node->set_value(id); });
                                         });
    auto started = bus_->call(kService, sessionPath_, kSessionInterface, "Start", nullptr);
    if (!started) return Failure{"screen cast of " + connector + ": " + started.error()};
    // A signal that came during Start has already filled the promise, and the wait then ends at
    // once.
    auto nodeId = node->get_future();
    if (nodeId.wait_for(std::chrono::milliseconds(kStreamWaitMs)) != std::future_status::ready)
        return Failure{"screen cast of " + connector + ": no PipeWire stream within " +
                       std::to_string(kStreamWaitMs / 1000) + " s"};

    // Both callbacks may run before video_ is set: they use only members that start() filled
    // before calling open().
    auto video = pipewire::PipeWireVideoStream::open(
        nodeId.get(), int(config.fps),
        [this](const pipewire::VideoPicture& picture) { onPicture(picture); },
        [this](const std::string& why) { end(why); });
    if (!video) return Failure{"screen cast of " + connector + ": " + video.error()};
    std::lock_guard lock(videoMutex_);
    video_ = *std::move(video);
    return {};
}

MutterScreenCast::~MutterScreenCast() {
    {
        // Set first, so that the tear-down below is not reported as an end and late pictures are
        // dropped.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Moved out under the lock but destroyed after it is released, so no lock is held during the
    // join. The PipeWire thread takes mutex_ for each picture, and joining it with that lock held
    // could deadlock.
    std::unique_ptr<pipewire::PipeWireVideoStream> video;
    {
        std::lock_guard lock(videoMutex_);
        video = std::move(video_);
    }
    video.reset();  // joins the PipeWire thread: no picture arrives after this
    // Empty when CreateSession failed, so there is no session to stop.
    if (!sessionPath_.empty()) {
        // Fails when the compositor closed the session already: nothing left to stop.
        [[maybe_unused]] auto stopped =
            bus_->call(kService, sessionPath_, kSessionInterface, "Stop", nullptr);
    }
    // Each waits for a handler running on the bus thread.
    bus_->unsubscribe(addedSubscription_);
    bus_->unsubscribe(closedSubscription_);
    if (skipped_ > 0)
        vqLog("screen cast of " + connector_ + ": " + std::to_string(skipped_.load()) +
              " pictures found no free frame buffer");
}

bool MutterScreenCast::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void MutterScreenCast::setFps(int fps) {
    std::lock_guard lock(videoMutex_);
    if (video_) video_->setMaxFps(fps);
}

// Runs on the bus thread for a closed session or from the stream's own callback, and the first
// caller wins. The lock is released before the callback, which may therefore call ended().
void MutterScreenCast::end(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || ended_) return;
        ended_ = true;
    }
    // The capturer logs the one line ("capture stopped error=...").
    onStopped_("screen cast of " + connector_ + ": " + why);
}

void MutterScreenCast::onPicture(const pipewire::VideoPicture& picture) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || ended_) return;
    }
    // The compositor stamps its pictures on the monotonic clock when it made
    // them, so the latency a client measures includes the way here; a stamp
    // from elsewhere (not within the last second) gives way to now.
    const int64_t now = MediaTime::monotonicMicros();
    const int64_t made = picture.producedMicros;
    // With now at 5,000,000, a stamp of 4,990,000 is kept, while 3,900,000 (too old) and 5,000,100
    // (in the future) both become 5,000,000.
    const int64_t pts = made > now - 1'000'000 && made <= now ? made : now;
    // Null while consumers hold all the buffers. The picture is then dropped and counted, so the
    // PipeWire thread does not wait for a slow consumer.
    auto buffer = pool_->acquire();
    if (!buffer) {
        ++skipped_;
        return;
    }
    converter_.convert(picture.pixels, picture.stride, picture.width, picture.height, *buffer,
                       converterOrder(picture.order));
    onFrame_(makeFrame(std::move(buffer), pts, 1000000));
}

}  // namespace gnome
