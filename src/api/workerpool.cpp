/*
 * Runs submitted jobs on a fixed set of threads that share one mutex, condition variable and
 * deque. Workers loop in Run and take jobs from the front. Stop takes the pending jobs and the
 * thread handles out under the lock, then wakes, discards and joins them outside it.
 */
#include "api/workerpool.h"

#include <algorithm>

namespace tavik::api {

WorkerPool::WorkerPool(int threads, std::size_t queue_limit)
    : threads_(std::max(threads, 1)), queue_limit_(queue_limit) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { Run(); });
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Jobs an idle worker is about to take do not count against the limit.
    if (stopped_ || queue_.size() >= idle_ + queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : workers) t.join();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      // idle_ counts the workers blocked here, and TrySubmit adds that count to the limit: with 2
      // idle workers and a limit of 3, up to 5 jobs are admitted.
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace tavik::api
