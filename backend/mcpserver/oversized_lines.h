// The watch of the MCP server's input for the ids of lines too long to be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace darovidiz::mcpserver {

// Follows the input as it is read for the one thing a line too long to be read still gives: the
// raw id of its request (the top-level "id" member), so that the request is answered as an error
// rather than left waiting; a client waits for every request it sent.
class OversizedLines {
 public:
  void Feed(std::string_view bytes) {
    for (const char c : bytes) Step(c);
  }
  // The end of the input: a last line without its line feed ends too.
  void End() {
    if (length_ > 0) EndLine();
  }
  // The raw ids of the oversized lines ended since the last call that carried one.
  std::vector<std::string> Take() { return std::exchange(ids_, {}); }

 private:
  static constexpr size_t kMaxIDBytes = 256;

  void Append(char c) {
    if (id_.size() <= kMaxIDBytes) id_.push_back(c);
  }
  void Step(char c) {
    ++length_;
    if (c == '\n') return EndLine();
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          key_done_ = true;
          return;
        }
      }
      if (in_key_) {
        if (key_.size() < 8) key_.push_back(c);
      } else if (capturing_) {
        Append(c);
      }
      return;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_key_) {
          in_key_ = true;
          expect_key_ = false;
          key_.clear();
          return;
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        if (depth_ == 1) Finish();
        --depth_;
        return;
      case ':':
        if (depth_ == 1 && key_done_) {
          key_done_ = false;
          capturing_ = key_ == "id";
          id_.clear();
          return;
        }
        break;
      case ',':
        if (depth_ == 1) {
          Finish();
          expect_key_ = true;
          return;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
        if (depth_ == 1) return;
        break;
      default:
        break;
    }
    if (capturing_) Append(c);
  }
  void Finish() {
    if (capturing_ && !id_.empty() && id_.size() <= kMaxIDBytes) found_ = id_;
    capturing_ = false;
  }
  void EndLine();

  int64_t length_ = 0;
  int depth_ = 0;
  bool in_string_ = false, escape_ = false;
  bool expect_key_ = false, in_key_ = false, key_done_ = false, capturing_ = false;
  std::string key_, id_, found_;
  std::vector<std::string> ids_;
};

}  // namespace darovidiz::mcpserver
