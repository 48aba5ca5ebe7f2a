/*
 * Runs a libuv loop on its own thread and feeds it closures: Post queues work under a mutex and
 * wakes the loop through an async handle, and onAsync drains the queue on the loop thread. Stop
 * marks stopping, wakes the loop so it drains and closes that handle, then joins the thread and
 * closes the loop. Post accepts work only after Start succeeded.
 */
#include "cluster/loop.h"

#include <cstdio>

#include "base/format.h"

namespace tavik::cluster {

LoopThread::~LoopThread() { Stop(); }

Status LoopThread::Start() {
  if (int rc = uv_loop_init(&loop_); rc != 0) return Fail(Errorf("event loop: %s", uv_strerror(rc)));
  if (int rc = uv_async_init(&loop_, &async_, &LoopThread::onAsync); rc != 0) {
    uv_loop_close(&loop_);
    return Fail(Errorf("event loop: %s", uv_strerror(rc)));
  }
  async_.data = this;
  started_ = true;
  thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  id_ = thread_.get_id();
  return {};
}

bool LoopThread::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  // libuv may coalesce several sends into one callback, which drain covers by emptying the whole
  // queue.
  uv_async_send(&async_);
  return true;
}

void LoopThread::drain() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      // Swapping the batch out lets a running fn call Post without deadlocking on mu_; what it
      // posts runs in the next round.
      batch.swap(queue_);
    }
    if (batch.empty()) return;
    for (auto& fn : batch) fn();
  }
}

void LoopThread::onAsync(uv_async_t* h) {
  auto* self = static_cast<LoopThread*>(h->data);
  self->drain();
  bool stop;
  {
    std::lock_guard lock(self->mu_);
    stop = self->stopping_;
  }
  if (stop && !self->asyncClosed_) {
    // This second drain runs work queued after the first drain but before stopping_ was read; Post
    // refuses from then on.
    self->drain();
    self->asyncClosed_ = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&self->async_), nullptr);
  }
}

void LoopThread::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  uv_async_send(&async_);
  if (thread_.joinable()) thread_.join();
  // uv_loop_close fails while any handle is open; closing them all and running the loop lets their
  // closes complete.
  if (uv_loop_close(&loop_) != 0) {
    // A handle left open: run the loop until its close completes.
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    if (uv_loop_close(&loop_) != 0) std::fputs("tavik raft: event loop did not close cleanly\n", stderr);
  }
}

}  // namespace tavik::cluster
