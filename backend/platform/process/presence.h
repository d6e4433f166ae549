// Presence: processes that tell a listener they are alive by holding a connection to it. A
// process connects to a Unix stream socket, writes one line that says what it is, and keeps the
// socket open for the rest of its life; the kernel closes it when the process ends, however it
// ends, so the listener learns of that end without watching the process.
//
//   auto listener = process::PresenceListener::Listen(dir, "presence.sock", {
//       .announced = [](const process::Presence& p) { /* p.pid said p.line */ },
//       .ended = [](const process::Presence& p) { /* its socket closed */ }});
//   int held = process::Announce(dir, "presence.sock", "hello").value();  // in the other process
//
// Both ends accept only a peer of their own effective user (the kernel's credentials of the
// socket's other end): a listener drops a connection of another user before it reads anything,
// and Announce refuses a listener of another user before it writes. The socket lives in a
// directory the caller keeps private; a name too long for a socket address is reached through
// the directory's descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/process/process.h"  // the folder's error names

namespace darovidiz::platform::process {

inline const Error kErrPresencePeerForeign = Error("process: presence peer of another user");
inline const Error kErrPresenceLineInvalid = Error("process: presence line is invalid");

// The longest line a process may announce, line feed excluded.
inline constexpr size_t kMaxPresenceLine = 4096;
// The most connections a listener holds at once, and the length of its queue of connections not
// yet taken. When all are taken, a new one takes the place of the oldest that has announced
// nothing yet; only when every place holds a kept announcement is the new one closed at once.
inline constexpr size_t kMaxPresencePeers = 1024;
// How many new connections a listener takes in a second at most (and at once, after a quiet
// second): connections made and remade without pause cost it a bounded share of a core, and
// wait in its queue meanwhile.
inline constexpr int kPresenceAcceptsPerSecond = 2000;

// One process that announced itself.
struct Presence {
  uint64_t id = 0;   // unique for the listener's life, from 1
  pid_t pid = 0;     // the process that connected (the kernel's credentials at connect)
  std::string line;  // what it announced, without its line feed
};

class PresenceListener {
 public:
  // Called on the listener's own thread, one at a time. announced says whether the presence is
  // one to watch: one that is not (or without the handler) is closed at once, so that it holds
  // no place. ended only for a presence kept, once, after its announced.
  struct Handlers {
    std::function<bool(const Presence&)> announced;
    std::function<void(const Presence&)> ended;
  };
  // Listens on the socket name in the directory dir (an old socket of that name is replaced; a
  // file of another kind there is refused) and starts the listener's thread. A connection whose
  // first line is longer than kMaxPresenceLine is dropped unannounced.
  static Result<std::unique_ptr<PresenceListener>> Listen(const std::string& dir,
                                                          const std::string& name,
                                                          Handlers handlers);
  ~PresenceListener();  // Stop
  PresenceListener(const PresenceListener&) = delete;
  PresenceListener& operator=(const PresenceListener&) = delete;

  // Stops the thread, removes the socket's name and closes every connection; no handler runs
  // once it returns (nor is ended called for the connections it closes). Repeatable.
  void Stop();

 private:
  PresenceListener() = default;
  void Run();

  int dir_fd_ = -1, listen_fd_ = -1, wake_fd_ = -1;
  std::string name_;
  Handlers handlers_;
  std::thread thread_;
  bool stopped_ = false;
};

// Connects to the listener at dir/name, refuses a listener of another user
// (kErrPresencePeerForeign), and writes line and a line feed (a line with a line feed or NUL in
// it, or longer than kMaxPresenceLine, is kErrPresenceLineInvalid). While the listener's queue of
// new connections is full it waits for room up to queue_wait (zero: not at all); a queue still
// full then is an error of EAGAIN. The socket descriptor (close-on-exec, non-blocking) is the
// caller's to hold for as long as the presence lasts.
Result<int> Announce(const std::string& dir, const std::string& name, std::string_view line,
                     std::chrono::milliseconds queue_wait = {});

// A presence held for the life of the value, kept up: it announces line at dir/name at once, and
// again whenever the listener closes it without this process ending (a listener that did not
// keep it, or one that was not there yet), after a pause that grows from 200 ms to 5 s with each
// try. An announcement waits in a full queue of the listener's for a second, then tries again
// after 20 ms. Its thread is stopped and joined, and the socket closed, when the value goes.
class HeldPresence {
 public:
  static std::unique_ptr<HeldPresence> Start(std::string dir, std::string name, std::string line);
  ~HeldPresence();
  HeldPresence(const HeldPresence&) = delete;
  HeldPresence& operator=(const HeldPresence&) = delete;

  // How many times its announcement has been made (a test's view of the retries); counted as
  // each is made, so never fewer than the listener has been told.
  uint64_t Announcements() const;

 private:
  HeldPresence() = default;
  void Run();

  std::string dir_, name_, line_;
  int wake_fd_ = -1;
  std::atomic<uint64_t> announcements_{0};
  std::thread thread_;
};

}  // namespace darovidiz::platform::process
