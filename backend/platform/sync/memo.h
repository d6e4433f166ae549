// A bounded memory of answers by the exact text they were computed from, for answers that are a
// function of that text alone (a decoding, a check of a stored row's values). A key is compared
// byte for byte, never by a digest. Past either bound (entries, or bytes of keys and values) the
// memory is cleared whole and starts again; a key longer than the byte bound is never kept.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace darovidiz::platform::sync {

template <class V>
class BoundedMemo {
 public:
  BoundedMemo(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  BoundedMemo(const BoundedMemo&) = delete;
  BoundedMemo& operator=(const BoundedMemo&) = delete;

  // The answer kept for exactly this key, copied out.
  std::optional<V> Find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Keeps value for key; value_bytes is what the value holds beyond its own object. A key
  // already kept keeps its first answer.
  void Remember(std::string_view key, V value, size_t value_bytes) {
    Keep(key, std::move(value), value_bytes, false);
  }

  // Keeps value for key in place of any answer kept for it before. The bytes the replaced
  // answer held still count until the memory is next cleared.
  void Replace(std::string_view key, V value, size_t value_bytes) {
    Keep(key, std::move(value), value_bytes, true);
  }

  // How many answers are kept now.
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void Keep(std::string_view key, V value, size_t value_bytes, bool replace) {
    const size_t cost = key.size() + value_bytes;
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (!replace) return;
      entries_.erase(it);
    }
    if (cost > max_bytes_ || max_entries_ == 0) return;
    if (entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_) {
      entries_.clear();
      bytes_ = 0;
    }
    bytes_ += cost;
    entries_.emplace(std::string(key), std::move(value));
  }

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, V, TextHash, std::equal_to<>> entries_;
  size_t bytes_ = 0;
};

}  // namespace darovidiz::platform::sync
