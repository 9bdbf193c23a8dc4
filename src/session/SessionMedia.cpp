// The media start and stop of a session, and the video and audio messages.
#include "session/SessionMedia.h"

#include <utility>

#include "base/Log.h"
#include "input/PointerState.h"
#include "media/AudioMessages.h"
#include "media/PictureFit.h"
#include "media/SilenceGate.h"
#include "media/VideoMessages.h"
#include "server/ClientSession.h"
#include "services/SystemAudioMute.h"
#include "session/CursorShapeUpdates.h"
#include "session/MediaState.h"

using VQP::ByeReason;
using VQP::MsgType;

namespace {

// The screen of a server that has none (no X display): listing fails, so a
// capture start fails with this text and the display count is 1.
class UnavailableDisplaySource : public DisplaySource {
public:
    Expected<std::vector<Display>> listDisplays() override { return Failure{kError}; }
    Expected<void> startStream(const Display&, const StreamConfig&, FrameCallback,
                               StoppedCallback) override {
        return Failure{kError};
    }
    void stopStream() override {}
    Expected<void> updateFps(int64_t) override { return Failure{kError}; }

private:
    static constexpr const char* kError = "no display available";
};

// Posts `work` with the session to its queue. The strong reference travels with
// the work, so a session is never released on a capture, encoder or pool thread.
template <class Work>
void onSessionQueue(std::shared_ptr<ClientSession> session, Work work) {
    SerialQueue& queue = session->queue();
    queue.post(
        [session = std::move(session), work = std::move(work)]() mutable { work(*session); });
}

// What a Linux user checks when the screen cannot be captured.
constexpr const char* kCaptureHint =
    "hint: check that DISPLAY names a running X server this user may open, with the MIT-SHM (XShm) "
    "extension";

// The capture start, as a task on the pool: holds the capturer and the session
// weakly; a start that completes after the session's clean-up is stopped again.
void startCapture(ClientSession& session, MediaState& media, TaskPool& tasks) {
    const MediaSettings& settings = session.media();
    auto cancelled = makeCancelFlag();
    media.captureStartTask = cancelled;
    std::weak_ptr<ScreenCapturer> weakCapture = media.capture;
    std::weak_ptr<ClientSession> weakSession = session.weak_from_this();
    const int64_t index = media.selectedDisplayIndex;
    tasks.post([weakCapture, weakSession, cancelled, settings, index] {
        auto capture = weakCapture.lock();
        if (!capture) return;
        if (auto started = capture->start(settings.w, settings.h, settings.fps, index); !started) {
            vqLog("capture fail " + started.error() + " — " + kCaptureHint);
            if (auto self = weakSession.lock()) self->terminate(ByeReason::protocolErr);
            return;
        }
        if (cancelled->load()) capture->stop();
    });
}

// Where positions on the picture land: the shown display, through the same
// fit its picture was drawn with.
InputHandler::DisplayView viewOf(const ScreenCapturer::Shown& shown) {
    const auto& display = shown.display;
    const auto width = static_cast<int32_t>(shown.width);
    const auto height = static_cast<int32_t>(shown.height);
    const PictureArea area = fitPicture(display.width, display.height, width, height);
    InputHandler::DisplayView view;
    view.display = {double(display.width), double(display.height), double(display.x),
                    double(display.y)};
    if (width > 0 && height > 0) {
        view.left = double(area.x) / width;
        view.top = double(area.y) / height;
        view.width = double(area.width) / width;
        view.height = double(area.height) / height;
    }
    return view;
}

}  // namespace

void MediaState::stopAll(TaskPool* tasks) {
    stopped = true;
    if (captureStartTask) captureStartTask->store(true);
    encoderSlot->set(nullptr);
    if (auto stopping = std::move(encoder)) stopping->stop();
    if (auto stopping = std::move(testSource)) {
        if (auto timer = stopping->timer()) timer->cancel();
    }
    if (auto stopping = std::move(capture)) {
        // Stopping waits for the sources: on a task thread when there is one,
        // else in the capturer's destructor as the last reference goes.
        if (tasks) tasks->post([stopping = std::move(stopping)] { stopping->stop(); });
    }
    if (auto* speakers = std::exchange(mutedSpeakers, nullptr)) speakers->restore();
}

MediaState::~MediaState() {
    stopAll(nullptr);
}

namespace SessionMedia {

std::shared_ptr<const MediaEnvironment> complete(MediaEnvironment env) {
    if (!env.tasks) env.tasks = std::make_shared<TaskPool>(2);
    if (!env.speakerMute) env.speakerMute = &SystemAudioMute::shared();
    return std::make_shared<const MediaEnvironment>(std::move(env));
}

void install(SessionHooks& hooks, HandlerTable& handlers, MediaEnvironment env) {
    auto shared = complete(std::move(env));
    hooks.startMedia = [shared](ClientSession& session) { startMedia(session, shared); };
    hooks.sendDisplayInfo = [shared](ClientSession& session) { sendDisplayInfo(session, shared); };
    hooks.requestKeyframe = [](ClientSession& session) { handleReqKeyframe(session); };
    hooks.cleanupSteps.push_back([](ClientSession& session) { stopTimers(session); });
    hooks.cleanupSteps.push_back([shared](ClientSession& session) { stopMedia(session, *shared); });
    handlers.set(MsgType::reqKeyframe,
                 [](ClientSession& session, VQP::Bytes) { handleReqKeyframe(session); });
    handlers.set(MsgType::quality, [shared](ClientSession& session, VQP::Bytes payload) {
        handleQuality(session, payload, *shared);
    });
    handlers.set(MsgType::displaySelect, [shared](ClientSession& session, VQP::Bytes payload) {
        handleDisplaySelect(session, payload, shared);
    });
}

void startMedia(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env) {
    auto& media = session.local<MediaState>();
    // A repeated AUTH never runs a second pipeline beside the first.
    if (media.started) return;
    media.started = true;

    const MediaSettings& settings = session.media();
    auto encoder =
        std::make_shared<H264Encoder>(settings.w, settings.h, settings.fps, settings.bitrate);
    media.encoder = encoder;  // kept, even unstarted, until the clean-up drops it
    std::weak_ptr<ClientSession> weak = session.weak_from_this();
    encoder->setOnEncoded([weak](EncodedFrame frame) {
        auto self = weak.lock();
        if (!self) return;  // session gone: the frame is dropped
        onSessionQueue(std::move(self), [frame = std::move(frame)](ClientSession& s) mutable {
            sendVideo(s, std::move(frame));
        });
    });
    if (auto started = encoder->start(); !started) {
        vqLog("encoder start fail " + started.error());
        session.terminate(ByeReason::protocolErr);
        return;
    }
    media.encoderSlot->set(encoder);
    auto onFrame = [slot = media.encoderSlot](VideoFramePtr frame) {
        slot->encode(std::move(frame));
    };

    if (settings.testPattern) {
        media.testSource =
            std::make_shared<TestPatternSource>(settings.w, settings.h, settings.fps);
        media.testSource->setOnSample(onFrame);
        media.testSource->start();
    } else {
        std::shared_ptr<DisplaySource> display =
            env->displaySource ? env->displaySource() : nullptr;
        if (!display) display = std::make_shared<UnavailableDisplaySource>();
        std::shared_ptr<AudioSource> audio = env->audioSource ? env->audioSource() : nullptr;
        // A restarted sound server forgot the speaker routing: do it again
        // (only while some session still holds it).
        if (audio) audio->setOnServerReturn([mute = env->speakerMute] { mute->reapply(); });
        media.capture = std::make_shared<ScreenCapturer>(std::move(display), std::move(audio));
        media.capture->onSample = onFrame;
        // After a switch the encoder's kept picture is the old display's.
        media.capture->onNewStream = [slot = media.encoderSlot] { slot->startNewPicture(); };
        // On the capture's audio queue, one buffer at a time.
        media.capture->onAudioSample =
            [weak, gate = std::make_shared<SilenceGate>()](AudioBufferPtr buffer) {
                if (!gate->pass(*buffer)) return;
                auto self = weak.lock();
                if (!self) return;
                onSessionQueue(std::move(self), [buffer = std::move(buffer)](ClientSession& s) {
                    sendAudio(s, *buffer);
                });
            };
        std::weak_ptr<const MediaEnvironment> weakEnv = env;
        media.capture->onStreamStopped = [weak, weakEnv](const std::string&) {
            auto self = weak.lock();
            if (!self) return;
            onSessionQueue(std::move(self), [weakEnv](ClientSession& s) {
                if (auto env = weakEnv.lock()) fallBackToPrimary(s, env);
            });
        };
        // Pointer positions are on the picture the client sees.
        session.local<InputHandler::PointerState>().shownView =
            [shown = media.capture->shownReader()]() -> std::optional<InputHandler::DisplayView> {
            auto now = shown();
            if (!now) return std::nullopt;
            return viewOf(*now);
        };
        startCapture(session, media, *env->tasks);
        // The computer's own speakers stay silent while its sound is streamed.
        env->speakerMute->mute();
        media.mutedSpeakers = env->speakerMute;
    }

    session.startIdleTimer();
    CursorShapeUpdates::start(session, env->cursor);
}

void stopTimers(ClientSession& session) {
    CursorShapeUpdates::stop(session);
    auto& media = session.local<MediaState>();
    if (media.captureStartTask) {
        media.captureStartTask->store(true);
        media.captureStartTask.reset();
    }
}

void stopMedia(ClientSession& session, const MediaEnvironment& env) {
    // The clean-up does not wait for the capture's sources.
    session.local<MediaState>().stopAll(env.tasks.get());
}

void sendVideo(ClientSession& session, EncodedFrame frame) {
    if (session.local<MediaState>().stopped) return;  // scheduled before the clean-up
    if (frame.avcC) {
        if (auto config = VideoMessages::configPayload(*frame.avcC))
            session.send(MsgType::videoCfg, *config);
        else
            vqLog("videoCfg skipped: avcC " + std::to_string(frame.avcC->size()) + "B > " +
                  std::to_string(VideoMessages::kMaxRecordSize) + "B");
    }
    const uint16_t flags = frame.keyframe ? VideoMessages::kKeyframeFlag : 0;
    session.sendFrame(MsgType::video, VideoMessages::takeVideoFrame(std::move(frame)), flags);
}

void sendAudio(ClientSession& session, const AudioBuffer& buffer) {
    auto& media = session.local<MediaState>();
    if (media.stopped) return;
    for (const auto& message : AudioMessages::build(buffer, media.lastAudioSig))
        session.send(message.type, message.payload);
}

}  // namespace SessionMedia
