#include "platform/process/presence.h"
#include "platform/process/presence_testing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::platform::process {
namespace {

using testutil::TempDir;

// What a listener told, in order: "+<id> <pid> <line>" for an announce, "-<id>" for an end.
class Events {
 public:
  Events() = default;
  // Watches only the presences keep takes, and tells nothing of the others.
  explicit Events(std::function<bool(const Presence&)> keep) : keep_(std::move(keep)) {}
  PresenceListener::Handlers Handlers() {
    return {.announced =
                [this](const Presence& p) {
                  if (keep_ && !keep_(p)) return false;
                  // A line that starts "drop" is one this listener does not watch.
                  if (p.line.starts_with("drop")) {
                    Add("x" + std::to_string(p.id) + " " + p.line);
                    return false;
                  }
                  Add("+" + std::to_string(p.id) + " " + std::to_string(p.pid) + " " + p.line);
                  return true;
                },
            .ended = [this](const Presence& p) { Add("-" + std::to_string(p.id)); }};
  }
  // The events once there are n of them (the test's wait: a minute at most, for a broken run).
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::function<bool(const Presence&)> keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A Python peer running script with the socket's path as its argument; its output so far up to
// the first line feed.
std::unique_ptr<Child> Peer(const std::string& script, const std::string& path) {
  SpawnOptions o;
  o.argv = {"python3", "-c", "import os,socket,sys,time\n" + script, path};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto child = Spawn(sync::Background(), o);
  EXPECT_TRUE(child) << (child ? "" : child.error().Message());
  return child ? std::move(*child) : nullptr;
}
std::string FirstLine(Child& child) {
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    auto n = child.Stdout().Read(sync::Background(), &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// Connects from the socket's directory (a path too long for an address is reached so).
constexpr const char* kConnect =
    "s=socket.socket(socket.AF_UNIX)\n"
    "os.chdir(os.path.dirname(sys.argv[1]))\n"
    "s.connect(os.path.basename(sys.argv[1]))\n";

// A process that announced itself ends however it ends, and its end is told: killed, its
// socket closed by the kernel.
TEST(Presence, AnAnnouncedProcessIsToldEndedWhenItIsKilled) {
  TempDir dir;
  Events events;
  auto listener = PresenceListener::Listen(dir.path(), "p.sock", events.Handlers());
  ASSERT_TRUE(listener) << listener.error().Message();
  std::unique_ptr<Child> peer = Peer(std::string(kConnect) +
                                         "s.sendall(b'session one\\n')\nprint('sent', flush=True)\n"
                                         "time.sleep(600)\n",
                                     dir.Join("p.sock"));
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(FirstLine(*peer), "sent");
  EXPECT_EQ(events.Await(1),
            std::vector<std::string>{"+1 " + std::to_string(peer->Pid()) + " session one"});
  ASSERT_TRUE(peer->KillGroup());
  EXPECT_EQ(events.Await(2).back(), "-1");
}

// The peers a listener drops are never announced: one of another user (its check made alone:
// the directory lets every user in), a first line over the bound, one that closed before its
// line ended. A process of the listener's own user that announces itself afterwards is the only
// one told, through a directory whose path is too long for a socket address.
TEST(Presence, DroppedPeersAreNeverAnnounced) {
  TempDir dir;
  const std::string deep = dir.Join(std::string(80, 'd')) + "/" + std::string(40, 'e');
  std::filesystem::create_directories(deep);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(dir.Join(std::string(80, 'd')).c_str(), 0755);
  ::chmod(deep.c_str(), 0777);
  Events events;
  auto listener = PresenceListener::Listen(deep, "p.sock", events.Handlers());
  ASSERT_TRUE(listener) << listener.error().Message();
  ::chmod((deep + "/p.sock").c_str(), 0777);
  // Each peer sends its bytes, then reports whether the listener dropped it (its end of the
  // socket closed, maybe before the bytes were all sent).
  auto sending = [](const std::string& bytes) {
    return "s.settimeout(30)\n"
           "try:\n  s.sendall(" +
           bytes +
           ")\n"
           "  print('dropped' if s.recv(1) == b'' else 'kept', flush=True)\n"
           "except socket.timeout:\n  print('kept', flush=True)\n"
           "except OSError:\n  print('dropped', flush=True)\n";
  };
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
    bool root_only = false;
  };
  const Case cases[] = {
      {"another user",
       "os.setgid(65534)\nos.setuid(65534)\n" + std::string(kConnect) + sending("b'foreign\\n'"),
       "dropped", true},
      {"a line over the bound", std::string(kConnect) + sending("b'x' * 5000"), "dropped"},
      {"closed before its line ended",
       std::string(kConnect) + "s.sendall(b'partial')\ns.close()\nprint('closed', flush=True)\n",
       "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    std::unique_ptr<Child> peer = Peer(c.script, deep + "/p.sock");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(FirstLine(*peer), c.expected);
  }
  auto held = Announce(deep, "p.sock", "own");
  ASSERT_TRUE(held) << held.error().Message();
  ::close(*held);
  const std::vector<std::string> seen = events.Await(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("+") &&
              seen[0].ends_with(" " + std::to_string(::getpid()) + " own"))
      << seen[0];
  EXPECT_EQ(seen[1], "-" + seen[0].substr(1, seen[0].find(' ') - 1));
}

// Announce writes only to a listener of its own user: a listener of another user is refused
// before anything is written; nor does it take a line it could not send whole, or a missing
// listener.
TEST(Presence, AnnounceRefusesWhatItCannotTrust) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_TRUE(
      errors::Is(Announce(dir.path(), "p.sock", "two\nlines").error(), kErrPresenceLineInvalid));
  EXPECT_TRUE(
      errors::Is(Announce(dir.path(), "p.sock", std::string(kMaxPresenceLine + 1, 'x')).error(),
                 kErrPresenceLineInvalid));
  EXPECT_FALSE(Announce(dir.path(), "p.sock", "nobody listens"));
  if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
  std::unique_ptr<Child> foreign = Peer(
      "os.setgid(65534)\nos.setuid(65534)\n"
      "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(1)\n"
      "print('ready', flush=True)\nc,_=s.accept()\nc.settimeout(30)\n"
      "try:\n  print('heard' if c.recv(100) else 'nothing', flush=True)\n"
      "except socket.timeout:\n  print('nothing', flush=True)\n",
      dir.Join("p.sock"));
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(FirstLine(*foreign), "ready");
  auto held = Announce(dir.path(), "p.sock", "session one");
  ASSERT_FALSE(held);
  EXPECT_TRUE(errors::Is(held.error(), kErrPresencePeerForeign)) << held.error().Message();
  EXPECT_EQ(FirstLine(*foreign), "nothing");
}

// Whether the listener has closed its end of the connection fd (waits until it has, or for a
// minute at most, for a broken run).
bool ClosedByListener(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return false;
  // Closed with the line unread, the connection reads as reset rather than ended.
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether an announcement was closed by the listener: after its line was written, or before
// (the write then fails).
bool TurnedAway(Result<int> announced) {
  if (!announced) {
    const int err = errors::SystemErrnoOf(announced.error());
    return err == EPIPE || err == ECONNRESET;
  }
  const bool closed = ClosedByListener(*announced);
  ::close(*announced);
  return closed;
}

// A connected socket that says nothing, as a stranger's would.
int Silent(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections of the listener's own user that say nothing, more than it has places for, keep
// no process from being watched: a new announcement takes the place of the oldest silent one and
// is told, and so is its end. An announcement the listener does not watch is closed at once and
// holds no place; only places that all hold watched presences turn a new connection away.
// A listener's places and their peers take more descriptors than a user's usual soft limit
// (1,024): the daemon lifts it to the hard limit as it starts, and so do the tests that fill them.
void LiftDescriptorLimit() {
  auto lifted = RaiseDescriptorLimit();
  ASSERT_TRUE(lifted) << lifted.error().Message();
  ASSERT_GE(*lifted, 4 * kMaxPresencePeers) << "the hard descriptor limit is too low for this test";
}

TEST(Presence, SilentConnectionsGiveTheirPlacesToAnnouncements) {
  ASSERT_NO_FATAL_FAILURE(LiftDescriptorLimit());
  TempDir dir;
  Events events;
  auto listener = PresenceListener::Listen(dir.path(), "p.sock", events.Handlers());
  ASSERT_TRUE(listener) << listener.error().Message();
  std::vector<int> silent;
  for (size_t i = 0; i < kMaxPresencePeers + 76; ++i) {
    const int fd = Silent(dir.Join("p.sock"));
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  // The oldest gave their places to the newest, so the listener has taken them all.
  for (size_t i = 0; i < silent.size() - kMaxPresencePeers; ++i) {
    ASSERT_TRUE(ClosedByListener(silent[i])) << i;
  }
  auto dropped = Announce(dir.path(), "p.sock", "drop me");
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_TRUE(ClosedByListener(*dropped));
  ::close(*dropped);
  auto held = Announce(dir.path(), "p.sock", "session one");
  ASSERT_TRUE(held) << held.error().Message();
  std::vector<std::string> seen = events.Await(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("x") && seen[0].ends_with(" drop me")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("+") && seen[1].ends_with(" session one")) << seen[1];
  // The next oldest silent one gave its place (to the dropped announcement, whose place then
  // went to the kept one); the newest are still held.
  EXPECT_TRUE(ClosedByListener(silent[silent.size() - kMaxPresencePeers]));
  pollfd newest{silent.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&newest, 1, 0), 0);
  ::close(*held);
  seen = events.Await(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "-" + seen[1].substr(1, seen[1].find(' ') - 1));
  for (int fd : silent) ::close(fd);

  // Every place a watched presence: one more is turned away, and none of them is. They come in
  // batches the listener's queue of new connections holds, each told before the next (Announce
  // never waits for a place in that queue).
  std::vector<int> watched;
  constexpr size_t kBatch = 64;
  for (size_t i = 0; i < kMaxPresencePeers; ++i) {
    auto fd = Announce(dir.path(), "p.sock", "watched " + std::to_string(i));
    ASSERT_TRUE(fd) << i << ": " << fd.error().Message();
    watched.push_back(*fd);
    if (watched.size() % kBatch == 0 || watched.size() == kMaxPresencePeers) {
      ASSERT_EQ(events.Await(3 + watched.size()).size(), 3 + watched.size());
    }
  }
  EXPECT_TRUE(TurnedAway(Announce(dir.path(), "p.sock", "one too many")));
  // Nothing was told of it, and the places are all still held.
  EXPECT_EQ(events.Await(3 + kMaxPresencePeers).size(), 3 + kMaxPresencePeers);
  pollfd first{watched.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&first, 1, 0), 0);
  for (int fd : watched) ::close(fd);
}

// While the listener's thread is busy (here in a handler that waits), as many processes as it
// has places can connect and announce themselves: they wait in its queue, none is refused, and
// each is told once the thread is free.
TEST(Presence, ConnectionsWaitInTheQueueWhileTheListenerIsBusy) {
  ASSERT_NO_FATAL_FAILURE(LiftDescriptorLimit());
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  Events events;
  PresenceListener::Handlers told = events.Handlers();
  auto listener = PresenceListener::Listen(dir.path(), "p.sock",
                                           {.announced =
                                                [&](const Presence& p) {
                                                  if (p.line == "hold") {
                                                    std::unique_lock lock(mu);
                                                    held = true;
                                                    cv.notify_all();
                                                    cv.wait(lock, [&] { return released; });
                                                  }
                                                  return told.announced(p);
                                                },
                                            .ended = told.ended});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  // The handler lets the thread go before the listener stops, however the test ends.
  std::shared_ptr<void> released_at_end(nullptr, [&](void*) { release(); });
  auto holder = Announce(dir.path(), "p.sock", "hold");
  ASSERT_TRUE(holder) << holder.error().Message();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  std::vector<int> queued;
  for (size_t i = 0; i < kMaxPresencePeers - 1; ++i) {
    auto fd = Announce(dir.path(), "p.sock", "queued " + std::to_string(i));
    ASSERT_TRUE(fd) << i << ": " << fd.error().Message();
    queued.push_back(*fd);
  }
  release();
  const std::vector<std::string> seen = events.Await(kMaxPresencePeers);
  ASSERT_EQ(seen.size(), kMaxPresencePeers);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].starts_with("+")) << seen[i];
  }
  // Every place is a watched presence's: one more is closed, untold.
  EXPECT_TRUE(TurnedAway(Announce(dir.path(), "p.sock", "one more")));
  EXPECT_EQ(events.Await(kMaxPresencePeers).size(), kMaxPresencePeers);
  for (int fd : queued) ::close(fd);
  ::close(*holder);
}

// A process of the listener's user that keeps many connections busy (a byte every 300 ms,
// never a line) beside processes that connect, announce and reconnect without pause hides
// nobody's end: a held presence made meanwhile is kept, and told ended when it goes. What the
// listener's process spent meanwhile is printed.
TEST(Presence, BusyAndChurningConnectionsHideNoEnd) {
  TempDir dir;
  // Only this process's announcement is watched; the churn's are let go.
  Events events([](const Presence& p) { return p.pid == ::getpid(); });
  auto listener = PresenceListener::Listen(dir.path(), "p.sock", events.Handlers());
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string path = dir.Join("p.sock");
  // Each load process says "up" once its connections are made.
  std::unique_ptr<Child> busy = Peer(kBusyPresenceConnections, path);
  ASSERT_NE(busy, nullptr);
  ASSERT_EQ(FirstLine(*busy), "up");
  std::vector<std::unique_ptr<Child>> churn;
  for (int i = 0; i < 4; ++i) {
    churn.push_back(
        Peer("os.chdir(os.path.dirname(sys.argv[1]))\n"
             "n=0\n"
             "while True:\n"
             "  s=socket.socket(socket.AF_UNIX)\n"
             "  s.setblocking(False)\n"
             "  try:\n"
             "    s.connect(os.path.basename(sys.argv[1]))\n"
             "    s.send(b'session one\\n' if n % 2 else b'unknown\\n')\n"
             "  except OSError:\n"
             "    pass\n"
             "  s.close()\n"
             "  n+=1\n"
             "  if n == 1000: print('up', flush=True)\n",
             path));
    ASSERT_NE(churn.back(), nullptr);
    ASSERT_EQ(FirstLine(*churn.back()), "up");
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<HeldPresence> held = HeldPresence::Start(dir.path(), "p.sock", "session one");
  ASSERT_NE(held, nullptr);
  std::vector<std::string> seen = events.Await(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("+") && seen[0].ends_with(" session one")) << seen[0];
  held.reset();
  seen = events.Await(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "-" + seen[0].substr(1, seen[0].find(' ') - 1));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("listener process: %.3f s of CPU in %.3f s of churn\n", cpu, wall);
  for (auto& c : churn) EXPECT_TRUE(c->KillGroup());
  EXPECT_TRUE(busy->KillGroup());
}

// A held presence that the listener let go (it did not watch it, or nobody listened yet)
// announces itself again until it is kept, and its end is told when the value goes.
TEST(Presence, AHeldPresenceAnnouncesItselfAgainUntilKept) {
  TempDir dir;
  std::unique_ptr<HeldPresence> early = HeldPresence::Start(dir.path(), "p.sock", "session one");
  ASSERT_NE(early, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  int refusals = 2;
  auto listener = PresenceListener::Listen(dir.path(), "p.sock",
                                           {.announced =
                                                [&](const Presence& p) {
                                                  std::lock_guard lock(mu);
                                                  const bool keep = refusals-- <= 0;
                                                  seen.push_back((keep ? "+" : "x") + p.line);
                                                  cv.notify_all();
                                                  return keep;
                                                },
                                            .ended =
                                                [&](const Presence& p) {
                                                  std::lock_guard lock(mu);
                                                  seen.push_back("-" + p.line);
                                                  cv.notify_all();
                                                }});
  ASSERT_TRUE(listener) << listener.error().Message();
  auto await = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::minutes(1), [&] { return seen.size() >= n; });
    return seen;
  };
  EXPECT_EQ(await(3), (std::vector<std::string>{"xsession one", "xsession one", "+session one"}));
  EXPECT_GE(early->Announcements(), 3u);
  early.reset();
  EXPECT_EQ(await(4).back(), "-session one");
}

// Once stopped, the listener's name is gone and nothing more is told.
TEST(Presence, AStoppedListenerTellsNothingMore) {
  TempDir dir;
  Events events;
  auto listener = PresenceListener::Listen(dir.path(), "p.sock", events.Handlers());
  ASSERT_TRUE(listener) << listener.error().Message();
  auto held = Announce(dir.path(), "p.sock", "one");
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(events.Await(1).size(), 1u);
  (*listener)->Stop();
  ::close(*held);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("p.sock")));
  EXPECT_FALSE(Announce(dir.path(), "p.sock", "two"));
  EXPECT_EQ(events.Await(1).size(), 1u);
  // A file of another kind in the socket's place is never replaced.
  ASSERT_EQ(::mkfifo(dir.Join("f").c_str(), 0600), 0);
  EXPECT_FALSE(PresenceListener::Listen(dir.path(), "f", events.Handlers()));
}

}  // namespace
}  // namespace darovidiz::platform::process
