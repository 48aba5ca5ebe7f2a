/*
 * Spawns a program with pipes on its standard streams and gathers its output on a background
 * reader thread. Start makes the pipes and the child, which gets its own process group, then gives
 * the parent's pipe ends to an Impl whose reader thread feeds stdin_data and appends stdout and
 * stderr under a mutex, notifying a condition variable on each change. Wait reaps the child by
 * polling waitpid with growing pauses and kills the whole group on timeout. It then gives both
 * outputs a short time to end, stops the reader and copies what was gathered into the Outcome.
 * WaitForOutput blocks until text shows up while the child runs, and RunProgram and RunTavik join
 * Start and Wait for one-shot commands.
 */
#include "e2e/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace tavik::e2e {

namespace {

Error SysError(std::string_view what, int err) {
  return Errorf("%s: %s", what, std::strerror(err));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment is ours minus every name listed in opts.env, plus the listed names that
// have a value. For example, {"TAVIK_ADDR": nullopt} drops an inherited TAVIK_ADDR and adds
// nothing in its place.
std::vector<std::string> BuildEnv(const Options& opts) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const std::string name(kv.substr(0, kv.find('=')));
    if (opts.env.contains(name)) continue;
    env.emplace_back(kv);
  }
  for (const auto& [name, value] : opts.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into strings and end with the null entry that posix_spawn needs, so strings
// must outlive the result and must not be resized while it is in use.
std::vector<char*> CPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  int in_fd = -1;   // our end of the child's standard input, or -1
  int out_fd = -1;  // our ends of its standard output and error
  int err_fd = -1;
  // A byte written to wake_wr makes poll return in Read, so the reader can be stopped even while
  // something still holds the child's output pipes open.
  int wake_rd = -1;  // tells the reader to give up
  int wake_wr = -1;
  // The stdin payload and how much of it has been written so far. Writes happen in nonblocking
  // chunks as the pipe has room.
  std::string pending_in;
  std::size_t in_off = 0;

  // Guards out, err and the two done flags, which the reader thread writes while callers read them
  // through Stdout, Stderr, WaitForOutput and Wait.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::string err;
  bool out_done = false;
  bool err_done = false;
  std::thread reader;

  bool reaped = false;    // waitpid has collected the child
  bool finished = false;  // outcome holds the final outputs
  Outcome outcome;

  // A child that was never reaped is killed along with its group, then collected so it is not left
  // as a zombie. The reader is joined before the descriptors it polls are closed.
  ~Impl() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    StopReader();
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(wake_rd);
    CloseFd(wake_wr);
  }

  void StopReader() {
    if (!reader.joinable()) return;
    if (wake_wr >= 0) {
      const char c = 'x';
      // One byte is enough, because Read leaves on any event on wake_rd and never reads it back.
      [[maybe_unused]] auto n = ::write(wake_wr, &c, 1);
    }
    reader.join();
  }

  // The reader: moves stdin data in and both outputs out until the outputs
  // end or it is woken.
  void Read() {
    // A write to a child that closed its input raises SIGPIPE in this
    // thread only; keep it blocked here so the write just fails.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The poll set is rebuilt on every pass, because drain and the stdin branch set a descriptor
    // to -1 once its stream ends, which drops it from the next pass.
    char buf[16384];
    for (;;) {
      pollfd fds[4];
      nfds_t n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out_fd >= 0) {
        idx_out = static_cast<int>(n);
        fds[n++] = pollfd{out_fd, POLLIN, 0};
      }
      if (err_fd >= 0) {
        idx_err = static_cast<int>(n);
        fds[n++] = pollfd{err_fd, POLLIN, 0};
      }
      if (in_fd >= 0) {
        idx_in = static_cast<int>(n);
        fds[n++] = pollfd{in_fd, POLLOUT, 0};
      }
      // The loop ends once both outputs have closed. Pending stdin alone does not keep it running.
      if (idx_out < 0 && idx_err < 0) break;
      const auto idx_wake = static_cast<int>(n);
      fds[n++] = pollfd{wake_rd, POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A wake request wins over any ready data, so output still in the pipe at that point is
      // never appended.
      if (fds[idx_wake].revents != 0) break;
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        const ssize_t w = ::write(in_fd, pending_in.data() + in_off, pending_in.size() - in_off);
        if (w > 0) in_off += static_cast<std::size_t>(w);
        // Stdin is closed after a hard write error or once every byte is written, so the child
        // sees end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == pending_in.size()) {
          CloseFd(in_fd);
        }
      }
      auto drain = [&](int idx, int& fd, std::string& sink, bool& done) {
        if (idx < 0 || fds[idx].revents == 0) return;
        const ssize_t r = ::read(fd, buf, sizeof buf);
        // A read of 0 (end of file) and a real error are handled the same way: the stream is
        // closed and marked done.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
        std::lock_guard lock(mu);
        if (r > 0) {
          sink.append(buf, static_cast<std::size_t>(r));
        } else {
          CloseFd(fd);
          done = true;
        }
        cv.notify_all();
      };
      drain(idx_out, out_fd, out, out_done);
      drain(idx_err, err_fd, err, err_done);
    }
    // However the loop ended, both outputs are marked done, so waiters in WaitForOutput and Wait
    // stop waiting.
    CloseFd(in_fd);
    std::lock_guard lock(mu);
    out_done = true;
    err_done = true;
    cv.notify_all();
  }

  void Record(int st) {
    reaped = true;
    if (WIFEXITED(st)) {
      outcome.exit_code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      outcome.term_signal = WTERMSIG(st);
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const std::string& binary, const std::vector<std::string>& args,
                               const Options& opts) {
  auto impl = std::make_unique<Impl>();
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int wake_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, wake_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  // A stdin pipe exists only when stdin_data is set; otherwise the child reads /dev/null.
  // O_CLOEXEC keeps these descriptors out of the child. The dup2 copies onto 0, 1 and 2 do not
  // carry the flag, so they stay open in the child.
  if ((opts.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return Fail(SysError("pipe", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  // Own process group (so a timeout can kill everything it started), no
  // blocked signals and default handlers whatever the test process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child's pid its group id, so kill(-pid) later also reaches any
  // processes it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(binary);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = BuildEnv(opts);
  auto argv = CPointers(argv_strings);
  auto envp = CPointers(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Fail(SysError(Sprintf("spawn %s", binary), rc));
  }

  // Our copies of the child's pipe ends must be closed, or reads here would never see end of file
  // after the child exits.
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  impl->pid = pid;
  impl->in_fd = in_pipe[1];
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  impl->wake_rd = wake_pipe[0];
  impl->wake_wr = wake_pipe[1];
  // The pipe is made nonblocking so a full pipe cannot stall the reader thread. Empty stdin_data
  // closes the pipe at once, and the child sees end of file straight away.
  if (impl->in_fd >= 0) {
    ::fcntl(impl->in_fd, F_SETFL, ::fcntl(impl->in_fd, F_GETFL) | O_NONBLOCK);
    impl->pending_in = *opts.stdin_data;
    if (impl->pending_in.empty()) CloseFd(impl->in_fd);
  }
  // The raw pointer stays valid after the unique_ptr moves into Process, because the Impl itself
  // stays at the same heap address.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->Read(); });
  return Process(std::move(impl));
}

pid_t Process::pid() const { return impl_->pid; }

// Reaps the child if it has exited. Record sets reaped, so later calls and Wait do not call
// waitpid on that pid again.
bool Process::Running() {
  if (impl_->reaped) return false;
  int st = 0;
  const pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
  if (r == impl_->pid) {
    impl_->Record(st);
    return false;
  }
  return true;
}

std::string Process::Stdout() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string Process::Stderr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

// The predicate also stops waiting when the stream has ended, so the final find separates "text
// seen" from "stream ended without it". A timeout returns false as well.
bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                            bool from_stderr) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    const std::string& s = from_stderr ? impl_->err : impl_->out;
    const bool done = from_stderr ? impl_->err_done : impl_->out_done;
    return s.find(text) != std::string::npos || done;
  }) && (from_stderr ? impl_->err : impl_->out).find(text) != std::string::npos;
}

Status Process::Signal(int sig) {
  if (impl_->reaped) return Fail("process already ended");
  if (::kill(impl_->pid, sig) != 0) return Fail(SysError("kill", errno));
  return Ok();
}

// The pause doubles 1, 2, 4, 8, 16, 32 ms and then stays at 32, because doubling stops once it
// reaches 20 ms.
Outcome Process::Wait(std::chrono::milliseconds timeout) {
  Impl& p = *impl_;
  if (!p.reaped) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = 1ms;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(p.pid, &st, WNOHANG);
      if (r == p.pid) {
        p.Record(st);
        break;
      }
      if (r < 0 && errno != EINTR) {
        // waitpid failed for a reason other than EINTR, so the child is treated as gone and no
        // exit code is recorded.
        p.reaped = true;  // not our child any more; nothing to wait for
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-p.pid, SIGKILL);
        ::kill(p.pid, SIGKILL);
        while (::waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {
        }
        p.Record(st);
        p.outcome.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(pause);
      if (pause < 20ms) pause *= 2;
    }
  }
  // finished makes a repeated Wait, for example Stop after Wait, return the same Outcome without
  // touching the reader again.
  if (!p.finished) {
    // The outputs end when the child (and anything it left holding the
    // pipes) is gone; give them a moment, then stop reading regardless.
    {
      std::unique_lock lock(p.mu);
      p.cv.wait_for(lock, 5s, [&] { return p.out_done && p.err_done; });
    }
    p.StopReader();
    std::lock_guard lock(p.mu);
    p.outcome.out = p.out;
    p.outcome.err = p.err;
    p.finished = true;
  }
  return p.outcome;
}

Outcome Process::Stop(int sig, std::chrono::milliseconds timeout) {
  // Signal runs only if the child has not been reaped. Its failure is ignored because Wait still
  // reports how the child ended.
  if (!impl_->reaped) (void)Signal(sig);
  return Wait(timeout);
}

// An error comes back only when spawning fails. A timeout shows up inside the Outcome as
// timed_out.
Result<Outcome> RunProgram(const std::string& binary, const std::vector<std::string>& args,
                    const Options& opts) {
  auto p = Process::Start(binary, args, opts);
  if (!p) return Fail(p.error());
  return p->Wait(opts.timeout);
}

std::string TavikBinary() { return TAVIK_BINARY; }

Result<Outcome> RunTavik(const std::vector<std::string>& args, const Options& opts) {
  return RunProgram(TavikBinary(), args, opts);
}

}  // namespace tavik::e2e
