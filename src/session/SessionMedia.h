#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "media/AudioBuffer.h"
#include "media/H264Encoder.h"
#include "protocol/Protocol.h"
#include "server/SessionHooks.h"
#include "session/MediaEnvironment.h"

class ClientSession;

// The media of an authenticated session: encoder, frame source (test pattern
// or screen capture), speaker mute, cursor-shape reports, the video and audio
// messages, keyframe requests, quality tiers, display selection and display
// information, and their clean-up. State lives in session.local<MediaState>();
// everything named here runs on the session queue.
namespace SessionMedia {

// Plugs the media into every session: hooks.startMedia,
// hooks.sendDisplayInfo and hooks.requestKeyframe, handlers for REQ_KEYFRAME,
// QUALITY and DISPLAY_SELECT,
// and two clean-up steps appended in order (stopTimers, then stopMedia; a
// caller that needs other steps between them adds the pieces itself). Empty
// `env.tasks` and `env.speakerMute` are filled in.
void install(SessionHooks& hooks, HandlerTable& handlers, MediaEnvironment env);

// The environment as install completes it.
std::shared_ptr<const MediaEnvironment> complete(MediaEnvironment env);

// After AUTH_OK: encoder, frame source, speaker mute (screen mode), idle timer,
// cursor-shape reports. A second call on a session whose media already run
// does nothing.
void startMedia(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env);

// Clean-up, first part: cursor-shape timer and the pending capture start.
void stopTimers(ClientSession& session);
// Clean-up, second part: encoder, test pattern, capture (stopped from a task),
// and the speakers if this session muted them.
void stopMedia(ClientSession& session, const MediaEnvironment& env);

// VIDEO_CFG (when the frame carries a record) then VIDEO.
void sendVideo(ClientSession& session, EncodedFrame frame);
// AUDIO_CFG when the format changed, then AUDIO.
void sendAudio(ClientSession& session, const AudioBuffer& buffer);

// Counts the displays in a task and sends DISPLAY_INFO from the session queue,
// reporting `index`, or the selected display when none is given.
void sendDisplayInfo(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env,
                     std::optional<int64_t> index = std::nullopt);

// After the capture's stream stopped on its own (its display unplugged): the
// primary display again, then DISPLAY_INFO for what is shown. At most once
// in kFallbackPause, so a stream that keeps failing is not restarted in a loop.
void fallBackToPrimary(ClientSession& session, const std::shared_ptr<const MediaEnvironment>& env);
constexpr std::chrono::seconds kFallbackPause{2};

// Message handlers (authenticated sessions only).
void handleReqKeyframe(ClientSession& session);
void handleQuality(ClientSession& session, VQP::ByteView payload, const MediaEnvironment& env);
void handleDisplaySelect(ClientSession& session, VQP::ByteView payload,
                         const std::shared_ptr<const MediaEnvironment>& env);

}  // namespace SessionMedia
