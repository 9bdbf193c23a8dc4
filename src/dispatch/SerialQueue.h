#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

// A serial queue: work posted to it runs one item at a time, in posting order.
// Either a strand on a shared io_context (sessions) or a thread of its own
// (the server queue, which must never be starved by waiting sessions).
class SerialQueue {
public:
    using Executor = asio::strand<asio::io_context::executor_type>;

    // A strand on `io`; `io` must outlive the queue and be run by some threads.
    SerialQueue(asio::io_context& io, std::string label);
    // A queue with a thread of its own, stopped and joined by the destructor.
    static std::shared_ptr<SerialQueue> withOwnThread(std::string label);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    Executor& executor() { return strand_; }

    // True while the calling thread runs an item of this queue.
    bool isCurrent() const { return strand_.running_in_this_thread(); }

    void post(std::function<void()> work);

    // Runs `work` on the queue and waits for its result. Runs inline when
    // called from the queue itself, so re-entry cannot deadlock. Only wait on
    // a queue that never waits for the caller (see the waiting rules).
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) return work();
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
        post([shared] { (*shared)(); });
        return result.get();
    }

private:
    struct OwnThread;
    SerialQueue(std::shared_ptr<OwnThread> own, std::string label);

    // Set only for withOwnThread queues. Shared with the thread and with every
    // post() in progress: an item may release the queue before post() has
    // left the io_context, so the context lives until the last of them ends.
    std::shared_ptr<OwnThread> own_;
    std::string label_;
    Executor strand_;
};
