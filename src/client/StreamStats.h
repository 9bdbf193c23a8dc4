#pragma once

// Counters for a recorded stream: a window reset every second for the per-second line, and
// totals for the summary.

#include <cstdint>
#include <optional>
#include <string>

namespace VQClient {

class StreamStats {
public:
    void onVideo(size_t nalBytes, bool keyframe, uint64_t ptsMicros,
                 std::optional<int64_t> latencyMicros);
    void onVideoConfig() { ++total_.configs; }
    void onAudio(size_t sampleFrames);
    void onSkipped() { ++total_.skipped; }

    // "stats t=3 frames=30 keyframes=1 kbps=2012 pts=2966667 audio_bufs=100 latency_ms=n/a"
    // (latency as "latency_ms=avg/max" when the pts is a monotonic clock); resets the window.
    std::string secondLine(int second, double windowSeconds = 1.0);
    // "summary seconds=5.00 frames=150 keyframes=3 fps=30.0 kbps=2000 ..."
    std::string summary(double seconds) const;

    uint64_t frames() const { return total_.frames; }
    uint64_t keyframes() const { return total_.keyframes; }
    uint64_t configs() const { return total_.configs; }
    uint64_t audioBuffers() const { return total_.audioBuffers; }

private:
    struct Counters {
        uint64_t frames = 0;
        uint64_t keyframes = 0;
        uint64_t bytes = 0;
        uint64_t configs = 0;
        uint64_t audioBuffers = 0;
        uint64_t audioFrames = 0;
        uint64_t skipped = 0;
        uint64_t latencySamples = 0;
        int64_t latencySum = 0;
        int64_t latencyMax = 0;
        std::optional<uint64_t> lastPts;
    };
    static void addLatency(Counters& c, int64_t micros);
    Counters window_;
    Counters total_;
};

}  // namespace VQClient
