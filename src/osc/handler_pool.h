#pragma once
// The threads that run OSC handlers: a fixed number of std::threads fed from
// one bounded queue. Kept in the project's own code with std primitives so
// that its hand-overs are plain to see (ThreadSanitizer cannot see inside Qt).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarune {

class HandlerPool
{
public:
    HandlerPool(int max_threads, std::size_t max_queued) : max_threads_(max_threads), max_queued_(max_queued) {}
    ~HandlerPool()
    {
        {
            const std::lock_guard lock(mutex_);
            queue_.clear();
            closing_ = true;
        }
        work_.notify_all();
        threads_.clear(); // joins
    }
    HandlerPool(const HandlerPool &) = delete;
    HandlerPool &operator=(const HandlerPool &) = delete;

    // Queues a task; false when the queue is full (the task is dropped).
    bool submit(std::function<void()> task)
    {
        {
            const std::lock_guard lock(mutex_);
            if (closing_ || queue_.size() >= max_queued_)
                return false;
            queue_.push_back(std::move(task));
            // Threads start on demand, so an idle bridge costs none.
            if (idle_ == 0 && static_cast<int>(threads_.size()) < max_threads_)
                threads_.emplace_back([this] { run(); });
        }
        work_.notify_one();
        return true;
    }

    // Drops the tasks that have not started.
    void clear()
    {
        {
            const std::lock_guard lock(mutex_);
            queue_.clear();
        }
        done_.notify_all();
    }

    // True once nothing is queued or running; false when timeout passed first.
    bool wait_idle(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            --idle_;
            if (closing_)
                return;
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --running_;
            if (queue_.empty() && running_ == 0)
                done_.notify_all();
        }
    }

    const int max_threads_;
    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<std::function<void()>> queue_; // guarded by mutex_
    int idle_ = 0;                             // guarded by mutex_
    int running_ = 0;                          // guarded by mutex_
    bool closing_ = false;                     // guarded by mutex_
    std::vector<std::jthread> threads_;        // guarded by mutex_; joined by the destructor
};

} // namespace tessarune
