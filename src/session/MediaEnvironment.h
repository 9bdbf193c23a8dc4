#pragma once

#include <functional>
#include <memory>

#include "dispatch/TaskPool.h"
#include "media/AudioSource.h"
#include "media/DisplaySource.h"
#include "session/CursorShapeUpdates.h"

class SystemAudioMute;

// The platform services a session's media run on, built once (by main, or by a
// test with fakes) and shared by every session.
struct MediaEnvironment {
    // The screen. Called once per screen-capture session (each capturer gets
    // its own source) and for every display count; may return null when there
    // is no screen (capture start then fails, the count is 1).
    std::function<std::shared_ptr<DisplaySource>()> displaySource;
    // The desktop's sound, once per screen-capture session; null (or an empty
    // function) captures video only.
    std::function<std::shared_ptr<AudioSource>()> audioSource;
    // Capture starts and stops, quality changes, display switches and counts.
    // Must outlive every session; installSessionMedia makes one when empty.
    std::shared_ptr<TaskPool> tasks;
    // The counted speaker mute, held while a session captures the screen.
    // Null: SystemAudioMute::shared().
    SystemAudioMute* speakerMute = nullptr;
    // Element lookup, main display and timing of the cursor-shape reports.
    CursorShapeConfig cursor;
};
