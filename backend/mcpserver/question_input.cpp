// The question request check.
#include "mcpserver/question_input.h"

#include <set>
#include <string>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

const errors::Error kInvalid("invalid question");

bool WhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

bool QuestionText(std::string_view s, size_t bound, bool blank_allowed) {
  // The bound counts bytes, not characters. Validity has to be settled before the loop, which
  // takes each sequence length from the lead byte and reads the bytes after it with no check
  // against the end.
  if (s.size() > bound || !platform::text::ValidUTF8(s)) return false;
  bool blank = true;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // For the bytes E2 80 AE the lead gives n = 3 and cp = 2; the two loop steps make it 0x80 and
    // then 0x202e, which the range test below refuses.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    // Control characters but tab, line feed and carriage return, and the bidirectional
    // embeddings, overrides and isolates, which could make a question read other than it is.
    const bool control =
        (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7f && cp <= 0x9f);
    if (control || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return false;
    if (!WhiteSpace(cp)) blank = false;
    i += n;
  }
  // An empty text skips the loop with blank still true, so it passes only where blank is allowed.
  return blank_allowed || !blank;
}

namespace {

// The string member name of o, when it is one and passes the text rule; absent: the empty
// text when optional.
bool Text(const canonical::ObjectView& o, std::string_view name, size_t bound, bool blank,
          bool optional) {
  const canonical::Value* v = o.Find(name);
  // Optional alone does not excuse a missing member: the text that stands in for it is empty, so
  // blank has to be allowed too. A member that is present but not a string is refused either way.
  if (v == nullptr) return optional && blank;
  return v->IsString() && QuestionText(v->AsString(), bound, blank);
}

bool OnlyMembers(const canonical::ObjectView& o, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : o) {
    bool known = false;
    for (std::string_view n : names) known = known || key == n;
    if (!known) return false;
  }
  return true;
}

}  // namespace

errors::Status QuestionInput(const canonical::Object& arguments) {
  const canonical::Value whole(arguments);
  // The whole has a limit of its own: three questions with eight options each, every text at its
  // bound, come to 47184 bytes of text, so parts that each pass can still be too much together.
  auto encoded = canonical::Encode(whole);
  if (!encoded || encoded->size() > 32768) return errors::Fail(kInvalid);
  const canonical::ObjectView body = whole.AsObject();
  if (!OnlyMembers(body, {"request_id", "questions"})) return errors::Fail(kInvalid);
  const canonical::Value* id = body.Find("request_id");
  if (id == nullptr || !id->IsString() || id->AsString().size() < 8 ||
      !QuestionText(id->AsString(), 128, false)) {
    return errors::Fail(kInvalid);
  }
  const canonical::Value* questions = body.Find("questions");
  if (questions == nullptr || !questions->IsArray() || questions->AsArray().empty() ||
      questions->AsArray().size() > 3) {
    return errors::Fail(kInvalid);
  }
  std::set<std::string, std::less<>> question_ids;
  for (const canonical::Value& q : questions->AsArray()) {
    if (!q.IsObject()) return errors::Fail(kInvalid);
    const canonical::ObjectView o = q.AsObject();
    // The order matters: Text has shown that id is there and is a string before the result of Find
    // is dereferenced, and insert gives false in second for an id that an earlier question used.
    if (!OnlyMembers(o, {"id", "header", "question", "options", "allow_free_text"}) ||
        !Text(o, "id", 128, false, false) ||
        !question_ids.insert(std::string(o.Find("id")->AsString())).second ||
        !Text(o, "header", 80, true, true) || !Text(o, "question", 4096, false, false)) {
      return errors::Fail(kInvalid);
    }
    const canonical::Value* free = o.Find("allow_free_text");
    if (free != nullptr && !free->IsBool()) return errors::Fail(kInvalid);
    const canonical::Value* options = o.Find("options");
    size_t count = 0;
    if (options != nullptr) {
      if (!options->IsArray() || options->AsArray().size() > 8) return errors::Fail(kInvalid);
      // Made anew for each question, so two questions may both have an option a, while one
      // question may not repeat it.
      std::set<std::string, std::less<>> option_ids;
      for (const canonical::Value& opt : options->AsArray()) {
        if (!opt.IsObject()) return errors::Fail(kInvalid);
        const canonical::ObjectView p = opt.AsObject();
        if (!OnlyMembers(p, {"id", "label", "description"}) || !Text(p, "id", 128, false, false) ||
            !option_ids.insert(std::string(p.Find("id")->AsString())).second ||
            !Text(p, "label", 300, false, false) || !Text(p, "description", 1000, true, true)) {
          return errors::Fail(kInvalid);
        }
      }
      count = options->AsArray().size();
    }
    // Absent and empty options both leave count at 0. Leaving out allow_free_text counts as
    // allowing it, so only an explicit false without options is refused.
    if (count == 0 && free != nullptr && !free->AsBool()) {
      return errors::Fail("question has no input");
    }
  }
  return {};
}

}  // namespace darovidiz::mcpserver
