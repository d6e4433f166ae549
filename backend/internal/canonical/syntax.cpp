// The JSON syntax check: RFC 8259 grammar only, without building a value.
#include <vector>

#include "internal/canonical/bytes.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::canonical {

namespace {

class Checker {
 public:
  explicit Checker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Document() {
    Space();
    if (!Value()) return false;
    Space();
    return p_ == end_;
  }

 private:
  // One value; arrays and objects keep their open brackets on stack_ instead of recursing.
  bool Value() {
    for (;;) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '[' || c == '{') {
        if (stack_.size() >= static_cast<size_t>(kMaxSyntaxDepth)) return false;
        ++p_;
        Space();
        const bool object = c == '{';
        stack_.push_back(object);
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else {
          if (object && !Key()) return false;
          continue;  // the first element or member value
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a complete value: close containers or move to their next element.
      for (;;) {
        if (stack_.empty()) return true;
        Space();
        if (p_ == end_) return false;
        const bool object = stack_.back();
        if (*p_ == ',') {
          ++p_;
          Space();
          if (object && !Key()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        stack_.pop_back();
      }
    }
  }

  // A member key and its colon, leaving p_ at the member's value.
  bool Key() {
    if (p_ == end_ || *p_ != '"' || !String()) return false;
    Space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    Space();
    return true;
  }

  bool Scalar() {
    switch (*p_) {
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool Hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Moves p_ over the bytes a string holds as they are (neither a quote, a backslash nor a
  // control character), many at a time.
  void Plain() { p_ = detail::SkipUnescaped(p_, end_); }

  bool String() {
    ++p_;  // the opening quote
    while (p_ != end_) {
      Plain();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_ || !Hex(*p_)) return false;
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  void Space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  const char* p_;
  const char* end_;
  std::vector<bool> stack_;  // true for an object
};

}  // namespace

bool IsJSONText(std::string_view text) { return Checker(text).Document(); }

}  // namespace darovidiz::canonical
