/*
 * Test double that darkens nothing: each override appends a word to one locked list, and calls()
 * and count() work from copies of it.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "services/ScreenBlanker.h"

// Monitors the test counts: blank() darkens `screens` of them; records calls.
class FakeScreenBlanker : public ScreenBlanker {
public:
    explicit FakeScreenBlanker(int screens) : screens_(screens) {}
    int blank() override {
        record("blank");
        return screens_;
    }
    void restore() override { record("restore"); }
    // Logged as "recover", so count("recoverAfterCrash") gives 0.
    void recoverAfterCrash() override { record("recover"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) const {
        int n = 0;
        // calls() takes the lock itself; holding mutex_ here too would deadlock, as std::mutex is
        // not recursive.
        for (const auto& c : calls()) n += c == call;
        return n;
    }

private:
    void record(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    int screens_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};
