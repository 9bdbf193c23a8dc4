/*
 * Checks stream settings and refuses bad ones with the offending value in the message. Size is
 * judged before rate, so a config wrong in both reports only its size.
 */
#include "media/StreamLimits.h"

#include <string>

Expected<void> checkStreamConfig(const DisplaySource::StreamConfig& config, int64_t maxFps) {
    if (config.width < 1 || config.height < 1 || config.width > kMaxStreamSide ||
        config.height > kMaxStreamSide) {
        return Failure{"size out of range: " + std::to_string(config.width) + "x" +
                       std::to_string(config.height)};
    }
    return checkFrameRate(config.fps, maxFps);
}

Expected<void> checkFrameRate(int64_t fps, int64_t maxFps) {
    if (fps < 1 || fps > maxFps) return Failure{"frame rate out of range: " + std::to_string(fps)};
    return {};
}
