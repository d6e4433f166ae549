// Grok Build's own layout of the entry: the table "[mcp_servers.vantorel]" with command, args and
// enabled, then "[mcp_servers.vantorel.env]". Grok Build may rewrite the daemon's block into it,
// and the predecessor runtime left its entry in it; both are recognised line by line.
#include "companion/internal.h"
#include "companion/manager.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::companion {

namespace {

// A value that cannot be encoded gives an empty string, which is not a JSON string literal.
std::string JSONString(std::string_view s) {
  auto encoded = canonical::Encode(canonical::Value(s));
  return encoded ? *encoded : std::string();
}

// The strings of a JSON array of strings.
std::optional<std::vector<std::string>> StringArray(std::string_view json) {
  auto v = canonical::Decode(json);
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<std::string> out;
  // One element of another type rejects the whole array, so callers compare complete lists only.
  for (const canonical::Value& e : v->AsArray()) {
    if (!e.IsString()) return std::nullopt;
    out.emplace_back(e.AsString());
  }
  return out;
}

// Values in a block are kept as JSON text, quotes included; this gives the plain string for
// comparison. A number or a bare word gives nullopt.
std::optional<std::string> StringValue(std::string_view json) {
  auto v = canonical::Decode(json);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

std::optional<bool> BoolValue(std::string_view json) {
  if (json == "true") return true;
  if (json == "false") return false;
  return std::nullopt;
}

// The pointer leads into b's map, so it is good only while the block lives; the callers keep the
// block in a local for that reason.
const std::string* Value(const GrokBlock& b, std::string_view key) {
  auto it = b.values.find(std::string(key));
  return it == b.values.end() ? nullptr : &it->second;
}

}  // namespace

// Brings both TOML quotings to one JSON spelling. A single-quoted string has no escapes, so its
// backslashes are plain characters: 'a\b' becomes "a\\b". The length test keeps a lone quote from
// counting as both ends.
std::optional<std::string> GrokNativeString(std::string_view text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.find_first_of("'\r\n") != std::string_view::npos) return std::nullopt;
    return JSONString(inner);
  }
  auto v = canonical::Decode(text);
  if (!v || !v->IsString()) return std::nullopt;
  return JSONString(v->AsString());
}

std::optional<GrokBlock> GrokNativeBlock(std::string_view bytes) {
  // Lines are judged one by one, so a multi-line string could hold text that looks like a header;
  // its delimiters refuse the file. The two headers each contain the name once, so a count other
  // than 2 means one is missing or the name occurs elsewhere, even in a comment.
  if (Find(bytes, "\"\"\"") != std::string_view::npos ||
      Find(bytes, "'''") != std::string_view::npos || Count(bytes, "mcp_servers.vantorel") != 2)
    return std::nullopt;
  GrokBlock b;
  // The block runs to the end of the file unless a later header cuts it short.
  b.end = bytes.size();
  bool started = false;
  std::string section;
  bool array_open = false;
  std::vector<std::string> elements;
  size_t offset = 0;
  while (offset < bytes.size()) {
    size_t nl = bytes.find('\n', offset);
    const size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
    const std::string_view line = Trim(bytes.substr(offset, next - offset));
    const size_t here = offset;
    // Advanced before the branches below, as several of them continue; here keeps the line's first
    // byte for the range. A last line without a line feed ends at the end of the text.
    offset = next;
    // Checked ahead of headers and keys, since lines inside the array are neither.
    if (array_open) {
      if (line == "]") {
        array_open = false;
        std::string joined = "[";
        for (size_t i = 0; i < elements.size(); ++i) {
          if (i > 0) joined += ',';
          joined += elements[i];
        }
        b.values["entry.args"] = joined + "]";
        continue;
      }
      // Each element needs its own line and a trailing comma, the last one included; a blank line
      // or a comment in the array refuses the block.
      if (line.empty() || line.back() != ',') return std::nullopt;
      auto s = GrokNativeString(Trim(line.substr(0, line.size() - 1)));
      if (!s) return std::nullopt;
      elements.push_back(*s);
      continue;
    }
    if (line.starts_with('[')) {
      if (line == "[mcp_servers.vantorel]") {
        if (started) return std::nullopt;
        started = true;
        b.start = here;
        section = "entry";
      } else if (line == "[mcp_servers.vantorel.env]") {
        // The env table must follow the entry with no other table between, and may occur once:
        // after it section is "env", so a second one is refused.
        if (section != "entry") return std::nullopt;
        section = "env";
      } else if (started) {
        // The first foreign header ends the block, so blank lines before it fall within the range.
        // Foreign headers before the entry are skipped.
        b.end = here;
        break;
      }
      continue;
    }
    if (line.empty() || !started) continue;
    // The first "=" splits the line, so a value may contain more of them, as a URL with a query
    // does.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = section + "." + std::string(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    // A repeated key refuses the block, so neither value silently wins.
    if (b.values.contains(key) || (key == "entry.args" && array_open)) return std::nullopt;
    if (value.starts_with('\'')) {
      auto s = GrokNativeString(value);
      if (!s) return std::nullopt;
      value = *s;
    }
    // Only a bare "[" starts the form with one element per line; an array on a single line is
    // stored as it stands.
    if (key == "entry.args" && value == "[") {
      array_open = true;
      elements.clear();
      continue;
    }
    b.values[key] = value;
  }
  // Five values are three of the entry and two of env. As the callers look up five names, this
  // count also rules out extra keys. An entry without env, or an array never closed, is refused.
  if (!started || section == "entry" || array_open || b.values.size() != 5) return std::nullopt;
  return b;
}

// Accepts the block only if it says exactly what launch_, workspace_ and agent_ say now; a
// difference in one value gives nullopt.
std::optional<FileManager::Range> FileManager::NormalizedGrokRange(std::string_view bytes) const {
  auto b = GrokNativeBlock(bytes);
  if (!b) return std::nullopt;
  const std::string* command = Value(*b, "entry.command");
  const std::string* args = Value(*b, "entry.args");
  const std::string* enabled = Value(*b, "entry.enabled");
  const std::string* home = Value(*b, "env.VANTOREL_HOME");
  const std::string* by = Value(*b, "env.VANTOREL_MANAGED_BY");
  if (!command || !args || !enabled || !home || !by) return std::nullopt;
  auto c = StringValue(*command);
  if (!c || *c != launch_.command || !c->starts_with('/')) return std::nullopt;
  auto a = StringArray(*args);
  // The length is tested before the elements are indexed. Equality with launch_.args alone would
  // not do: the list must also have this shape and name this workspace and agent.
  if (!a || *a != *launch_.args || a->size() != 7 || (*a)[0] != "mcp" ||
      (*a)[1] != "--runtime-workspace-root" || !(*a)[2].starts_with('/') ||
      (*a)[3] != "--workspace" || (*a)[4] != workspace_ || (*a)[5] != "--agent" ||
      (*a)[6] != agent_)
    return std::nullopt;
  auto e = BoolValue(*enabled);
  if (!e) return std::nullopt;
  auto h = StringValue(*home);
  auto env_home = launch_.environment.find("VANTOREL_HOME");
  // The launch environment holds VANTOREL_HOME alone; the marker VANTOREL_MANAGED_BY stands only
  // in the block and is checked next.
  if (!h || !h->starts_with('/') || launch_.environment.size() != 1 ||
      env_home == launch_.environment.end() || env_home->second != *h)
    return std::nullopt;
  auto owner = StringValue(*by);
  if (!owner || *owner != "vantorel-go-companion-v1") return std::nullopt;
  return Range{b->start, b->end, *e};
}

// The command need only be absolute, since it is not compared with launch_. The marker and the
// database URL key differ from those above, so one block cannot match both functions.
std::optional<FileManager::Range> FileManager::LegacyGrokRange(std::string_view bytes) const {
  auto b = GrokNativeBlock(bytes);
  if (!b) return std::nullopt;
  const std::string* command = Value(*b, "entry.command");
  const std::string* args = Value(*b, "entry.args");
  const std::string* enabled = Value(*b, "entry.enabled");
  const std::string* url = Value(*b, "env.VANTOREL_DATABASE_URL");
  const std::string* by = Value(*b, "env.VANTOREL_MANAGED_BY");
  if (!command || !args || !enabled || !url || !by) return std::nullopt;
  auto c = StringValue(*command);
  if (!c || !c->starts_with('/')) return std::nullopt;
  auto a = StringArray(*args);
  // enabled must be a boolean, but its value is not passed on: the range returned carries false
  // either way.
  if (!a || !BoolValue(*enabled)) return std::nullopt;
  auto u = StringValue(*url);
  if (!u || u->empty()) return std::nullopt;
  auto owner = StringValue(*by);
  if (!owner || *owner != "vantorel-local-companion-v1") return std::nullopt;
  // Order and number count: the list must be exactly these six strings.
  const std::vector<std::string> want = {
      "-m", std::string(kLegacyMCPModule), "--workspace", workspace_, "--agent", agent_};
  if (*a != want) return std::nullopt;
  return Range{b->start, b->end, false};
}

}  // namespace darovidiz::companion
