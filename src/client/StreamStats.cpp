/*
 * Adds up video and audio events in two sets of counters and formats them as text. onVideo() and
 * onAudio() add to window_ and total_ alike. secondLine() prints the window and then empties it,
 * while summary() reads the totals and changes nothing, so it can be called at any moment.
 */
#include "client/StreamStats.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace VQClient {

namespace {

std::string latencyText(uint64_t samples, int64_t sum, int64_t max) {
    if (samples == 0) return "n/a";
    char text[64];
    // The cast comes first so that a negative sum is not converted to a huge unsigned number by
    // the division. Microseconds become milliseconds: sum 30000 over 2 samples with max 20000
    // gives "15.0/20.0".
    std::snprintf(text, sizeof text, "%.1f/%.1f", static_cast<double>(sum) / samples / 1000.0,
                  static_cast<double>(max) / 1000.0);
    return text;
}

}  // namespace

void StreamStats::addLatency(Counters& c, int64_t micros) {
    ++c.latencySamples;
    c.latencySum += micros;
    c.latencyMax = std::max(c.latencyMax, micros);
}

void StreamStats::onVideo(size_t nalBytes, bool keyframe, uint64_t ptsMicros,
                          std::optional<int64_t> latencyMicros) {
    for (Counters* c : {&window_, &total_}) {
        ++c->frames;
        if (keyframe) ++c->keyframes;
        c->bytes += nalBytes;
        c->lastPts = ptsMicros;
        // A frame without a latency leaves latencySamples alone, so the average covers only frames
        // that had one.
        if (latencyMicros) addLatency(*c, *latencyMicros);
    }
}

void StreamStats::onAudio(size_t sampleFrames) {
    for (Counters* c : {&window_, &total_}) {
        ++c->audioBuffers;
        c->audioFrames += sampleFrames;
    }
}

std::string StreamStats::secondLine(int second, double windowSeconds) {
    const Counters& w = window_;
    // A zero or negative length counts as one second, so the rates never divide by zero; 251500
    // bytes in 1 s print as kbps=2012.
    const double seconds = windowSeconds > 0 ? windowSeconds : 1.0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "stats t=%d frames=%" PRIu64 " keyframes=%" PRIu64
                  " kbps=%.0f pts=%s "
                  "audio_bufs=%.0f latency_ms=%s",
                  second, w.frames, w.keyframes, w.bytes * 8.0 / 1000.0 / seconds,
                  w.lastPts ? std::to_string(*w.lastPts).c_str() : "none", w.audioBuffers / seconds,
                  latencyText(w.latencySamples, w.latencySum, w.latencyMax).c_str());
    // Must follow the formatting, since w refers to window_. lastPts is cleared too, so a window
    // without video prints pts=none.
    window_ = Counters{};
    return line;
}

std::string StreamStats::summary(double seconds) const {
    const Counters& t = total_;
    const double s = seconds > 0 ? seconds : 1.0;
    char line[384];
    std::snprintf(line, sizeof line,
                  "summary seconds=%.2f frames=%" PRIu64 " keyframes=%" PRIu64 " configs=%" PRIu64
                  " fps=%.1f kbps=%.0f video_bytes=%" PRIu64 " skipped=%" PRIu64
                  " audio_bufs=%" PRIu64 " audio_frames=%" PRIu64 " latency_ms=%s",
                  seconds, t.frames, t.keyframes, t.configs, t.frames / s,
                  t.bytes * 8.0 / 1000.0 / s, t.bytes, t.skipped, t.audioBuffers, t.audioFrames,
                  latencyText(t.latencySamples, t.latencySum, t.latencyMax).c_str());
    return line;
}

}  // namespace VQClient
