// A fixed set of threads that run submitted jobs from a bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik::api {

class WorkerPool {
 public:
  // threads workers (at least 1) and at most queue_limit jobs waiting while
  // every worker is busy.
  WorkerPool(int threads, std::size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  // TrySubmit queues a job; false, at once, when the queue is full or the
  // pool is stopped. Jobs must not call Stop.
  bool TrySubmit(std::function<void()> job);
  // Stop drops the jobs still queued (destroying them on this thread), lets
  // running ones finish and joins the threads. Safe to call twice.
  void Stop();

 private:
  void Run();

  const int threads_;
  const std::size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tavik::api
