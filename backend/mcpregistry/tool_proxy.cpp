#include "mcpregistry/tool_proxy.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "acp/artifacts/record_json.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "internal/ownedprocess/ownedprocess.h"
#include "mcpregistry/catalog.h"
#include "mcpregistry/line_reader.h"
#include "mcpregistry/probe.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpregistry {
namespace {

namespace fs = platform::fs;
namespace process = platform::process;

const Error kErrConfigReference("invalid proxy config reference");
const Error kErrConfigUnavailable("proxy config unavailable");
const Error kErrConfigTooLarge("proxy config too large");
const Error kErrConfigDigest("proxy config digest mismatch");
const Error kErrConfigInvalid("invalid proxy config");
const Error kErrConfigBounds("invalid proxy config bounds");
const Error kErrProvenance("invalid proxy provenance");
const Error kErrCommand("proxy command must be absolute");
const Error kErrArgument("invalid proxy argument");
const Error kErrChildStart("proxy child start failed");
const Error kErrCleanup("proxy child cleanup uncertain");
const Error kErrFrame("invalid proxy frame");
const Error kErrVersion("invalid proxy version");
const Error kErrMethod("invalid proxy method");
const Error kErrID("invalid proxy id");
const Error kErrResponse("invalid proxy response");
const Error kErrRequest("invalid proxy request");
const Error kErrDuplicate("duplicate pending proxy request");
const Error kErrToolCall("invalid tool call");
const Error kErrTooManyPending("too many pending tool lists");
const Error kErrToolsResult("invalid tools result");
const Error kErrToolsList("invalid tools list");
const Error kErrTool("invalid tool");
const Error kErrRead("proxy frame read failed");

// A recursive check of one JSON text over its bytes; numbers are taken as their text.
class ShapeCheck {
 public:
  explicit ShapeCheck(std::string_view t) : t_(t) {}
  bool Run() {
    Space();
    if (!Value(1)) return false;
    Space();
    return i_ == t_.size();
  }

 private:
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool Literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Number() {
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }
  // A string, decoded into out.
  bool String(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    const size_t start = i_;
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return false;
        const char e = t_[i_];
        if (e == 'u') {
          if (i_ + 4 >= t_.size()) return false;
          for (int k = 1; k <= 4; ++k) {
            if (!platform::text::IsHexDigit(t_[i_ + k])) return false;
          }
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    if (i_ >= t_.size()) return false;
    ++i_;
    if (out != nullptr) {
      // Without an escape and in valid UTF-8 a string is its own bytes.
      const std::string_view inner = t_.substr(start + 1, i_ - start - 2);
      if (inner.find('\\') == std::string_view::npos && platform::text::ValidUTF8(inner)) {
        out->assign(inner);
        return true;
      }
      Result<canonical::Value> v = canonical::DecodeLenient(t_.substr(start, i_ - start));
      if (!v || !v->IsString()) return false;
      *out = std::string(v->AsString());
    }
    return true;
  }
  bool Value(int depth) {
    if (depth > kMaxProxyDepth || i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      Space();
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
      // The object's names so far: looked through while they are few, in a set once many.
      const size_t first = names_.size();
      struct Drop {
        std::vector<std::string>& names;
        size_t first;
        ~Drop() { names.resize(first); }
      } drop{names_, first};
      std::set<std::string> many;
      std::string key;
      for (;;) {
        if (!String(&key)) return false;
        if (!many.empty()) {
          if (!many.insert(key).second) return false;
        } else {
          if (std::find(names_.begin() + static_cast<ptrdiff_t>(first), names_.end(), key) !=
              names_.end()) {
            return false;
          }
          names_.push_back(key);
          if (names_.size() - first > kFewNames) {
            many.insert(names_.begin() + static_cast<ptrdiff_t>(first), names_.end());
          }
        }
        Space();
        if (i_ >= t_.size() || t_[i_] != ':') return false;
        ++i_;
        Space();
        if (!Value(depth + 1)) return false;
        Space();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          Space();
          continue;
        }
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      ++i_;
      Space();
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      for (;;) {
        if (!Value(depth + 1)) return false;
        Space();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          Space();
          continue;
        }
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') return String(nullptr);
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  static constexpr size_t kFewNames = 32;
  std::string_view t_;
  size_t i_ = 0;
  // The names of the objects being read, innermost last.
  std::vector<std::string> names_;
};

// The elements of a JSON array text, each as its raw text.
Result<std::vector<std::string_view>> RawElements(std::string_view array) {
  size_t i = 0;
  auto space = [&] {
    while (i < array.size() && platform::text::IsAsciiSpace(array[i])) ++i;
  };
  space();
  if (i >= array.size() || array[i] != '[') return errors::Fail("not an array");
  ++i;
  std::vector<std::string_view> out;
  space();
  if (i < array.size() && array[i] == ']') return out;
  for (;;) {
    space();
    const size_t end = jsonrpc::FirstValueEnd(array.substr(i));
    if (end == std::string_view::npos) return errors::Fail("not an array");
    out.push_back(array.substr(i, end));
    i += end;
    space();
    if (i < array.size() && array[i] == ',') {
      ++i;
      continue;
    }
    if (i < array.size() && array[i] == ']') return out;
    return errors::Fail("not an array");
  }
}

// The checked parts of one frame.
struct Frame {
  jsonrpc::Message message;
  std::optional<std::string> key;  // the request key of its id, when it has one
};

Result<Frame> CheckFrame(std::string_view line) {
  if (!platform::text::ValidUTF8(line) || !UniqueProxyJSON(line)) return errors::Fail(kErrFrame);
  size_t i = 0;
  while (i < line.size() && platform::text::IsAsciiSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '{') return errors::Fail(kErrFrame);
  Frame f;
  Result<jsonrpc::Message> m = jsonrpc::ParseMessage(line);
  if (!m) return errors::Fail(kErrFrame);
  f.message = std::move(*m);
  const jsonrpc::Message& msg = f.message;
  Result<canonical::Value> version =
      msg.has_jsonrpc ? canonical::DecodeLenient(msg.jsonrpc) : errors::Fail("none");
  if (!version || !version->IsString() || version->AsString() != "2.0") {
    return errors::Fail(kErrVersion);
  }
  if (msg.has_method && msg.method_name.empty()) return errors::Fail(kErrMethod);
  const bool has_id = msg.has_id && !msg.id.empty() && msg.id != "null";
  if (has_id) {
    f.key = ProxyRequestKey(msg.id);
    if (!f.key) return errors::Fail(kErrID);
  }
  if (!msg.has_method) {
    if (!has_id || msg.has_result == msg.has_error) return errors::Fail(kErrResponse);
  } else if (msg.has_result || msg.has_error) {
    return errors::Fail(kErrRequest);
  }
  return f;
}

class Relay {
 public:
  Relay(const ToolProxyOptions& options, const ClientWrite& client_out)
      : disabled_(options.disabled_tools.begin(), options.disabled_tools.end()),
        client_out_(client_out) {}

  Status WriteClient(std::string_view frame) {
    std::lock_guard lock(out_mu_);
    std::string data(frame);
    data.push_back('\n');
    return client_out_(data);
  }

  Status ClientPump(const sync::Context& ctx, process::Stream& in, process::Stream& child_in) {
    LineReader reader(ctx, in, kMaxProxyLineBytes, kErrRead);
    for (;;) {
      std::optional<std::string> line = DZ_TRY(reader.Next());
      if (!line) return {};
      Frame f = DZ_TRY(CheckFrame(*line));
      const jsonrpc::Message& m = f.message;
      const bool request = m.has_method && f.key.has_value();
      if (request) {
        std::lock_guard lock(pending_mu_);
        if (pending_.contains(*f.key)) return errors::Fail(kErrDuplicate);
      }
      if (m.method_name == "tools/call") {
        Result<canonical::Value> params =
            m.has_params ? acp::DecodeOneJSON(m.params) : errors::Fail("none");
        const canonical::Value* name =
            params && params->IsObject() ? params->AsObject().Find("name") : nullptr;
        if (name == nullptr || !name->IsString() || name->AsString().empty()) {
          return errors::Fail(kErrToolCall);
        }
        if (disabled_.contains(std::string(name->AsString()))) {
          if (request) {
            DZ_TRY(WriteClient(
                R"({"jsonrpc":"2.0","id":)" + m.id +
                R"(,"error":{"code":-32601,"message":"Tool disabled by Vantorel policy"}})"));
          }
          continue;
        }
      }
      if (request) {
        std::lock_guard lock(pending_mu_);
        if (pending_.size() >= kMaxPendingRequests) return errors::Fail(kErrTooManyPending);
        pending_[*f.key] = m.method_name;
      }
      DZ_TRY(child_in.WriteAll(ctx, *line + "\n"));
    }
  }

  Status ServerPump(const sync::Context& ctx, process::Stream& child_out) {
    LineReader reader(ctx, child_out, kMaxProxyLineBytes, kErrRead);
    for (;;) {
      std::optional<std::string> line = DZ_TRY(reader.Next());
      if (!line) return {};
      Frame f = DZ_TRY(CheckFrame(*line));
      const jsonrpc::Message& m = f.message;
      bool listing = false;
      if (!m.has_method && f.key) {
        std::lock_guard lock(pending_mu_);
        auto it = pending_.find(*f.key);
        if (it != pending_.end()) {
          listing = it->second == "tools/list";
          pending_.erase(it);
        }
      }
      if (listing && m.has_result) {
        DZ_TRY(WriteClient(DZ_TRY(FilteredListing(*line, m.result))));
      } else {
        DZ_TRY(WriteClient(*line));
      }
    }
  }

 private:
  Result<std::string> FilteredListing(std::string_view frame, std::string_view result) {
    std::string_view r = result;
    while (!r.empty() && platform::text::IsAsciiSpace(r.front())) r.remove_prefix(1);
    if (r.empty() || r.front() != '{') return errors::Fail(kErrToolsResult);
    Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(result);
    if (!members) return errors::Fail(kErrToolsResult);
    std::string rebuilt = "{";
    bool tools_seen = false;
    for (const jsonrpc::RawMember& member : *members) {
      if (rebuilt.size() > 1) rebuilt.push_back(',');
      jsonwriter::AppendString(rebuilt, member.key);
      rebuilt.push_back(':');
      if (member.key != "tools") {
        rebuilt.append(member.value);
        continue;
      }
      tools_seen = true;
      std::vector<std::string_view> entries;
      if (member.value != "null") {
        Result<std::vector<std::string_view>> got = RawElements(member.value);
        if (!got) return errors::Fail(kErrToolsList);
        entries = std::move(*got);
      }
      rebuilt.push_back('[');
      bool first = true;
      for (std::string_view entry : entries) {
        Result<std::vector<jsonrpc::RawMember>> fields = jsonrpc::RawMembers(entry);
        if (!fields) return errors::Fail(kErrTool);
        std::optional<std::string> name;
        for (const jsonrpc::RawMember& field : *fields) {
          if (field.key != "name") continue;
          Result<canonical::Value> v = canonical::DecodeLenient(field.value);
          if (!v || !v->IsString()) return errors::Fail(kErrTool);
          name = std::string(v->AsString());
        }
        if (!name || name->empty()) return errors::Fail(kErrTool);
        if (disabled_.contains(*name)) continue;
        if (!first) rebuilt.push_back(',');
        first = false;
        rebuilt.append(entry);
      }
      rebuilt.push_back(']');
    }
    if (!tools_seen) return errors::Fail(kErrToolsList);
    rebuilt.push_back('}');
    Result<std::vector<jsonrpc::RawMember>> outer = jsonrpc::RawMembers(frame);
    if (!outer) return errors::Fail(kErrFrame);
    std::string out = "{";
    for (const jsonrpc::RawMember& member : *outer) {
      if (out.size() > 1) out.push_back(',');
      jsonwriter::AppendString(out, member.key);
      out.push_back(':');
      out.append(member.key == "result" ? std::string_view(rebuilt) : member.value);
    }
    out.push_back('}');
    return out;
  }

  std::set<std::string> disabled_;
  const ClientWrite& client_out_;
  std::mutex out_mu_;
  std::mutex pending_mu_;
  std::map<std::string, std::string> pending_;
};

}  // namespace

bool UniqueProxyJSON(std::string_view text) { return ShapeCheck(text).Run(); }

std::optional<std::string> ProxyRequestKey(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '"') {
    Result<canonical::Value> v = canonical::DecodeLenient(raw);
    if (!v || !v->IsString()) return std::nullopt;
    return "s:" + std::string(v->AsString());
  }
  if (raw.size() > 128 || !(raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9'))) {
    return std::nullopt;
  }
  size_t i = 0;
  bool negative = false;
  if (raw[i] == '-') negative = true, ++i;
  std::string digits;
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') digits.push_back(raw[i++]);
  if (digits.empty()) return std::nullopt;
  int64_t exp = 0;
  if (i < raw.size() && raw[i] == '.') {
    ++i;
    const size_t from = i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') digits.push_back(raw[i++]);
    if (i == from) return std::nullopt;
    exp -= static_cast<int64_t>(i - from);
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    const size_t from = i;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
    const size_t digits_from = i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
    if (i == digits_from || i - digits_from > 6) return std::nullopt;
    const int64_t e = std::stoll(std::string(raw.substr(from, i - from)));
    if (e < -1024 || e > 1024) return std::nullopt;
    exp += e;
  }
  if (i != raw.size()) return std::nullopt;
  const size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return std::string("n:0");
  digits.erase(0, nz);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back(), ++exp;
  return "n:" + std::string(negative ? "-" : "") + digits + "e" + std::to_string(exp);
}

Result<ToolProxyConfig> ReadToolProxyConfig(std::string_view path, std::string_view digest) {
  if (path.empty() || path.front() != '/' || digest.size() != 64) {
    return errors::Fail(kErrConfigReference);
  }
  Result<fs::File> file = fs::OpenReadOnly(path);
  if (!file) return errors::Fail(kErrConfigUnavailable);
  Result<std::string> bytes = file->ReadAll(kMaxCatalogBytes);
  if (!bytes) return errors::Fail(kErrConfigTooLarge);
  if (platform::crypto::SHA256Hex(*bytes) != digest) return errors::Fail(kErrConfigDigest);
  ToolProxyConfig config;
  Result<canonical::Value> v = acp::DecodeOneJSON(*bytes);
  if (!v || !v->IsObject() ||
      !acp::ReadJSONRecord(*v,
                           {acp::TextField("provenance", config.provenance),
                            acp::TextListField("disabledTools", config.disabled_tools)},
                           /*strict=*/true)) {
    return errors::Fail(kErrConfigInvalid);
  }
  if (config.provenance.size() != 64 || !ValidDisabledTools(config.disabled_tools)) {
    return errors::Fail(kErrConfigBounds);
  }
  if (!std::all_of(config.provenance.begin(), config.provenance.end(),
                   platform::text::IsHexDigit)) {
    return errors::Fail(kErrProvenance);
  }
  return config;
}

std::vector<std::string> ToolProxyChildEnvironment(const std::vector<std::string>& own) {
  std::set<std::string, std::less<>> allowed;
  for (std::string_view name : kFixedChildVariables) allowed.emplace(name);
  const std::string listed_prefix = std::string(kToolProxyChildEnv) + "=";
  for (const std::string& e : own) {
    if (!e.starts_with(listed_prefix)) continue;
    std::string_view names = std::string_view(e).substr(listed_prefix.size());
    while (!names.empty()) {
      const size_t comma = names.find(',');
      allowed.emplace(names.substr(0, comma));
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
  }
  std::vector<std::string> out;
  for (const std::string& e : own) {
    const std::string name = e.substr(0, e.find('='));
    if (platform::text::AsciiUpper(name).starts_with("VANTOREL_")) continue;
    if (allowed.contains(name)) out.push_back(e);
  }
  return out;
}

Status RunToolProxy(const sync::Context& ctx, const ToolProxyOptions& options,
                    process::Stream& client_in, const ClientWrite& client_out) {
  const std::string& command = options.command;
  if (command.empty() || command.front() != '/' || command.size() > 4096 ||
      command.find('\0') != std::string::npos || options.args.size() > 64 ||
      !ValidDisabledTools(options.disabled_tools)) {
    return errors::Fail(kErrCommand);
  }
  for (const std::string& a : options.args) {
    if (a.size() > 4096 || a.find('\0') != std::string::npos) return errors::Fail(kErrArgument);
  }
  auto [relay_ctx, cancel] = sync::WithCancel(ctx);
  ownedprocess::StartRequest request;
  request.argv = {command};
  request.argv.insert(request.argv.end(), options.args.begin(), options.args.end());
  request.env = options.env;
  Result<std::unique_ptr<ownedprocess::Process>> started =
      ownedprocess::Start(relay_ctx, std::move(request));
  if (!started) {
    cancel();
    return errors::Fail(kErrChildStart);
  }
  ownedprocess::Process& child = **started;
  Relay relay(options, client_out);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> first;
  auto finish = [&](Status s) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(s);
    cv.notify_all();
  };
  std::thread client([&] { finish(relay.ClientPump(relay_ctx, client_in, child.Stdin())); });
  std::thread server([&] { finish(relay.ServerPump(relay_ctx, child.Stdout())); });
  auto wake = relay_ctx.OnDone([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  Status result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first.has_value() || relay_ctx.Done(); });
    result = first ? *first : relay_ctx.Err();
  }
  const Status killed = child.KillTree();
  child.Stdin().Close();
  (void)child.Wait(sync::Background());
  cancel();
  client.join();
  server.join();
  if (!killed) return errors::Fail(kErrCleanup);
  return result;
}

}  // namespace darovidiz::mcpregistry
