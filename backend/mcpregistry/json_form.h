// The JSON forms of the registry's own documents: members in the order written, strings with
// "<", ">", "&", U+2028 and U+2029 escaped, compact or indented by two spaces per level (an
// empty array or object stays "[]" or "{}").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::mcpregistry {

class JSONForm {
 public:
  explicit JSONForm(bool indent) : indent_(indent) {}

  JSONForm& BeginObject() { return Open('{'); }
  JSONForm& EndObject() { return Close('}'); }
  JSONForm& BeginArray() { return Open('['); }
  JSONForm& EndArray() { return Close(']'); }
  JSONForm& Key(std::string_view key);
  JSONForm& String(std::string_view s);
  JSONForm& Bool(bool b);
  JSONForm& Uint(uint64_t n);
  JSONForm& Int(int64_t n);
  JSONForm& Null();
  // A list of strings, or null when absent.
  JSONForm& Strings(const std::optional<std::vector<std::string>>& list);
  // An object of strings in key order, or null when absent.
  JSONForm& StringMap(const std::optional<std::map<std::string, std::string>>& map);
  // A JSON text already in its final form, as one value.
  JSONForm& Raw(std::string_view json);

  std::string Take() { return std::move(out_); }

 private:
  JSONForm& Open(char c);
  JSONForm& Close(char c);
  void BeforeValue();
  void Newline();

  bool indent_;
  std::string out_;
  // Per open container: how many items it holds so far.
  std::vector<size_t> counts_;
  bool after_key_ = false;
};

// The launch members every server record opens with, in their stored order.
template <class Server>
void AppendServerLaunch(JSONForm& w, const Server& s) {
  w.Key("id").String(s.id);
  w.Key("name").String(s.name);
  w.Key("command").String(s.command);
  w.Key("args").Strings(s.args);
  w.Key("envRefs").StringMap(s.env_refs);
  w.Key("enabled").Bool(s.enabled);
}

}  // namespace darovidiz::mcpregistry
