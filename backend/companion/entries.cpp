// The daemon's entry in a host file: the TOML block (edited as text, line by line, the rest of
// the file kept byte for byte) and the JSON member (the document parsed and written again whole).
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "companion/host_files.h"
#include "companion/internal.h"
#include "companion/manager.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::companion {

namespace {

constexpr std::string_view kMarker = "# vantorel-go-companion-v1";
constexpr std::string_view kHeader = "[mcp_servers.vantorel]";
constexpr std::string_view kTableName = "mcp_servers.vantorel";
constexpr std::string_view kManagedBy = "VANTOREL_MANAGED_BY";
constexpr std::string_view kOwner = "vantorel-go-companion-v1";
constexpr std::string_view kEntryName = "vantorel";
// The marker line and the header line of a block.
constexpr size_t kBlockHead = 50;

// Whether the marker at offset at is followed by a line feed, the header and a line feed.
bool HeaderFollows(std::string_view text, size_t at) {
  std::string head = std::string(kMarker) + "\n" + std::string(kHeader) + "\n";
  return text.substr(at).starts_with(head);
}

// The block that begins at the marker at offset at: through the line feed before the next table
// header after the first two lines, or to the end.
std::string_view Block(std::string_view text, size_t at) {
  std::string_view rest = text.substr(at);
  if (rest.size() < kBlockHead) return rest;
  size_t next = Find(rest, "\n[", kBlockHead);
  if (next == std::string_view::npos) return rest;
  return rest.substr(0, next + 1);
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool SafeEnv(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The document written again: members in ascending byte order, two spaces per level, one
// member or element per line, a line feed at the end.
void AppendIndented(std::string& out, const canonical::Value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  switch (v.kind()) {
    case canonical::Kind::Null:
      out += "null";
      return;
    case canonical::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case canonical::Kind::String:
      AppendQuoted(out, v.AsString());
      return;
    case canonical::Kind::Int:
      v.AsInt().AppendTo(out);
      return;
    case canonical::Kind::NumberText:
      out += v.AsNumberText();
      return;
    case canonical::Kind::Float: {
      auto f = canonical::FormatFloat(v.AsFloat());
      out += f ? *f : "0";
      return;
    }
    case canonical::Kind::Array: {
      auto a = v.AsArray();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        indent(depth + 1);
        AppendIndented(out, a[i], depth + 1);
        if (i + 1 < a.size()) out += ',';
        out += '\n';
      }
      indent(depth);
      out += ']';
      return;
    }
    case canonical::Kind::Object: {
      auto o = v.AsObject();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [key, value] : o) {
        indent(depth + 1);
        AppendQuoted(out, key);
        out += ": ";
        AppendIndented(out, value, depth + 1);
        if (++i < o.size()) out += ',';
        out += '\n';
      }
      indent(depth);
      out += '}';
      return;
    }
  }
}

// Host file JSON as read for the view: a repeated member keeps its last value, numbers stay as
// written.
Result<canonical::Value> ParseLenient(std::string_view bytes, bool refuse_repeats) {
  canonical::LenientOptions o;
  o.numbers_as_float = false;
  o.keep_number_text = true;
  o.last_duplicate_wins = !refuse_repeats;
  return canonical::DecodeLenient(bytes, o);
}

// The names of the containers that hold the entry, outermost first.
std::vector<std::string_view> Place(const HostRow& row) {
  if (row.form == HostRow::Form::kJSONOpenCode) return {"mcp", "servers"};
  return {"mcpServers"};
}

std::string_view EnvName(const HostRow& row) {
  return row.form == HostRow::Form::kJSONOpenCode ? "environment" : "env";
}

// The entry member at its place, when every container on the way is an object.
std::optional<canonical::Value> FindEntry(const canonical::Value& doc, const HostRow& row) {
  if (!doc.IsObject()) return std::nullopt;
  canonical::Value at = doc;
  for (std::string_view name : Place(row)) {
    const canonical::Value* next = at.AsObject().Find(name);
    if (next == nullptr || !next->IsObject()) return std::nullopt;
    at = *next;
  }
  const canonical::Value* e = at.AsObject().Find(kEntryName);
  if (e == nullptr) return std::nullopt;
  return *e;
}

Error Unreadable() {
  return Life("ownership_conflict", 409, "The host configuration could not be read safely.");
}
Error NotJSON() {
  return Life("ownership_conflict", 409, "The host configuration is not valid JSON.");
}
// The document to edit: refused when it does not parse, repeats a member name anywhere, or
// holds something other than an object (or nothing at all) at the top or on the way to the
// entry, so that no value of the user's is replaced or dropped.
Result<canonical::Value> EditableDocument(std::string_view bytes, const HostRow& row) {
  std::string_view trimmed = bytes;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' ||
                              trimmed.front() == '\n' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  if (trimmed.empty()) return canonical::Value(canonical::Object{});
  if (!ParseLenient(bytes, false)) return errors::Fail(NotJSON());
  auto doc = ParseLenient(bytes, true);
  if (!doc) return errors::Fail(NotSafeToManage());
  if (doc->IsNull()) return canonical::Value(canonical::Object{});
  if (!doc->IsObject()) return errors::Fail(NotSafeToManage());
  canonical::Value at = *doc;
  for (std::string_view name : Place(row)) {
    const canonical::Value* next = at.AsObject().Find(name);
    if (next == nullptr) break;
    if (!next->IsObject()) return errors::Fail(NotSafeToManage());
    at = *next;
  }
  return *doc;
}

// doc with the entry member set to entry (or removed when entry is absent), creating the
// containers on the way.
canonical::Value WithEntry(const canonical::Value& doc, std::span<const std::string_view> place,
                           const std::optional<canonical::Value>& entry) {
  canonical::Object o = doc.IsObject() ? canonical::Object(doc.AsObject()) : canonical::Object();
  if (place.empty()) {
    if (entry) {
      o.Set(std::string(kEntryName), *entry);
    } else {
      canonical::Object kept;
      for (const auto& [k, v] : o) {
        if (k != kEntryName) kept.Set(k, v);
      }
      o = std::move(kept);
    }
    return canonical::Value(std::move(o));
  }
  const canonical::Value* inner = o.Find(place.front());
  canonical::Value child = inner != nullptr ? *inner : canonical::Value(canonical::Object{});
  if (!entry && inner == nullptr) return canonical::Value(std::move(o));
  o.Set(std::string(place.front()), WithEntry(child, place.subspan(1), entry));
  return canonical::Value(std::move(o));
}

std::string WriteDocument(const canonical::Value& doc) {
  std::string out;
  AppendIndented(out, doc, 0);
  out += '\n';
  return out;
}

}  // namespace

size_t Find(std::string_view text, std::string_view what, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  if (from > text.size()) return npos;
  if (what.size() < 2) return text.find(what, from);
  if (text.size() - from < what.size()) return npos;
  const char* const base = text.data();
  const char* p = base + from;
  // The last place what can start.
  const char* const last = base + (text.size() - what.size());
  const size_t tail = what.size() - 1;
#if defined(__SSE2__)
  // Sixty-four places at a time: those where both what's first and its last byte stand; only
  // they are compared whole.
  const __m128i first_byte = _mm_set1_epi8(what.front());
  const __m128i last_byte = _mm_set1_epi8(what.back());
  auto both = [&](const char* q) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + tail));
    return _mm_and_si128(_mm_cmpeq_epi8(a, first_byte), _mm_cmpeq_epi8(b, last_byte));
  };
  auto bits = [](__m128i m) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
  };
  while (last - p >= 64) {
    const __m128i m0 = both(p), m1 = both(p + 16), m2 = both(p + 32), m3 = both(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) != 0) {
      uint64_t mask = bits(m0) | bits(m1) << 16 | bits(m2) << 32 | bits(m3) << 48;
      while (mask != 0) {
        const char* at = p + __builtin_ctzll(mask);
        if (std::memcmp(at + 1, what.data() + 1, tail - 1) == 0)
          return static_cast<size_t>(at - base);
        mask &= mask - 1;
      }
    }
    p += 64;
  }
#endif
  for (; p <= last; ++p) {
    if (*p == what.front() && p[tail] == what.back() &&
        std::memcmp(p + 1, what.data() + 1, tail - 1) == 0)
      return static_cast<size_t>(p - base);
  }
  return npos;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = Find(text, what); at != std::string_view::npos; at = Find(text, what, at + 1))
    ++n;
  return n;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The escapes are the JSON writer's, the same when a block is written and when one is compared.
void AppendQuoted(std::string& out, std::string_view s) { jsonwriter::AppendString(out, s); }

Error NotSafeToManage() {
  return Life("ownership_conflict", 409, "The host configuration is not safe to manage.");
}

std::string FileManager::TOMLBlock(bool enabled) const {
  std::string out = "\n";
  out += kMarker;
  out += '\n';
  out += kHeader;
  out += "\ncommand = ";
  AppendQuoted(out, launch_.command);
  out += "\nargs = [";
  const std::vector<std::string>& args = *launch_.args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    AppendQuoted(out, args[i]);
  }
  out += "]\nenv = { ";
  out += kManagedBy;
  out += " = ";
  AppendQuoted(out, kOwner);
  for (const auto& [name, value] : launch_.environment) {
    if (!SafeEnv(name) || name == kManagedBy) continue;
    out += ", ";
    out += name;
    out += " = ";
    AppendQuoted(out, value);
  }
  out += " }\nenabled = ";
  out += enabled ? "true" : "false";
  out += '\n';
  return out;
}

std::string FileManager::JSONEntry(bool enabled, const HostRow& row) const {
  std::string env = "{";
  std::map<std::string, std::string> vars = launch_.environment;
  vars.try_emplace(std::string(kManagedBy), std::string(kOwner));
  bool first = true;
  for (const auto& [name, value] : vars) {
    if (!first) env += ',';
    first = false;
    AppendQuoted(env, name);
    env += ':';
    AppendQuoted(env, value);
  }
  env += '}';
  std::string out = "{";
  if (row.form == HostRow::Form::kJSONOpenCode) {
    out += "\"command\":[";
    AppendQuoted(out, launch_.command);
    for (const std::string& a : *launch_.args) {
      out += ',';
      AppendQuoted(out, a);
    }
    out += "],\"disabled\":";
    out += enabled ? "false" : "true";
    out += ",\"environment\":" + env + ",\"type\":\"local\"}";
  } else {
    out += "\"args\":[";
    for (size_t i = 0; i < launch_.args->size(); ++i) {
      if (i > 0) out += ',';
      AppendQuoted(out, (*launch_.args)[i]);
    }
    out += "],\"command\":" + Quoted(launch_.command) + ",\"env\":" + env + "}";
  }
  return out;
}

FileManager::Presence FileManager::Entry(std::string_view bytes, const HostRow& row) const {
  if (row.form == HostRow::Form::kTOML) {
    if (row.id == "grok_build" && NormalizedGrokRange(bytes)) return {true, true};
    const size_t at = Find(bytes, kMarker);
    if (at == std::string_view::npos)
      return {false, Find(bytes, kHeader) != std::string_view::npos};
    if (HeaderFollows(bytes, at))
      return {Find(Block(bytes, at), kManagedBy) != std::string_view::npos, true};
    return {false, true};
  }
  if (row.form == HostRow::Form::kNone || bytes.empty()) return {false, false};
  // Without the entry's name anywhere (and no escape that could spell it), only the document's
  // syntax and top level matter: no need to build it.
  if (Find(bytes, kEntryName) == std::string_view::npos &&
      Find(bytes, "\\u") == std::string_view::npos) {
    if (!canonical::IsJSONText(bytes)) return {false, true};
    const size_t first = bytes.find_first_not_of(" \t\r\n");
    const bool absent = first != std::string_view::npos &&
                        (bytes[first] == '{' || bytes.substr(first).starts_with("null"));
    return {false, !absent};
  }
  auto doc = ParseLenient(bytes, false);
  if (!doc) return {false, true};
  if (doc->IsNull()) return {false, false};
  if (!doc->IsObject()) return {false, true};
  auto e = FindEntry(*doc, row);
  if (!e) return {false, false};
  if (!e->IsObject()) return {false, true};
  const canonical::Value* env = e->AsObject().Find(EnvName(row));
  if (env != nullptr && env->IsObject()) {
    if (auto by = canonical::FindString(env->AsObject(), kManagedBy)) return {*by == kOwner, true};
  }
  return {false, true};
}

bool FileManager::ExactTOML(std::string_view bytes, bool enabled) const {
  // One marker and one table name, each found once.
  const size_t at = Find(bytes, kMarker);
  if (at == std::string_view::npos || Find(bytes, kMarker, at + 1) != std::string_view::npos ||
      Count(bytes, kTableName) != 1)
    return false;
  if (!HeaderFollows(bytes, at)) return false;
  return Block(bytes, at) == std::string_view(TOMLBlock(enabled)).substr(1);
}

bool FileManager::ExactJSON(std::string_view bytes, bool enabled, const HostRow& row) const {
  if (bytes.empty()) return false;
  auto doc = canonical::Decode(bytes);
  if (!doc || !doc->IsObject()) return false;
  auto e = FindEntry(*doc, row);
  if (!e || !e->IsObject()) return false;
  auto want = canonical::Decode(JSONEntry(enabled, row));
  return want && canonical::Equal(*e, *want);
}

Result<std::optional<std::string>> FileManager::Upserted(std::string_view bytes, bool enabled,
                                                         const HostRow& row, bool* same) const {
  const Presence e = Entry(bytes, row);
  if (e.present && !e.owned)
    return errors::Fail(
        Life("ownership_conflict", 409, "A non-Vantorel registration occupies this host entry."));
  if (row.form == HostRow::Form::kTOML) {
    const std::string block = TOMLBlock(enabled);
    std::string text;
    if (!e.present) {
      text.reserve(bytes.size() + block.size());
      text.append(bytes);
    } else {
      std::optional<Range> native;
      if (row.id == "grok_build") native = NormalizedGrokRange(bytes);
      if (native) {
        text.reserve(bytes.size() + block.size());
        text.append(bytes.substr(0, native->start)).append(bytes.substr(native->end));
      } else {
        if (same != nullptr) {
          const auto [kept, rest] = RemoveTOMLParts(bytes);
          if (bytes.size() == kept.size() + rest.size() + block.size() && bytes.starts_with(kept) &&
              bytes.substr(kept.size()).starts_with(rest) && bytes.ends_with(block)) {
            *same = true;
            return std::optional<std::string>(std::string());
          }
        }
        text = RemoveTOML(bytes, block.size());
      }
    }
    text += block;
    return std::optional<std::string>(std::move(text));
  }
  canonical::Value doc = DZ_TRY(EditableDocument(bytes, row));
  auto entry = canonical::DecodeLenient(JSONEntry(enabled, row));
  if (!entry) return errors::Fail(entry.error());
  const std::vector<std::string_view> place = Place(row);
  return std::optional<std::string>(WriteDocument(WithEntry(doc, place, *entry)));
}

Result<std::optional<std::string>> FileManager::Removed(std::string_view bytes,
                                                        const HostRow& row) const {
  if (row.id == "grok_build") {
    std::optional<Range> range = NormalizedGrokRange(bytes);
    if (!range) range = LegacyGrokRange(bytes);
    if (range)
      return std::optional<std::string>(std::string(bytes.substr(0, range->start)) +
                                        std::string(bytes.substr(range->end)));
  }
  const Presence e = Entry(bytes, row);
  if (!e.present) return std::optional<std::string>();
  if (!e.owned)
    return errors::Fail(
        Life("ownership_conflict", 409, "The registration is not owned by Vantorel."));
  if (row.form == HostRow::Form::kTOML) return std::optional<std::string>(RemoveTOML(bytes));
  canonical::Value doc = DZ_TRY(EditableDocument(bytes, row));
  const std::vector<std::string_view> place = Place(row);
  return std::optional<std::string>(WriteDocument(WithEntry(doc, place, std::nullopt)));
}

Status FileManager::Rewrite(Target& target, const Edit& edit, bool* wrote) const {
  *wrote = false;
  if (target.bytes) {
    // The bytes the admission read, while the file still is the one it read.
    bool same = false;
    auto text = edit(*target.bytes, &same);
    if (text && *text) {
      WriteExpectation expect{target.stamp, nullptr};
      if (mutation_hook_for_testing)
        expect.before_replace = [this] { mutation_hook_for_testing("replacing"); };
      Status done = WriteConfig(target.path, same ? std::string_view(*target.bytes) : **text,
                                Walks(), &expect);
      if (done) {
        if (!same && **text != *target.bytes) {
          target.bytes = std::move(**text);
          target.revision.reset();
        }
        *wrote = true;
        return {};
      }
      if (!errors::Is(done.error(), kErrConfigChanged)) return done;
    }
  }
  // The file changed since, or the edit of the admission's bytes writes nothing or fails: the
  // file is read again and edited from what it holds now.
  auto bytes = ReadConfig(target.path, Walks());
  if (!bytes) return errors::Fail(Unreadable());
  std::optional<std::string> text = DZ_TRY(edit(*bytes, nullptr));
  if (!text) return {};
  return WriteConfig(target.path, *text, Walks());
}

Status FileManager::Upsert(Target& target, bool enabled, const HostRow& row, bool* wrote) const {
  return Rewrite(
      target,
      [&](std::string_view bytes, bool* same) { return Upserted(bytes, enabled, row, same); },
      wrote);
}

Status FileManager::Remove(Target& target, const HostRow& row, bool* wrote) const {
  return Rewrite(
      target, [&](std::string_view bytes, bool*) { return Removed(bytes, row); }, wrote);
}

std::pair<std::string_view, std::string_view> RemoveTOMLParts(std::string_view text) {
  const size_t at = Find(text, kMarker);
  if (at == std::string_view::npos || text.size() - at < kBlockHead) return {text, {}};
  const size_t next = Find(text, "\n[", at + kBlockHead);
  if (next == std::string_view::npos) {
    std::string_view before = text.substr(0, at);
    while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
    return {before, "\n"};
  }
  return {text.substr(0, at), text.substr(next + 1)};
}

std::string RemoveTOML(std::string_view text, size_t spare) {
  const auto [kept, rest] = RemoveTOMLParts(text);
  std::string out;
  out.reserve(kept.size() + rest.size() + spare);
  return out.append(kept).append(rest);
}

}  // namespace darovidiz::companion
