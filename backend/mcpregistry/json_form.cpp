/*
 * Builds JSON text piece by piece in one string. Each value or key first passes BeforeValue, which
 * writes the comma and line break it needs, so callers never write separators. A stack of item
 * counts, one per open container, gives both the comma rule and the indentation depth. Begin and
 * end calls must pair up, and each key must be followed by one value.
 */
#include "mcpregistry/json_form.h"

#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::mcpregistry {

void JSONForm::Newline() {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

void JSONForm::BeforeValue() {
  // A value after its key stays on the key's line and is not counted again; the key was already
  // counted as the item.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  Newline();
}

JSONForm& JSONForm::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  counts_.push_back(0);
  return *this;
}

JSONForm& JSONForm::Close(char c) {
  const size_t n = counts_.back();
  // Popped before the line break, so the closing bracket is indented like the line that opened the
  // container. A count of zero skips the break and gives "[]" or "{}".
  counts_.pop_back();
  if (n > 0) Newline();
  out_.push_back(c);
  return *this;
}

JSONForm& JSONForm::Key(std::string_view key) {
  BeforeValue();
  jsonwriter::AppendString(out_, key);
  out_.append(indent_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

JSONForm& JSONForm::String(std::string_view s) {
  BeforeValue();
  jsonwriter::AppendString(out_, s);
  return *this;
}

JSONForm& JSONForm::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
  return *this;
}

JSONForm& JSONForm::Uint(uint64_t n) {
  BeforeValue();
  out_.append(std::to_string(n));
  return *this;
}

JSONForm& JSONForm::Int(int64_t n) {
  BeforeValue();
  out_.append(std::to_string(n));
  return *this;
}

JSONForm& JSONForm::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JSONForm& JSONForm::Strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Null();
  BeginArray();
  for (const std::string& item : *list) String(item);
  return EndArray();
}

JSONForm& JSONForm::StringMap(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return Null();
  BeginObject();
  for (const auto& [k, v] : *map) Key(k).String(v);
  return EndObject();
}

// The text is neither checked nor indented again.
JSONForm& JSONForm::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace darovidiz::mcpregistry
