// The server's accept loop: its own thread and epoll set, over the listener, a wake-up descriptor
// and the clients told busy whose close waits for what they still send.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/http/server_internal.h"
#include "platform/text/ascii.h"

namespace darovidiz::platform::http::detail {

namespace {

// Reads and drops what fd holds, up to a bound: a close with bytes left unread would reset the
// connection, and with it an answer the client has not read yet. True once the client has ended
// its side (or the connection failed): nothing more can come.
bool DropReceived(int fd) {
  std::array<char, 16384> discard;
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  return false;
}

Status Failed(std::string_view what) {
  return errors::Fail("http: accept loop: " + std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string AcceptLoop::BusyBytes(const Response& busy) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(busy.status));
  std::string out = "HTTP/1.1 " + std::to_string(busy.status) + " " +
                    std::string(reason.data(), reason.size()) + "\r\n";
  for (const HeaderField& f : busy.headers) {
    if (text::EqualFoldAscii(f.name, "Connection") ||
        text::EqualFoldAscii(f.name, "Content-Length"))
      continue;
    out += f.name + ": " + f.value + "\r\n";
  }
  out += "Connection: close\r\nContent-Length: " + std::to_string(busy.body.size()) + "\r\n\r\n";
  out += busy.body;
  return out;
}

AcceptLoop::AcceptLoop(int listener, Bounds bounds, Handoff handoff)
    : max_lingering_(std::max<size_t>(bounds.max_lingering, 1)),
      max_parked_(std::max<size_t>(bounds.max_parked, 1)),
      busy_(std::move(bounds.busy)),
      listener_(listener),
      linger_(bounds.linger),
      park_(bounds.park),
      handoff_(std::move(handoff)) {}

AcceptLoop::~AcceptLoop() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : to_refuse_) ::close(fd);
  for (int fd : taken_) ::close(fd);
  for (const auto* parked : {&ready_, &unready_}) {
    for (const auto& [number, p] : *parked) ::close(p.fd);
  }
  CloseAllLingering();
  for (int fd : {reserve_, wake_, epoll_}) {
    if (fd >= 0) ::close(fd);
  }
}

Status AcceptLoop::Start() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return Failed("epoll");
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return Failed("eventfd");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) return Failed("watch");
  // Watched for readiness only once taking begins.
  epoll_event listener{};
  listener.data.u64 = kListenerKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listener) != 0) return Failed("watch");
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserve_ < 0) return Failed("reserve");
  thread_ = std::thread([this] { Run(); });
  return {};
}

void AcceptLoop::Serving() {
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  Wake();
}

void AcceptLoop::Hold(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  Wake();
}

void AcceptLoop::Refuse(int fd) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (ending_) {
      ::close(fd);
      return;
    }
    wake = to_refuse_.empty();
    to_refuse_.push_back(fd);
  }
  if (wake) Wake();
}

void AcceptLoop::ParkAgain(Taken taken) {
  {
    std::lock_guard lock(mu_);
    if (ending_) {
      ::close(taken.fd);
      return;
    }
    to_park_again_.push_back(taken);
  }
  Wake();
}

void AcceptLoop::SetAllowance(int64_t allowance) {
  allowance_.store(allowance, std::memory_order_release);
  // Parked connections take the room first: the loop looks at once.
  if (allowance > 0 && parked_.load(std::memory_order_acquire) > 0) Wake();
}

std::vector<int> AcceptLoop::StopTaking() {
  std::vector<int> taken;
  {
    std::lock_guard lock(take_mu_);
    stopped_ = true;
    // The parked ones came before those still taken, and by their numbers among themselves.
    std::map<uint64_t, int> parked;
    for (const auto* from : {&ready_, &unready_}) {
      for (const auto& [number, p] : *from) parked.emplace(number, p.fd);
    }
    for (const auto& [number, fd] : parked) {
      Unwatch(fd);
      taken.push_back(fd);
    }
    ready_.clear();
    unready_.clear();
    parked_.store(0, std::memory_order_release);
    taken.insert(taken.end(), taken_.begin(), taken_.end());
    taken_.clear();
  }
  Wake();
  return taken;
}

void AcceptLoop::CloseRefused() {
  {
    std::lock_guard lock(mu_);
    close_refused_ = true;
  }
  Wake();
}

void AcceptLoop::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the loop.
  (void)!::write(wake_, &one, sizeof one);
}

void AcceptLoop::Run() {
  std::array<epoll_event, 256> events;
  std::vector<int> refuse;
  std::vector<Taken> again;
  while (true) {
    bool serving, held;
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
      refuse.swap(to_refuse_);
      again.swap(to_park_again_);
      serving = serving_;
      held = held_;
      closing_refused_ = close_refused_;
    }
    if (closing_refused_) CloseAllLingering();
    for (int fd : refuse) TellBusy(fd);
    refuse.clear();
    if (!again.empty()) {
      std::lock_guard lock(take_mu_);
      // The last given back came first among them: each is numbered before the one before it.
      for (auto it = again.rbegin(); it != again.rend(); ++it) {
        if (stopped_) {
          taken_.push_front(it->fd);
        } else {
          Park(it->fd, --next_again_number_, it->since);
        }
      }
      again.clear();
    }

    const auto now = Clock::now();
    if (resume_at_ && now >= *resume_at_) resume_at_.reset();
    bool more;
    {
      std::lock_guard lock(take_mu_);
      // Past the parked bound the kernel's queue holds the clients, in the order they came.
      const bool take = !stopped_ && serving && !held && !resume_at_ && ParkRoom() > 0;
      if (stopped_) {
        watching_ = false;  // the listener may be closed by now: it is not touched again
      } else {
        Watch(take);
      }
      more = take && listener_ready_ && Take();
    }
    Answer();
    ExpireLingering(now);

    int timeout_ms = -1;
    std::optional<Clock::time_point> next = resume_at_;
    auto sooner = [&](Clock::time_point until) {
      if (!next || until < *next) next = until;
    };
    {
      std::lock_guard lock(take_mu_);
      if (more || !taken_.empty()) timeout_ms = 0;
      // Room to park came back as connections were handed on: the listener is watched again.
      if (!stopped_ && !watching_ && serving && !held && !resume_at_ && ParkRoom() > 0)
        timeout_ms = 0;
      for (const auto* parked : {&ready_, &unready_}) {
        if (!parked->empty()) sooner(parked->begin()->second.until);
      }
    }
    if (timeout_ms != 0) {
      if (!lingering_.empty()) sooner(lingering_.begin()->second.until);
      if (next) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
      }
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      if (key == kWakeKey) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      } else if (key == kListenerKey) {
        listener_ready_ = true;
      } else if (lingering_.contains(key)) {
        EndLinger(key);
      } else {
        LookAtParked(key);
      }
    }
  }
}

void AcceptLoop::Watch(bool on) {
  if (on == watching_) return;
  epoll_event listener{};
  listener.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  listener.data.u64 = kListenerKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &listener) == 0) watching_ = on;
  // Looked at again as soon as it is watched: what came meanwhile is taken.
  if (watching_) listener_ready_ = true;
}

bool AcceptLoop::Take() {
  for (size_t i = 0; i < kTakeBatch; ++i) {
    if (ParkRoom() == 0) return true;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      taken_.push_back(fd);
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        listener_ready_ = false;
        return false;
      case EINTR:
      case ECONNABORTED:  // that client has gone already
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
        if (ShedOne()) continue;
        break;
      default:
        break;
    }
    // Short of memory, or of descriptors with none kept aside: the queue is looked at again in a
    // moment.
    resume_at_ = Clock::now() + kShortOfResources;
    return false;
  }
  return true;
}

bool AcceptLoop::ShedOne() {
  if (reserve_ < 0) {
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_ < 0) return false;
  }
  ::close(reserve_);
  reserve_ = -1;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  const int accept_errno = errno;
  if (fd >= 0) {
    (void)DropReceived(fd);
    (void)::send(fd, busy_.data(), busy_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  }
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (accept_errno == EAGAIN || accept_errno == EWOULDBLOCK)) {
    listener_ready_ = false;
    return false;
  }
  return reserve_ >= 0;
}

bool AcceptLoop::Allowed() { return allowance_.fetch_sub(1, std::memory_order_acq_rel) > 0; }

void AcceptLoop::Answer() {
  std::vector<Taken> handed;
  const auto now = Clock::now();
  std::lock_guard lock(take_mu_);
  if (!stopped_) ExpireParked(now);
  // The room goes to the parked ones first: those whose request has come, then the others, each
  // in the order they came.
  for (auto* parked : {&ready_, &unready_}) {
    while (!parked->empty() && Allowed()) {
      Unwatch(parked->begin()->second.fd);
      handed.push_back({parked->begin()->second.fd, parked->begin()->second.until - park_});
      parked->erase(parked->begin());
    }
  }
  CountParked();
  size_t parked = 0;
  while (!taken_.empty() && parked < kAnswerBatch) {
    const int fd = taken_.front();
    taken_.pop_front();
    if (ready_.empty() && unready_.empty() && Allowed()) {
      handed.push_back({fd, now});
    } else {
      Park(fd);
      ++parked;
    }
  }
  // Under the lock, so that what StopTaking returns and what was handed on are all there is.
  if (!handed.empty()) handoff_(handed);
}

void AcceptLoop::TellOldestBusy(std::map<uint64_t, Parked>& parked) {
  const int fd = parked.begin()->second.fd;
  parked.erase(parked.begin());
  Unwatch(fd);
  TellBusy(fd);
}

void AcceptLoop::RoomToPark() {
  const bool full = unready_.size() + ready_.size() >= max_parked_;
  if (!unready_.empty() && (full || unready_.size() >= MaxUnready()))
    return TellOldestBusy(unready_);
  if (full && !ready_.empty()) TellOldestBusy(ready_);
}

void AcceptLoop::Park(int fd, std::optional<uint64_t> again,
                      std::optional<Clock::time_point> since) {
  RoomToPark();
  const uint64_t number = again.value_or(++next_number_);
  // Edge-triggered: each arrival of bytes is looked at once, what is left unread stays for the
  // server.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = number;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return TellBusy(fd);
  unready_.emplace(number, Parked{fd, since.value_or(Clock::now()) + park_});
  CountParked();
  // One parked again may have its request whole already (no edge will come for it).
  if (again) LookAtParked(number, false);
}

void AcceptLoop::LookAtParked(uint64_t number, bool lock_taking) {
  std::unique_lock<std::mutex> lock;
  if (lock_taking) lock = std::unique_lock(take_mu_);
  auto it = unready_.find(number);
  if (it == unready_.end()) return;  // handed on, told busy or ready already
  std::array<char, kPeekBytes> head;
  ssize_t n;
  do {
    n = ::recv(it->second.fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    const std::string_view got(head.data(), static_cast<size_t>(n));
    if (got.find("\r\n\r\n") != std::string_view::npos || got.size() == head.size()) {
      ready_.insert(unready_.extract(it));
      CountParked();
    }
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // The client went before its request came whole: nothing to answer.
  ::close(it->second.fd);
  unready_.erase(it);
  CountParked();
}

void AcceptLoop::Unwatch(int fd) { (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void AcceptLoop::ExpireParked(Clock::time_point now) {
  for (auto* parked : {&ready_, &unready_}) {
    while (!parked->empty() && parked->begin()->second.until <= now) TellOldestBusy(*parked);
  }
  CountParked();
}

void AcceptLoop::TellBusy(int fd) {
  if (closing_refused_) {
    ::close(fd);
    return;
  }
  // The answer waits for the end of the sending side, and both go out in one segment.
  ssize_t n;
  do {
    n = ::send(fd, busy_.data(), busy_.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
  } while (n < 0 && errno == EINTR);
  // A new connection's send buffer takes the answer whole: anything else is a client gone.
  if (n != static_cast<ssize_t>(busy_.size()) || ::shutdown(fd, SHUT_WR) != 0) {
    ::close(fd);
    return;
  }
  Linger(fd);
}

void AcceptLoop::Linger(int fd) {
  while (lingering_.size() >= max_lingering_) {
    ::close(lingering_.begin()->second.fd);
    lingering_.erase(lingering_.begin());
  }
  const uint64_t number = ++next_number_;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = number;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  lingering_.emplace(number, Lingering{fd, Clock::now() + linger_});
}

void AcceptLoop::EndLinger(uint64_t number) {
  auto it = lingering_.find(number);
  if (it == lingering_.end()) return;  // closed earlier in the same round of events
  // What came is read; the close waits for the client's end, or the deadline.
  if (!DropReceived(it->second.fd)) return;
  ::close(it->second.fd);
  lingering_.erase(it);
}

void AcceptLoop::ExpireLingering(Clock::time_point now) {
  while (!lingering_.empty() && lingering_.begin()->second.until <= now) {
    ::close(lingering_.begin()->second.fd);
    lingering_.erase(lingering_.begin());
  }
}

void AcceptLoop::CloseAllLingering() {
  for (auto& [number, l] : lingering_) ::close(l.fd);
  lingering_.clear();
}

}  // namespace darovidiz::platform::http::detail
