#pragma once

// Listening helpers for the sound tests: record a source of the test daemon,
// collect what an AudioSource delivers, and measure level and pitch.

#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/AudioBuffer.h"

namespace probe {

inline int64_t nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Channel 0 of `ms` milliseconds of 48 kHz stereo float from `device`
// (for example "speakers.monitor"), or an error text in `error`.
inline std::vector<float> record(const std::string& server, const std::string& device, int ms,
                                 std::string& error) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = 1920;  // 5 ms: no old audio waits in big fragments
    int err = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "probe", PA_STREAM_RECORD, device.c_str(), "probe",
                                 &spec, nullptr, &attr, &err);
    if (!s) {
        error = pa_strerror(err);
        return {};
    }
    std::vector<float> interleaved(size_t(48) * ms * 2);
    if (pa_simple_read(s, interleaved.data(), interleaved.size() * sizeof(float), &err) < 0) {
        error = pa_strerror(err);
        interleaved.clear();
    }
    pa_simple_free(s);
    std::vector<float> left;
    for (size_t i = 0; i < interleaved.size(); i += 2) left.push_back(interleaved[i]);
    return left;
}

inline float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float v : samples) p = std::max(p, std::fabs(v));
    return p;
}

// Frequency from the rising zero crossings, for a clean sine.
inline double pitch(const std::vector<float>& samples, double rate = 48000) {
    if (samples.size() < 2) return 0;
    int first = -1, last = -1, crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0) first = int(i);
            last = int(i);
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / double(last - first);
}

// Keeps every buffer an AudioSource delivers, with thread-safe access.
class Collector {
public:
    void add(AudioBufferPtr b) {
        std::lock_guard g(m_);
        buffers_.push_back(std::move(b));
    }
    std::vector<AudioBufferPtr> all() const {
        std::lock_guard g(m_);
        return buffers_;
    }
    // Channel 0 of the buffers stamped in [from, to) (CLOCK_MONOTONIC ns).
    std::vector<float> left(int64_t from, int64_t to) const {
        std::vector<float> out;
        for (const auto& b : all()) {
            if (b->ptsValue < from || b->ptsValue >= to || b->buffers.empty()) continue;
            const auto& bytes = b->buffers[0].bytes;
            for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
                float v;
                std::memcpy(&v, bytes.data() + i, 4);
                out.push_back(v);
            }
        }
        return out;
    }

private:
    mutable std::mutex m_;
    std::vector<AudioBufferPtr> buffers_;
};

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace probe
