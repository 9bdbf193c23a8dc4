#include "dispatch/SerialQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

struct SerialQueue::OwnThread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    bool ownsItself = false;  // set on the thread itself, read there after run()
};

SerialQueue::SerialQueue(asio::io_context& io, std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(io)) {}

SerialQueue::SerialQueue(std::unique_ptr<OwnThread> own, std::string label)
    : own_(std::move(own)), label_(std::move(label)), strand_(asio::make_strand(own_->io)) {
    own_->thread = std::thread([own = own_.get()] {
        own->io.run();
        if (own->ownsItself) delete own;
    });
}

std::shared_ptr<SerialQueue> SerialQueue::withOwnThread(std::string label) {
    return std::shared_ptr<SerialQueue>(
        new SerialQueue(std::make_unique<OwnThread>(), std::move(label)));
}

SerialQueue::~SerialQueue() {
    if (!own_) return;
    own_->guard.reset();
    own_->io.stop();
    if (own_->thread.joinable()) {
        if (own_->thread.get_id() == std::this_thread::get_id()) {
            // Released from its own thread: it cannot join itself, and its
            // io_context is still running the current item (this destructor,
            // strand included). The thread frees both once that item returns.
            own_->thread.detach();
            own_->ownsItself = true;
            (void)own_.release();
        } else {
            own_->thread.join();
        }
    }
}

void SerialQueue::post(std::function<void()> work) {
    asio::post(strand_, std::move(work));
}
