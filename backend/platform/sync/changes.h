// Change notices by key: a writer says that what a key names has changed, and a reader that
// saw the key's stamp before it read waits until the stamp moves on, a time comes or its
// context ends. A reader that polls anyway uses it to wake early, so a missed notice costs
// only the poll interval.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sync/context.h"

namespace darovidiz::platform::sync {

class Changes {
 public:
  // The key's current stamp; 0 for a key no notice named yet (or one let go since).
  uint64_t Stamp(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.stamp;
  }

  // How many readers wait on the key now.
  size_t Watching(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.watchers;
  }

  // What the key names has changed. Stamps come from one counter, so a key let go and named
  // again never repeats a stamp a reader may hold.
  void Notify(std::string_view key) {
    {
      std::lock_guard lock(mu_);
      auto it = keys_.find(key);
      if (it == keys_.end()) {
        if (keys_.size() >= kLetGoAbove) LetGoUnwatched();
        it = keys_.emplace(std::string(key), Key{}).first;
      }
      it->second.stamp = ++last_;
    }
    cv_.notify_all();
  }

  // Waits until the key's stamp differs from seen (true), or until the time comes or the
  // context ends (false).
  bool WaitPast(std::string_view key, uint64_t seen, TimePoint until, const Context& ctx) const {
    bool stop = false;  // the context ended; set under mu_
    auto wake = WakeOnDone(ctx, mu_, cv_, stop);
    std::unique_lock lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) it = keys_.emplace(std::string(key), Key{}).first;
    ++it->second.watchers;
    bool moved = false;
    while (!stop) {
      if (it->second.stamp != seen) {
        moved = true;
        break;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    // The key stays while it is watched, so the iterator holds.
    --it->second.watchers;
    return moved;
  }

 private:
  struct Key {
    uint64_t stamp = 0;
    size_t watchers = 0;
  };
  // Keys of turns long finished are let go once there are this many.
  static constexpr size_t kLetGoAbove = 4096;

  void LetGoUnwatched() {
    std::erase_if(keys_, [](const auto& k) { return k.second.watchers == 0; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::string, Key, std::less<>> keys_;
  uint64_t last_ = 0;
};

}  // namespace darovidiz::platform::sync
