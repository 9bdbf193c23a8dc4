#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AudioProbe.h"
#include "fakes/PulseDaemon.h"

// One private daemon per test, tones played with paplay, and short views of the
// daemon's state through pactl.
class PulseTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        pulse.exportServer();
    }

    void TearDown() override {
        for (pid_t pid : players_) PulseDaemon::kill(pid);
    }

    // A stereo sine file of `seconds` at `hz`, half scale.
    std::string tone(int hz, int seconds) {
        std::string path = pulse.dir() + "/tone" + std::to_string(hz) + ".wav";
        std::string out;
        int status =
            pulse.sh("sox -n -r 48000 -c 2 -b 16 '" + path + "' synth " + std::to_string(seconds) +
                         " sine " + std::to_string(hz) + " vol 0.5",
                     &out);
        EXPECT_EQ(status, 0) << out;
        return path;
    }

    // Plays `wav` (on `device`, else the default) and waits until its stream
    // exists; `latencyMs` 0 leaves the latency to paplay (two seconds).
    pid_t play(const std::string& wav, const std::string& device = "", int latencyMs = 50) {
        size_t before = sinkInputs().size();
        std::string cmd = "paplay ";
        if (latencyMs > 0) cmd += "--latency-msec=" + std::to_string(latencyMs) + " ";
        if (!device.empty()) cmd += "--device=" + device + " ";
        pid_t pid = pulse.spawn(cmd + "'" + wav + "'");
        players_.push_back(pid);
        for (int i = 0; i < 100 && sinkInputs().size() <= before; ++i) probe::sleepMs(20);
        EXPECT_GT(sinkInputs().size(), before) << "paplay did not start";
        restartSink(device.empty() ? defaultSink() : device);
        return pid;
    }

    // A null sink that was idle rendered two seconds of silence ahead and serves
    // newcomers only after them (a real device would rewind). Restarting it
    // starts it over at the latency its current clients ask for.
    void restartSink(const std::string& sink) {
        EXPECT_EQ(
            pulse.sh("pactl suspend-sink " + sink + " 1 && pactl suspend-sink " + sink + " 0"), 0);
    }

    void stopPlayer(pid_t pid) {
        PulseDaemon::kill(pid);
        std::erase(players_, pid);
    }

    std::string pactl(const std::string& args) {
        std::string out;
        pulse.sh("pactl " + args, &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    std::string defaultSink() { return pactl("get-default-sink"); }

    // Sink name for each sink index.
    std::map<std::string, std::string> sinkNames() {
        std::map<std::string, std::string> names;
        std::istringstream lines(pactl("list short sinks"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string index, name;
            if (f >> index >> name) names[index] = name;
        }
        return names;
    }

    // The sink name each playing stream is on, in index order.
    std::vector<std::string> sinkInputs() {
        auto names = sinkNames();
        std::vector<std::string> sinks;
        std::istringstream lines(pactl("list short sink-inputs"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string index, sink;
            if (f >> index >> sink) sinks.push_back(names.count(sink) ? names[sink] : sink);
        }
        return sinks;
    }

    bool hasSink(const std::string& name) {
        for (const auto& [index, sink] : sinkNames()) {
            if (sink == name) return true;
        }
        return false;
    }

    std::vector<float> listen(const std::string& device, int ms) {
        std::string error;
        auto samples = probe::record(pulse.server(), device, ms, error);
        EXPECT_EQ(error, "");
        return samples;
    }

    // The capture hears a `hz` tone within a second of `since`, and then for
    // at least half of the next half second (no gap while streams move).
    void expectCaptureHears(const probe::Collector& got, int64_t since, int hz) {
        int64_t at = got.firstLoud(since, 1500);
        ASSERT_GE(at, 0) << "no sound after " << hz << " Hz was expected";
        EXPECT_LT(at - since, 1'000'000'000);
        auto loud = got.loudFrom(at, 12000, 5000);
        EXPECT_GE(loud.size(), 12000u);
        EXPECT_NEAR(probe::pitch(loud), hz, hz * 0.03);
    }

    PulseDaemon pulse;

private:
    std::vector<pid_t> players_;
};

// Pitch within 3 % of `hz` and clearly audible.
#define EXPECT_TONE(samples, hz)                        \
    do {                                                \
        auto&& s_ = (samples);                          \
        EXPECT_GT(s_.size(), 4800u);                    \
        EXPECT_GT(probe::peak(s_), 0.2f);               \
        EXPECT_NEAR(probe::pitch(s_), (hz), (hz)*0.03); \
    } while (0)

#define EXPECT_SILENT(samples)             \
    do {                                   \
        auto&& s_ = (samples);             \
        EXPECT_GT(s_.size(), 4800u);       \
        EXPECT_LT(probe::peak(s_), 1e-4f); \
    } while (0)
