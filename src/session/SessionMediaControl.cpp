// What a client changes while it streams: keyframes, quality tiers, the
// captured display, and the display information sent back.
#include "base/Log.h"
#include "media/DisplayMessages.h"
#include "media/QualityTiers.h"
#include "server/ClientSession.h"
#include "session/MediaState.h"
#include "session/SessionMedia.h"

using VQP::MsgType;

namespace {

using DisplaySourceFactory = std::function<std::shared_ptr<DisplaySource>()>;

int64_t countDisplays(const DisplaySourceFactory& factory) {
    std::shared_ptr<DisplaySource> source = factory ? factory() : nullptr;
    return source ? ScreenCapturer::displayCount(*source) : 1;
}

// Runs `work` on the session's queue if the session still exists. Called from
// pool tasks: the strong reference goes with the work, so the session is never
// released on a pool thread.
template <class Work>
void backToSession(const std::weak_ptr<ClientSession>& weak, Work work) {
    auto session = weak.lock();
    if (!session) return;
    SerialQueue& queue = session->queue();
    queue.post(
        [session = std::move(session), work = std::move(work)]() mutable { work(*session); });
}

// After a display switch (or a capturer that is gone), on the session queue.
void displaySwitched(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env,
                     int64_t actual, bool asked = true) {
    auto& media = session.local<MediaState>();
    media.selectedDisplayIndex = actual;
    // The new stream's first frame is the client's VIDEO_CFG and keyframe
    // (ScreenCapturer::onNewStream): a request now could re-encode the old
    // display's picture before it comes.
    SessionMedia::sendDisplayInfo(session, env);
    if (asked) vqLog("displaySelect → " + std::to_string(actual));
}

}  // namespace

namespace SessionMedia {

void sendDisplayInfo(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env,
                     std::optional<int64_t> index) {
    const int64_t reported = index ? *index : session.local<MediaState>().selectedDisplayIndex;
    std::weak_ptr<ClientSession> weak = session.weak_from_this();
    env->tasks->post([weak, reported, factory = env->displaySource] {
        const int64_t count = countDisplays(factory);
        backToSession(weak, [count, reported](ClientSession& s) {
            if (s.local<MediaState>().stopped) return;
            s.send(MsgType::displayInfo, DisplayMessages::infoPayload(count, reported));
        });
    });
}

void handleReqKeyframe(ClientSession& session) {
    auto& media = session.local<MediaState>();
    if (media.encoder) media.encoder->requestKeyframe();
}

void handleQuality(ClientSession& session, VQP::ByteView payload, const MediaEnvironment& env) {
    auto tier = Quality::tierByte(payload);
    if (!tier) return;
    const QualityTier* row = Quality::tier(*tier);
    if (!row) {
        vqLog("quality: invalid tier " + std::to_string(*tier));
        return;
    }
    // Written before the change is applied, so it precedes the encoder's line.
    vqLog(Quality::queuedLine(*tier, *row));
    auto& media = session.local<MediaState>();
    media.qualityChain->enqueue(*env.tasks,
                                [encoder = media.encoder, capture = media.capture, row = *row] {
                                    if (encoder) encoder->updateQuality(row.fps, row.bitrate);
                                    if (capture) capture->updateFps(row.fps);
                                });
}

void fallBackToPrimary(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env) {
    auto& media = session.local<MediaState>();
    if (media.stopped || !media.capture) return;
    const auto now = std::chrono::steady_clock::now();
    if (media.lastFallback != std::chrono::steady_clock::time_point{} &&
        now - media.lastFallback < kFallbackPause) {
        vqLog("capture stopped again within " + std::to_string(kFallbackPause.count()) +
              " s \u2014 not restarted until the client asks (DISPLAY_SELECT)");
        return;
    }
    media.lastFallback = now;
    std::weak_ptr<ScreenCapturer> weakCapture = media.capture;
    std::weak_ptr<ClientSession> weakSession = session.weak_from_this();
    std::weak_ptr<const MediaEnvironment> weakEnv = env;
    env->tasks->post([weakCapture, weakSession, weakEnv] {
        auto capture = weakCapture.lock();
        if (!capture) return;
        auto restarted = capture->fallBack();
        if (!restarted) {
            vqLog("capture restart on the primary display failed: " + restarted.error());
            return;
        }
        vqLog("capture shows the primary display instead");
        backToSession(weakSession, [weakEnv, actual = *restarted](ClientSession& s) {
            if (auto env = weakEnv.lock()) displaySwitched(s, env, actual, false);
        });
    });
}

void handleDisplaySelect(ClientSession& session, VQP::ByteView payload,
                         const std::shared_ptr<const MediaEnvironment>& env) {
    auto requested = DisplayMessages::selectIndex(payload);
    if (!requested) return;
    const int64_t index = *requested;
    auto& media = session.local<MediaState>();
    if (!media.capture) {
        // Nothing to switch (test pattern): report the request as it stands.
        media.selectedDisplayIndex = index;
        sendDisplayInfo(session, env, index);
        return;
    }
    std::weak_ptr<ScreenCapturer> weakCapture = media.capture;
    std::weak_ptr<ClientSession> weakSession = session.weak_from_this();
    // The environment outlives every session (their hooks hold it); the task
    // must not be the one to release it, on a pool thread.
    std::weak_ptr<const MediaEnvironment> weakEnv = env;
    env->tasks->post([weakCapture, weakSession, weakEnv, index] {
        int64_t actual = index;
        if (auto capture = weakCapture.lock()) {
            auto switched = capture->switchDisplay(index);
            if (!switched) {
                vqLog("displaySelect failed " + switched.error());
                backToSession(weakSession, [weakEnv](ClientSession& s) {
                    if (auto env = weakEnv.lock()) sendDisplayInfo(s, env);
                });
                return;
            }
            actual = *switched;
        }
        backToSession(weakSession, [weakEnv, actual](ClientSession& s) {
            if (auto env = weakEnv.lock()) displaySwitched(s, env, actual);
        });
    });
}

}  // namespace SessionMedia
