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
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = 1920;  // 5 ms: no old audio waits in big fragments
    int err = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "probe", PA_STREAM_RECORD, device.c_str(), "probe",
                                 &sampleSpec, nullptr, &attr, &err);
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

// Frequency of a clean sine from its rising zero crossings, counted over the
// 10 ms blocks that hold sound only: a player starved on a busy machine leaves
// silent stretches that say nothing about the pitch.
inline double pitch(const std::vector<float>& samples, double rate = 48000) {
    constexpr size_t kBlock = 480;
    size_t active = 0;
    int crossings = 0;
    for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
        float p = 0;
        for (size_t i = start; i < start + kBlock; ++i) p = std::max(p, std::fabs(samples[i]));
        if (p < 0.1f) continue;
        active += kBlock;
        for (size_t i = std::max<size_t>(start, 1); i < start + kBlock; ++i) {
            if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
        }
    }
    return active == 0 ? 0 : crossings * rate / double(active);
}

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Keeps every buffer an AudioSource delivers, with thread-safe access.
class Collector {
public:
    static constexpr float kLoud = 0.1f;

    static std::vector<float> leftOf(const AudioBuffer& b) {
        std::vector<float> out;
        if (b.buffers.empty()) return out;
        const auto& bytes = b.buffers[0].bytes;
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            float v;
            std::memcpy(&v, bytes.data() + i, 4);
            out.push_back(v);
        }
        return out;
    }

    void add(AudioBufferPtr b) {
        std::lock_guard g(m_);
        buffers_.push_back(std::move(b));
    }
    std::vector<AudioBufferPtr> all() const {
        std::lock_guard g(m_);
        return buffers_;
    }
    // Channel 0 of the buffers stamped in [from, to) (CLOCK_MONOTONIC ns),
    // once `to` has passed; with `loudOnly`, of those holding sound only (a
    // busy machine may hand over a silent buffer while a stream moves).
    std::vector<float> left(int64_t from, int64_t to, bool loudOnly = false) const {
        int64_t wait = to - nowNanos();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        std::vector<float> out;
        for (const auto& b : all()) {
            if (b->ptsValue < from || b->ptsValue >= to) continue;
            std::vector<float> samples = leftOf(*b);
            if (loudOnly && peak(samples) < kLoud) continue;
            out.insert(out.end(), samples.begin(), samples.end());
        }
        return out;
    }

    // The time stamp of the first buffer with sound stamped at or after `from`,
    // waiting for it up to `timeoutMs`; -1 if none came.
    int64_t firstLoud(int64_t from, int timeoutMs) const {
        int64_t deadline = nowNanos() + int64_t{timeoutMs} * 1000000;
        do {
            for (const auto& b : all()) {
                if (b->ptsValue >= from && peak(leftOf(*b)) >= kLoud) return b->ptsValue;
            }
            sleepMs(10);
        } while (nowNanos() < deadline);
        return -1;
    }

    // Channel 0 of the buffers with sound stamped at or after `from`, once
    // they hold `count` samples; what there is when `timeoutMs` has passed.
    // A busy machine delivers them late, never fewer.
    std::vector<float> loudFrom(int64_t from, size_t count, int timeoutMs) const {
        int64_t deadline = nowNanos() + int64_t{timeoutMs} * 1000000;
        for (;;) {
            std::vector<float> out;
            for (const auto& b : all()) {
                if (b->ptsValue < from) continue;
                std::vector<float> samples = leftOf(*b);
                if (peak(samples) >= kLoud) out.insert(out.end(), samples.begin(), samples.end());
            }
            if (out.size() >= count || nowNanos() >= deadline) return out;
            sleepMs(20);
        }
    }

private:
    mutable std::mutex m_;
    std::vector<AudioBufferPtr> buffers_;
};

}  // namespace probe
