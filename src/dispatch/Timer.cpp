/*
 * Runs a handler on a serial queue after a delay, once or at a fixed rate. The factories build the
 * timer and post its first arm() to the queue. When a wait ends, its completion runs the handler
 * and arms the next wait, until cancel() or a zero interval ends the chain.
 */
#include "dispatch/Timer.h"

#include <asio/bind_executor.hpp>

Timer::Timer(SerialQueue& queue, Duration interval, std::function<void()> handler)
    : queue_(queue), timer_(queue.executor()), interval_(interval), handler_(std::move(handler)) {}

std::shared_ptr<Timer> Timer::oneShot(SerialQueue& queue, Duration delay,
                                      std::function<void()> handler) {
    auto timer = std::make_shared<Timer>(queue, Duration::zero(), std::move(handler));
    // Arming is posted so that armed_ and the started timer_ are touched on the queue only.
    queue.post([timer, delay] { timer->arm(delay); });
    return timer;
}

std::shared_ptr<Timer> Timer::repeating(SerialQueue& queue, Duration interval,
                                        std::function<void()> handler) {
    return repeating(queue, interval, interval, std::move(handler));
}

std::shared_ptr<Timer> Timer::repeating(SerialQueue& queue, Duration firstDelay, Duration interval,
                                        std::function<void()> handler) {
    auto timer = std::make_shared<Timer>(queue, interval, std::move(handler));
    queue.post([timer, firstDelay] { timer->arm(firstDelay); });
    return timer;
}

// Runs on the queue.
void Timer::arm(Duration delay) {
    if (cancelled_) {
        handler_ = nullptr;
        return;
    }
    // Counting from the old expiry hides the handler's run time: at 100 ms, a wait due at 200 is
    // followed by one due at 300, even if the handler ended at 230.
    if (armed_)
        timer_.expires_at(timer_.expiry() + delay);  // fixed rate: no drift
    else
        timer_.expires_after(delay);
    armed_ = true;
    // The pending wait keeps the timer alive; cancel() ends the wait.
    timer_.async_wait(
        asio::bind_executor(queue_.executor(), [self = shared_from_this()](std::error_code ec) {
            // A wait that had already expired completes without an error despite cancel(), so the
            // flag is checked too.
            if (!ec && !self->cancelled_) {
                self->handler_();
                if (self->interval_ != Duration::zero()) {
                    self->arm(self->interval_);
                    return;
                }
            }
            self->handler_ = nullptr;  // release what the handler captured
        }));
}

void Timer::cancel() {
    if (cancelled_.exchange(true)) return;
    if (queue_.isCurrent()) {
        timer_.cancel();
        return;
    }
    // An asio timer must not be used from two threads at once, so other threads hand the
    // cancellation to the queue.
    queue_.post([self = shared_from_this()] { self->timer_.cancel(); });
}
