#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "dispatch/SerialQueue.h"

// A one-shot or repeating timer whose handler runs on a serial queue.
// cancel() is safe from any thread; once it returns on the timer's own queue,
// the handler never runs again. From another thread, a handler already
// running may finish.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Duration = std::chrono::steady_clock::duration;

    static std::shared_ptr<Timer> oneShot(SerialQueue& queue, Duration delay,
                                          std::function<void()> handler);
    // First run after `interval`, then every `interval` (fixed rate, no drift).
    static std::shared_ptr<Timer> repeating(SerialQueue& queue, Duration interval,
                                            std::function<void()> handler);
    // A repeating timer whose first run comes after `firstDelay`.
    static std::shared_ptr<Timer> repeating(SerialQueue& queue, Duration firstDelay,
                                            Duration interval, std::function<void()> handler);

    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    Timer(SerialQueue& queue, Duration interval, std::function<void()> handler);

private:
    void arm(Duration delay);

    SerialQueue& queue_;
    asio::steady_timer timer_;
    Duration interval_;  // zero for one-shot
    std::function<void()> handler_;
    bool armed_ = false;  // queue only
    std::atomic<bool> cancelled_{false};
};
