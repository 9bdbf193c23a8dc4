/*
 * Exercises the serial queues, timers, task pool and main loop with real threads. The
 * SharedContext tests put queues and timers on one io_context run by two threads, so an ordering
 * mistake can show up as a real overlap. Results travel back through promises, atomics or an empty
 * sync(), which waits for the items posted before it. Waits on promises are mostly bounded by five
 * seconds, so that a lost wakeup fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/MainThread.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TaskPool.h"
#include "dispatch/Timer.h"

using namespace std::chrono_literals;

namespace {

// A shared io_context run by two threads, like the sessions' context.
class SharedContext : public ::testing::Test {
protected:
    // Both threads enter run() before a test has posted anything; the work guard keeps run() from
    // returning on the empty context.
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // Dropping the guard and stopping the context makes run() return even if handlers are
        // still pending. The join must follow, since destroying a joinable std::thread terminates
        // the process.
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace

TEST_F(SharedContext, StrandQueueRunsItemsInOrderOneAtATime) {
    SerialQueue queue(io_, "vq2.test");
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 1000; ++i) {
        queue.post([&, i] {
            // fetch_add returns the previous value, so anything but 0 means another item was still
            // between its two counter updates. The vector needs no lock as long as the queue keeps
            // its promise.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Acts as a barrier: it runs after the 1000 posted items, so the results can be read on this
    // thread.
    queue.sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(SharedContext, SyncReturnsValueAndRunsInlineWhenReentered) {
    SerialQueue queue(io_, "vq2.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    // A nested sync on the same queue would deadlock if it did not run inline.
    int nested = queue.sync([&] { return queue.sync([&] { return queue.isCurrent() ? 7 : 0; }); });
    EXPECT_EQ(nested, 7);
    EXPECT_FALSE(queue.isCurrent());
}

TEST_F(SharedContext, SessionWaitingForServerQueueDoesNotDeadlock) {
    // Many session queues on two threads all wait for the server queue, which
    // posts back to them asynchronously. With the server queue on a thread of
    // its own this always completes, however many sessions wait at once.
    auto server = SerialQueue::withOwnThread("vq2.server");
    std::vector<std::unique_ptr<SerialQueue>> sessions;
    for (int i = 0; i < 8; ++i)
        sessions.push_back(std::make_unique<SerialQueue>(io_, "vq2.session"));
    std::atomic<int> answered{0};
    std::promise<void> done;
    for (auto& s : sessions) {
        SerialQueue* session = s.get();
        session->post([&, session] {
            int value = server->sync([&] {
                // The session queue is blocked in sync() at this moment, so this item can run only
                // after the server has answered. The server must post here and not wait, or the
                // two queues would wait for each other.
                session->post([&] {
                    // Only the eighth answer sees 7 + 1 == 8; setting the promise a second time
                    // would throw.
                    if (answered.fetch_add(1) + 1 == 8) done.set_value();
                });
                return 1;
            });
            EXPECT_EQ(value, 1);
        });
    }
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // Drains each session queue before the promise, the counter and the queues, which the items
    // use by reference, go out of scope.
    for (auto& s : sessions) s->sync([] {});
}

TEST(OwnThreadQueue, RunsOnAnotherThreadAndJoinsOnDestruction) {
    std::thread::id worker;
    {
        auto queue = SerialQueue::withOwnThread("vq2.own");
        worker = queue->sync([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, std::this_thread::get_id());
    }
}

TEST(OwnThreadQueue, MayBeReleasedFromItsOwnThread) {
    // The item drops the last reference while post() may still be inside
    // the queue's io_context on this thread; many rounds make that overlap
    // likely, and the sanitizer builds catch the freed context being used.
    for (int round = 0; round < 200; ++round) {
        auto queue = SerialQueue::withOwnThread("vq2.own");
        std::promise<void> released;
        auto done = released.get_future();
        // The raw pointer is taken first because the next statement moves the owning pointer into
        // the item. From then on the queue holds an item that owns the queue, until the reset
        // breaks the circle.
        SerialQueue* raw = queue.get();
        raw->post([q = std::move(queue), &released]() mutable {
            q.reset();  // last reference dropped on the queue's own thread
            released.set_value();
        });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
    }
}

TEST_F(SharedContext, OneShotTimerFiresOnceOnItsQueue) {
    SerialQueue queue(io_, "vq2.test");
    std::promise<bool> fired;
    std::atomic<int> count{0};
    // A second firing would throw if it set the promise again, so it is only counted and the check
    // at the end reports it.
    auto timer = Timer::oneShot(queue, 20ms, [&] {
        if (count.fetch_add(1) == 0) fired.set_value(queue.isCurrent());
    });
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    // Three times the delay, enough for a timer that wrongly repeats every 20 ms to show itself.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(count.load(), 1);
}

TEST_F(SharedContext, RepeatingTimerRepeatsUntilCancelledFromItsHandler) {
    SerialQueue queue(io_, "vq2.test");
    std::atomic<int> count{0};
    std::promise<void> third;
    std::promise<std::shared_ptr<Timer>> handle;
    // The handler needs its own timer, but may fire before repeating() has returned it. get() on
    // the shared future blocks the handler until the handle is set below.
    std::shared_future<std::shared_ptr<Timer>> self = handle.get_future().share();
    auto timer = Timer::repeating(queue, 5ms, [&] {
        if (count.fetch_add(1) + 1 == 3) {
            self.get()->cancel();
            third.set_value();
        }
    });
    handle.set_value(timer);
    ASSERT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count.load(), 3);
}

TEST_F(SharedContext, CancelledTimerNeverFiresAndReleasesItsHandler) {
    SerialQueue queue(io_, "vq2.test");
    std::atomic<bool> fired{false};
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    // The handler holds its own copy of the token. Once the local one is reset, the weak pointer
    // expires only when the handler itself is destroyed.
    auto timer = Timer::oneShot(queue, 30ms, [&, token] { fired = true; });
    token.reset();
    timer->cancel();
    std::this_thread::sleep_for(80ms);
    queue.sync([] {});
    EXPECT_FALSE(fired);
    EXPECT_TRUE(watch.expired());
}

TEST_F(SharedContext, CancelOnTheQueueStopsAPendingFireImmediately) {
    SerialQueue queue(io_, "vq2.test");
    std::atomic<int> count{0};
    auto timer = Timer::repeating(queue, 1ms, [&] { ++count; });
    std::this_thread::sleep_for(20ms);
    // Cancelling and reading the count in one queue item leaves no gap for a firing in between, so
    // the count read here must be the final one.
    int atCancel = queue.sync([&] {
        timer->cancel();
        return count.load();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count.load(), atCancel);
}

TEST(TaskPoolTest, RunsTasksConcurrentlyAndHonoursCancelFlags) {
    TaskPool pool(2);
    std::promise<void> bothRunning;
    std::atomic<int> started{0};
    auto cancel = makeCancelFlag();
    std::atomic<bool> sawCancel{false};
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            // Each task stays busy until cancelled, so the count reaches 2 only if both run at
            // once; with a single worker the wait below would time out.
            if (started.fetch_add(1) + 1 == 2) bothRunning.set_value();
            while (!cancel->load()) std::this_thread::sleep_for(1ms);
            sawCancel = true;
        });
    }
    ASSERT_EQ(bothRunning.get_future().wait_for(5s), std::future_status::ready);
    // The flag must be set before the join, which otherwise waits for two tasks that do not end.
    cancel->store(true);
    pool.pool().join();
    EXPECT_TRUE(sawCancel);
}

TEST(MainThreadTest, WorkPostedFromOtherThreadsRunsOnTheLoopThread) {
    std::thread::id loopThread = std::this_thread::get_id();
    std::vector<std::thread::id> ranOn;
    std::mutex m;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            MainThread::post([&] {
                std::lock_guard lock(m);
                ranOn.push_back(std::this_thread::get_id());
            });
        }
        // Posted work may arrive before run() has started. Quit comes after the three posts and
        // must not overtake them, or fewer than three ids would be recorded.
        MainThread::quit();
    });
    MainThread::run();
    poster.join();
    ASSERT_EQ(ranOn.size(), 3u);
    for (auto id : ranOn) EXPECT_EQ(id, loopThread);
}
