/*
 * Collects posted input events in memory so that a test can drain them in batches through take().
 */
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "input/EventPoster.h"

// Records every posted event, in order. Thread-safe.
class RecordingPoster : public InputHandler::EventPoster {
public:
    void post(const InputHandler::InputEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<InputHandler::InputEvent> take() {
        std::lock_guard lock(mutex_);
        // Empties the list under the same lock, so no event is returned twice or lost between
        // calls.
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<InputHandler::InputEvent> events_;
};
