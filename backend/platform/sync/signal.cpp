// The handler only writes the signal's number to a pipe (all a handler may safely do); the
// watch thread reads it and calls the function.
#include "platform/sync/signal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace darovidiz::platform::sync {

namespace {

// Atomic because a handler cannot take a lock; -1 means that no watch is receiving.
std::atomic<int> g_pipe_write{-1};
std::mutex g_active_mu;
// One watch at a time, since the handler reaches its pipe through a single global.
bool g_active = false;

void OnSignal(int sig) {
  // The write may change `errno`, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalWatch::State {
  std::vector<int> signals;
  std::vector<struct sigaction> previous;
  std::function<void(int)> on_signal;
  int sig_pipe[2] = {-1, -1};   // written by the handler
  int stop_pipe[2] = {-1, -1};  // written by Stop
  std::thread thread;
  bool stopped = false;
};

errors::Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(
    std::vector<int> signals, std::function<void(int)> on_signal) {
  {
    std::lock_guard lock(g_active_mu);
    if (g_active) return errors::Fail("signal watch: already active");
    g_active = true;
  }
  auto state = std::make_unique<State>();
  state->signals = std::move(signals);
  state->on_signal = std::move(on_signal);
  // The signal pipe does not block: a handler facing a full pipe returns at once, and the thread's
  // read loop ends when the pipe is empty.
  if (::pipe2(state->sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(state->stop_pipe, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    for (int fd :
         {state->sig_pipe[0], state->sig_pipe[1], state->stop_pipe[0], state->stop_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    std::lock_guard lock(g_active_mu);
    g_active = false;
    return errors::Fail("signal watch: pipe: " + why);
  }
  // Stored before the handlers are installed, so that the first signal already finds the pipe.
  g_pipe_write.store(state->sig_pipe[1]);
  for (int sig : state->signals) {
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    state->previous.push_back(old);
  }
  // The state lives on the heap, so this pointer stays valid when its owner moves into the
  // `SignalWatch`.
  State* s = state.get();
  state->thread = std::thread([s] {
    for (;;) {
      pollfd fds[2] = {{s->sig_pipe[0], POLLIN, 0}, {s->stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // `SA_RESTART` does not restart `poll`, so a signal taken on this thread ends up here.
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      unsigned char b = 0;
      while (::read(s->sig_pipe[0], &b, 1) == 1) s->on_signal(static_cast<int>(b));
    }
  });
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(state)));
}

SignalWatch::SignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalWatch::~SignalWatch() { Stop(); }

// Must not be called from `on_signal`, as the thread would then join itself. The descriptors are
// closed after the join because the thread polls them until then.
void SignalWatch::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  for (size_t i = 0; i < state_->signals.size(); ++i) {
    ::sigaction(state_->signals[i], &state_->previous[i], nullptr);
  }
  g_pipe_write.store(-1);
  const unsigned char b = 0;
  (void)!::write(state_->stop_pipe[1], &b, 1);
  state_->thread.join();
  for (int fd :
       {state_->sig_pipe[0], state_->sig_pipe[1], state_->stop_pipe[0], state_->stop_pipe[1]}) {
    ::close(fd);
  }
  // Freed last, so that a new `Start` cannot store its pipe while this call is still clearing the
  // old one.
  std::lock_guard lock(g_active_mu);
  g_active = false;
}

}  // namespace darovidiz::platform::sync
