/*
 * Runs posted tasks on pool threads; destruction waits until queued ones have finished too.
 */
#include "dispatch/TaskPool.h"

#include <asio/post.hpp>

TaskPool::TaskPool(size_t threads) : pool_(threads) {}

TaskPool::~TaskPool() {
    pool_.join();
}

void TaskPool::post(std::function<void()> task) {
    asio::post(pool_, std::move(task));
}
