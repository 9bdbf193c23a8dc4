/*
 * Keeps one state handler and one receive handler for the code under test, and lets the test
 * trigger them through the session queue. Sends are recorded at once, but their completions are
 * posted, so they arrive only when the queue runs. Posted tasks hold a bare pointer to this
 * object, so it must outlive them.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/SerialQueue.h"
#include "protocol/Protocol.h"
#include "server/Connection.h"

// A connection driven by the test: it records frames, delivers chosen bytes
// and reports states asynchronously on the session queue, as a real one does.
class FakeConnection : public Connection {
public:
    explicit FakeConnection(SerialQueue& queue) : queue_(queue) {}

    void start(StateHandler handler) override {
        handler_ = std::move(handler);
        // Reported inside start itself, unlike the later states, which are posted.
        report(State::preparing, "preparing");
    }
    void receive(size_t maxBytes, ReceiveHandler handler) override {
        lastMax = maxBytes;
        // There is one slot: a second receive before a delivery replaces the first handler, which
        // is then never called.
        pending_ = std::move(handler);
    }
    void send(VQP::Bytes frame, SendCompletion completion) override {
        // The closing flag is set before the posted cancelled state arrives, so a send right after
        // cancel is refused too and leaves no frame in the record.
        if (closing_ || state_ == State::cancelled || state_ == State::failed) {
            queue_.post([completion] {
                if (completion) completion("connection cancelled");
            });
            return;
        }
        sent.push_back(std::move(frame));
        queue_.post([completion] {
            if (completion) completion(std::nullopt);
        });
    }
    void cancel() override {
        ++cancelCalls;
        if (closing_ || state_ == State::cancelled) return;
        closing_ = true;
        queue_.post([this] { report(State::cancelled, "cancelled"); });
    }
    State state() const override { return state_; }
    void setControlBudget(size_t bytes) override { controlBudget = bytes; }
    void setOnOverflow(std::function<void()> handler) override {
        overflowHandler = std::move(handler);
    }

    // ---- Test side (call, then run the queue). ----
    void becomeReady() {
        queue_.post([this] { report(State::ready, "ready"); });
    }
    void fail() {
        queue_.post([this] { report(State::failed, "failed(test)"); });
    }
    // Reports `cancelled` again, as a confused transport might.
    void reportCancelledAgain() {
        queue_.post([this] { report(State::cancelled, "cancelled"); });
    }
    void deliver(VQP::Bytes data, bool complete = false,
                 std::optional<std::string> error = std::nullopt) {
        queue_.post([this, data = std::move(data), complete, error]() mutable {
            // Checked when the task runs, not when deliver is called: a receive made in between
            // still gets the bytes, and without one they are dropped.
            if (!pending_) return;
            ReceiveHandler handler = std::move(pending_);
            // Emptied before the call, because the handler may call receive again; clearing
            // afterwards would wipe that new handler.
            pending_ = nullptr;
            handler(std::move(data), complete, error);
        });
    }
    bool receivePending() const { return static_cast<bool>(pending_); }

    std::vector<VQP::Bytes> sent;
    int cancelCalls = 0;
    size_t controlBudget = 0;  // as the session last set it
    std::function<void()> overflowHandler;
    size_t lastMax = 0;

private:
    void report(State state, const std::string& description) {
        // Stored first, so a handler that asks for the state sees the new one.
        state_ = state;
        if (handler_) handler_(state, description);
    }

    SerialQueue& queue_;
    StateHandler handler_;
    ReceiveHandler pending_;
    State state_ = State::preparing;
    bool closing_ = false;
};
