#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <functional>
#include <memory>

// A small pool for tasks that may block (capture start, display switches,
// display counting). Cancellation is cooperative: a task checks its flag.
class TaskPool {
public:
    explicit TaskPool(size_t threads = 2);
    ~TaskPool();  // waits for running tasks

    void post(std::function<void()> task);
    asio::thread_pool& pool() { return pool_; }

private:
    asio::thread_pool pool_;
};

// Shared between a task and whoever may cancel it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag makeCancelFlag() {
    return std::make_shared<std::atomic<bool>>(false);
}
