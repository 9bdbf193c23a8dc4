#include "dispatch/SerialQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

struct SerialQueue::OwnThread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
};

SerialQueue::SerialQueue(asio::io_context& io, std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(io)) {}

SerialQueue::SerialQueue(std::shared_ptr<OwnThread> own, std::string label)
    : own_(std::move(own)), label_(std::move(label)), strand_(asio::make_strand(own_->io)) {
    // The thread's reference keeps the context alive past a release on this
    // thread; it is dropped when the thread function ends.
    own_->thread = std::thread([own = own_] { own->io.run(); });
}

std::shared_ptr<SerialQueue> SerialQueue::withOwnThread(std::string label) {
    return std::shared_ptr<SerialQueue>(
        new SerialQueue(std::make_shared<OwnThread>(), std::move(label)));
}

SerialQueue::~SerialQueue() {
    if (!own_) return;
    own_->guard.reset();
    own_->io.stop();
    if (own_->thread.joinable()) {
        if (own_->thread.get_id() == std::this_thread::get_id()) {
            // Released from its own thread: it cannot join itself, and its
            // io_context is still running the current item (this destructor).
            // The thread's own reference frees the context once run() returns.
            own_->thread.detach();
        } else {
            own_->thread.join();
        }
    }
}

void SerialQueue::post(std::function<void()> work) {
    // `work` may release this queue on its thread before asio::post returns
    // (the caller handed it the last reference); the strand copy and `keep`
    // hold what asio still touches on the way out (strand state, scheduler).
    const std::shared_ptr<OwnThread> keep = own_;
    const Executor strand = strand_;
    asio::post(strand, std::move(work));
}
