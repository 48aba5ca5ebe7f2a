// LoopThread runs one libuv event loop on its own thread. Other threads hand
// it work through Post; everything that touches the loop's handles, and every
// call into the Raft library, runs on that thread.
#pragma once

#include <uv.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace tavik::cluster {

class LoopThread {
 public:
  LoopThread() = default;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread();

  // Start initialises the loop and starts its thread.
  Status Start();
  uv_loop_t* loop() { return &loop_; }

  // Post queues fn to run on the loop thread, in posting order. It returns
  // false, and fn is dropped unrun, once Stop has begun.
  bool Post(std::function<void()> fn);

  // Stop refuses further work, runs what was already queued, closes the
  // wake-up handle and waits for the loop to end: every other handle must be
  // closed by then (or be closed by the queued work). Safe to call twice.
  void Stop();

  // OnLoopThread tells whether the caller runs on the loop thread.
  bool OnLoopThread() const { return std::this_thread::get_id() == id_; }

 private:
  static void onAsync(uv_async_t* h);
  void drain();

  uv_loop_t loop_{};
  uv_async_t async_{};
  std::thread thread_;
  std::thread::id id_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
  bool stopping_ = false;
  bool asyncClosed_ = false;
};

}  // namespace tavik::cluster
