#include "mcpregistry/vantbridge.h"
#include "mcpregistry/vantbridge_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "acp/artifacts/record_json.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "internal/ownedprocess/ownedprocess.h"
#include "mcpregistry/json_form.h"
#include "mcpregistry/line_reader.h"
#include "mcpregistry/probe.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path_watch.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpregistry {
namespace {

using namespace vantbridge_internal;

namespace process = platform::process;
namespace fs = platform::fs;

constexpr size_t kMaxPublishedBytes = 1044480;

const std::string kConfigChanged = "Vantbridge configuration changed; reconnect required";
const std::string kConnectionsUnavailable =
    "Vantbridge connections unavailable; review connection settings";

// Decimal digits (no sign, no leading zeros but "0") divided by a small divisor when it divides.
bool DivideExact(std::string& digits, int d) {
  std::string out;
  int rem = 0;
  for (char c : digits) {
    rem = rem * 10 + (c - '0');
    if (!out.empty() || rem / d != 0) out.push_back(static_cast<char>('0' + rem / d));
    rem %= d;
  }
  if (rem != 0) return false;
  digits = out.empty() ? "0" : out;
  return true;
}

std::string MultiplySmall(const std::string& digits, int m) {
  std::string out;
  int carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const int v = (*it - '0') * m + carry;
    out.push_back(static_cast<char>('0' + v % 10));
    carry = v / 10;
  }
  while (carry > 0) out.push_back(static_cast<char>('0' + carry % 10)), carry /= 10;
  std::reverse(out.begin(), out.end());
  return out;
}

std::string Hex24(std::string_view seed) { return platform::crypto::SHA256Hex(seed).substr(0, 24); }

// The compact form of a raw JSON value with its own member order.
std::string Compact(std::string_view raw) {
  std::string out;
  if (!jsonwriter::AppendRaw(out, raw)) return std::string(raw);
  return out;
}

struct Route {
  std::string id;
};

std::string RoutesJSON(const std::vector<Route>& routes) {
  JSONForm w(false);
  w.BeginArray();
  for (const Route& r : routes) {
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("reason").String("route_unavailable");
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// A waitable queue of answers from one connection.

// One tool of the catalog.
struct Entry {
  Connection* child;
  std::string original;
  std::string schema;  // the raw tool object
  uint64_t revision;
};

std::string ToolKey(const GlobalServer& server, std::string_view name, std::string_view raw) {
  Result<canonical::Value> tool = canonical::DecodeLenient(raw, {.numbers_as_float = false,
                                                                 .last_duplicate_wins = true,
                                                                 .max_depth = 1000,
                                                                 .keep_number_text = true});
  canonical::Object parts;
  if (tool && tool->IsObject()) {
    for (std::string_view member : {"inputSchema", "outputSchema", "annotations"}) {
      if (const canonical::Value* v = tool->AsObject().Find(member))
        parts.Set(std::string(member), *v);
    }
  }
  std::string text;
  (void)jsonwriter::AppendValue(text, canonical::Value(std::move(parts)));
  const std::string schema_digest = platform::crypto::SHA256Hex(text);
  JSONForm w(false);
  w.BeginArray();
  if (server.service_id.empty()) {
    w.String("server").String(server.id);
  } else {
    w.String("account").String(server.service_id).String(server.account_id);
  }
  w.String(name).String(schema_digest);
  w.EndArray();
  return w.Take();
}

class Bridge {
 public:
  Bridge(const VantbridgeOptions& options, const ClientWrite& out, std::string digest)
      : options_(options),
        out_(out),
        digest_(std::move(digest)),
        timeout_(options.exchange_timeout.count() > 0
                     ? options.exchange_timeout
                     : std::chrono::nanoseconds(std::chrono::seconds(8))) {
    if (!options.catalog.empty()) {
      if (Result<std::unique_ptr<fs::PathWatch>> w = fs::PathWatch::Open(options.catalog)) {
        watch_ = std::move(*w);
      }
    }
  }

  void AddConnection(std::unique_ptr<Connection> c) { connections_.push_back(std::move(c)); }

  Status Run(const sync::Context& run, process::Stream& in) {
    run_ = run;
    // When the run ends, its input and output close, so that a read or a write blocked on an
    // agent that stopped reading returns.
    auto closer = run.OnDone([this, &in] {
      in.Close();
      if (options_.close_output) options_.close_output();
    });
    // Read without a watch of their own: the run's end closes the input, which ends a read.
    input_.emplace(sync::Background(), in, kMaxVantbridgeLine - 1);
    std::thread other([this] { Loop(); });
    Loop();
    other.join();
    bool uncertain = false;
    for (auto& c : connections_) {
      if (!c->Stop()) uncertain = true;
    }
    for (auto& c : connections_) c->Join();
    if (uncertain) return errors::Fail(kErrCleanupUncertain);
    return result_;
  }

 private:
  struct Request {
    BridgeFrame frame;
    sync::Context ctx;
    sync::CancelFunc cancel;
  };

  Status Write(const std::string& message) {
    if (message.size() > kMaxVantbridgeLine) return errors::Fail(kErrResponseTooLarge);
    std::lock_guard lock(out_mu_);
    return out_(message + "\n");
  }
  static std::string ResultText(const BridgeFrame& f, std::string_view result) {
    return R"({"id":)" + Compact(f.id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) +
           "}";
  }
  static std::string RefusalText(const BridgeFrame& f, std::string_view message,
                                 const std::vector<Route>* routes = nullptr) {
    std::string body = R"({"error":{"code":-32000,)";
    if (routes != nullptr) body += R"("data":{"unavailableRoutes":)" + RoutesJSON(*routes) + "},";
    body += R"("message":)";
    jsonwriter::AppendString(body, message);
    body += R"(},"id":)" + Compact(f.id) + R"(,"jsonrpc":"2.0"})";
    return body;
  }
  Status Result_(const BridgeFrame& f, std::string_view result) {
    return Write(ResultText(f, result));
  }
  Status Refuse(const BridgeFrame& f, std::string_view message,
                const std::vector<Route>* routes = nullptr) {
    return Write(RefusalText(f, message, routes));
  }

  void Handle(BridgeFrame f) {
    if (f.key.empty()) {
      if (f.method != "notifications/cancelled") return;
      Result<std::vector<jsonrpc::RawMember>> params = jsonrpc::RawMembers(f.params);
      if (!params) return;
      for (const jsonrpc::RawMember& m : *params) {
        if (m.key != "requestId") continue;
        std::optional<std::string> key = VantbridgeID(std::string(m.value));
        if (!key || key->empty()) return;
        sync::CancelFunc cancel;
        {
          std::lock_guard lock(mu_);
          auto it = in_flight_.find(*key);
          if (it != in_flight_.end()) cancel = it->second;
        }
        if (cancel) cancel();
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      // The window of seen ids forgets the oldest finished ones, so a long session is never
      // refused for good; an id still in flight is never forgotten.
      if (seen_.size() >= kVantbridgeSeenWindow) {
        for (auto it = order_.begin(); it != order_.end(); ++it) {
          if (!in_flight_.contains(*it)) {
            seen_.erase(*it);
            order_.erase(it);
            break;
          }
        }
      }
      if (seen_.contains(f.key) || seen_.size() >= kVantbridgeSeenWindow ||
          in_flight_.size() >= kMaxVantbridgeInFlight) {
        (void)Refuse(f, "duplicate or excessive request");
        return;
      }
      seen_.insert(f.key);
      order_.push_back(f.key);
    }
    if (f.method == "initialize") {
      if (initialized_) {
        (void)Refuse(f, "already initialized");
        return;
      }
      (void)Result_(
          f,
          R"({"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"Vantbridge","version":")" +
              std::string(kVersion) + R"("}})");
      initialized_ = true;
      return;
    }
    if (!initialized_) {
      (void)Refuse(f, "initialize required");
      return;
    }
    auto [ctx, cancel] = sync::WithCancel(run_);
    std::lock_guard lock(mu_);
    in_flight_[f.key] = cancel;
    // No wake-up: this thread serves it next unless another request is being served.
    queue_.push_back(Request{std::move(f), ctx, cancel});
  }

  // Each of the run's two threads either reads the agent's next line or serves the next
  // request, one request served at a time: the thread that read a request serves it itself
  // unless another is being served, and reads again when it is done. The other thread sleeps
  // until the serving one is about to block (a listing, a write to a server that is not reading)
  // and hands reading on to it (Release), or a request waits and nobody serves. A call is being
  // served from its dispatch until the connection's reader writes its answer (Complete).
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty() && !serving_) {
        auto r = std::make_shared<Request>(std::move(queue_.front()));
        queue_.pop_front();
        serving_ = true;
        lock.unlock();
        Serve(r);
        lock.lock();
        continue;
      }
      if (!reading_ && !input_done_) {
        reading_ = true;
        lock.unlock();
        const bool more = ReadRequest();
        lock.lock();
        reading_ = false;
        if (!more) {
          input_done_ = true;
          cv_.notify_all();
        }
        continue;
      }
      if (input_done_ && queue_.empty() && !serving_) return;
      cv_.wait(lock);
    }
  }

  // Lets the other thread read the agent's lines while this one blocks.
  void Release() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // Answers the request being served. The request leaves the in-flight count before its answer
  // goes out: a client that has read the answer may send the next one at once.
  void Complete(Request& r, const std::string& answer) {
    {
      std::lock_guard lock(mu_);
      in_flight_.erase(r.frame.key);
    }
    Status written = Write(answer);
    r.cancel();
    if (!written) cancel_run_();
    std::lock_guard lock(mu_);
    serving_ = false;
    // Wakes a thread only when there is work for it: the next request, or the end of the run.
    if (!queue_.empty() || input_done_) cv_.notify_all();
  }

  // Reads and takes in the agent's next line; false once the input is over. Then the run is
  // over: requests still in flight are cancelled (a call's connection is stopped) and answers
  // that can no longer be read are not waited for.
  bool ReadRequest() {
    Result<std::optional<std::string>> line = input_->Next();
    bool more = false;
    if (!line) {
      result_ = run_.Done() ? run_.Err() : Status(errors::Fail(line.error()));
    } else if (*line) {
      Result<BridgeFrame> frame = DecodeFrame(**line);
      if (frame && frame->has_method) {
        Handle(std::move(*frame));
        more = true;
      } else {
        result_ = errors::Fail(kErrInvalidRequest);
      }
    }
    if (more) return true;
    cancel_run_();
    std::vector<sync::CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, cancel] : in_flight_) cancels.push_back(cancel);
    }
    for (const sync::CancelFunc& cancel : cancels) cancel();
    return false;
  }

  // Whether the catalog still gives the start digest. The digest is a function of the catalog's
  // bytes and the scope alone, so the same bytes as at the last check give the same answer.
  // Where the catalog's path is watched, a check that finds no change notice since the last one
  // holds the bytes read then. Otherwise, or once a notice came, a catalog file whose status is
  // the one of the last check, and was already a second old then, holds the same bytes: every
  // write moves its change time on.
  bool ConfigCurrent() {
    // A call's answer is checked on its connection's reader.
    std::lock_guard config_lock(config_mu_);
    // Nothing on the catalog's path changed since the last check answered: the bytes are the ones
    // it read. Asked on every check, so that the change notice is taken before the file is read.
    const bool quiet = watch_ != nullptr && !watch_->Changed();
    if (quiet && answered_) return checked_current_;
    answered_ = false;
    const VantbridgeScope& scope = options_.scope;
    auto stat = [&]() -> std::optional<fs::FileInfo> {
      if (options_.catalog.empty()) return std::nullopt;
      Result<fs::FileInfo> info = fs::Stat(options_.catalog);
      return info ? std::optional<fs::FileInfo>(*info) : std::nullopt;
    };
    const std::optional<fs::FileInfo> status = stat();
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    if (status && checked_status_ && fs::SameContent(*status, *checked_status_)) {
      answered_ = true;
      return checked_current_;
    }
    Result<std::optional<std::string>> bytes =
        ReadCatalogBytes(options_.catalog, scope.harness, scope.session, scope.project);
    if (!bytes) return false;
    // Kept only for a regular file unchanged across the read and settled before it.
    const std::optional<fs::FileInfo> after = stat();
    checked_status_.reset();
    if (status && status->IsRegular() && fs::Settled(*status, now_ns) && after &&
        fs::SameContent(*status, *after))
      checked_status_ = *status;
    answered_ = true;
    if (checked_ && *bytes == checked_bytes_) return checked_current_;
    bool current = false;
    Result<GlobalSnapshot> snapshot = *bytes ? ParseGlobalSnapshot(**bytes) : GlobalSnapshot{};
    if (snapshot) {
      Result<VantbridgeConfiguration> c = SelectVantbridgeConfig(std::move(*snapshot), scope);
      current = c && VantbridgeDigest(c->snapshot, scope) == digest_;
    }
    checked_ = true;
    checked_bytes_ = std::move(*bytes);
    checked_current_ = current;
    return current;
  }

  // Serves a request: answered here, or, for a call sent on to its server, by the connection's
  // reader once the server answers.
  void Serve(const std::shared_ptr<Request>& r) {
    const BridgeFrame& f = r->frame;
    if (r->ctx.Done()) return Complete(*r, RefusalText(f, "request cancelled"));
    if (!ConfigCurrent()) return Complete(*r, RefusalText(f, kConfigChanged));
    if (f.method == "ping") return Complete(*r, ResultText(f, "{}"));
    if (f.method == "tools/list") {
      Release();
      return Complete(*r, List(*r));
    }
    if (f.method == "tools/call") return Call(r);
    Complete(*r, RefusalText(f, "Vantbridge method unsupported"));
  }

  std::string List(Request& r) {
    const BridgeFrame& f = r.frame;
    if (f.has_params && !f.params.empty() && f.params != "{}") {
      return RefusalText(f, "Vantbridge list has no cursor");
    }
    catalog_.clear();
    std::vector<Entry> entries;
    std::vector<Route> routes;
    size_t listed = 0;
    for (auto& c : connections_) {
      if (r.ctx.Done()) return RefusalText(f, "request cancelled");
      Result<std::vector<std::string>> tools = ReadTools(r.ctx, run_, *c, timeout_);
      if (!tools) {
        c->Fail();
        (void)c->Stop();
        routes.push_back({c->server().id});
        continue;
      }
      ++listed;
      const std::set<std::string> disabled(c->server().disabled_tools.begin(),
                                           c->server().disabled_tools.end());
      for (const std::string& raw : *tools) {
        Result<canonical::Value> v = canonical::DecodeLenient(raw);
        const std::string name(v->AsObject().Find("name")->AsString());
        if (disabled.contains(name)) continue;
        entries.push_back({c.get(), name, raw, c->Revision()});
      }
    }
    if (r.ctx.Done()) return RefusalText(f, "request cancelled");
    if (listed == 0) return RefusalText(f, kConnectionsUnavailable, &routes);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      const GlobalServer& x = a.child->server();
      const GlobalServer& y = b.child->server();
      if (x.service_id != y.service_id) return x.service_id < y.service_id;
      if (x.account_id != y.account_id) return x.account_id < y.account_id;
      const bool ox = x.route_kind == "official_mcp", oy = y.route_kind == "official_mcp";
      if (ox != oy) return ox;
      if (x.id != y.id) return x.id < y.id;
      return a.original < b.original;
    });
    std::map<std::string, Entry> aliases;
    std::string published = "[";
    for (const Entry& e : entries) {
      const GlobalServer& s = e.child->server();
      const std::string alias =
          VantbridgeToolAlias(s.id, e.original, ToolKey(s, e.original, e.schema));
      if (aliases.size() >= kMaxVantbridgeTools) {
        return RefusalText(f, "Vantbridge tool catalog exceeds 1024 tools");
      }
      if (aliases.contains(alias)) return RefusalText(f, "tool alias collision");
      const std::string display =
          s.service_id.empty() ? s.name : s.service_name + " (" + s.account_label + ")";
      const std::string title = display + " via " + s.name + ": " + e.original;
      Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(e.schema);
      std::string tool = "{";
      bool titled = false;
      for (const jsonrpc::RawMember& m : *members) {
        if (tool.size() > 1) tool.push_back(',');
        jsonwriter::AppendString(tool, m.key);
        tool.push_back(':');
        if (m.key == "name") {
          jsonwriter::AppendString(tool, alias);
        } else if (m.key == "title") {
          jsonwriter::AppendString(tool, title);
          titled = true;
        } else {
          tool += Compact(m.value);
        }
      }
      if (!titled) {
        tool += R"(,"title":)";
        jsonwriter::AppendString(tool, title);
      }
      tool.push_back('}');
      if (published.size() > 1) published.push_back(',');
      published += tool;
      aliases.emplace(alias, e);
    }
    published.push_back(']');
    if (published.size() > kMaxPublishedBytes)
      return RefusalText(f, "Vantbridge tool catalog too large");
    if (!ConfigCurrent()) return RefusalText(f, kConfigChanged);
    catalog_ = std::move(aliases);
    return ResultText(f, R"({"_meta":{"vantbridge":{"unavailableRoutes":)" + RoutesJSON(routes) +
                             R"(}},"tools":)" + published + "}");
  }

  void Call(const std::shared_ptr<Request>& r) {
    const BridgeFrame& f = r->frame;
    auto refuse = [&](std::string_view message) { Complete(*r, RefusalText(f, message)); };
    Result<std::vector<jsonrpc::RawMember>> members =
        f.has_params ? jsonrpc::RawMembers(f.params) : errors::Fail("none");
    if (!members) return refuse("invalid tool call");
    std::optional<std::string> name;
    bool has_arguments = false;
    for (const jsonrpc::RawMember& m : *members) {
      if (m.key == "name") name = StringText(m.value);
    }
    if (!name || name->empty()) return refuse("invalid tool call");
    for (const jsonrpc::RawMember& m : *members) {
      if (m.key != "name" && m.key != "arguments" && m.key != "_meta") {
        return refuse("invalid tool call field");
      }
      if (m.key == "arguments" || m.key == "_meta") {
        std::string_view v = m.value;
        while (!v.empty() && platform::text::IsAsciiSpace(v.front())) v.remove_prefix(1);
        if (v.empty() || v.front() != '{') {
          return refuse("tool arguments and metadata must be objects");
        }
        if (m.key == "arguments") has_arguments = true;
      }
    }
    auto it = catalog_.find(*name);
    if (it == catalog_.end()) return refuse("tool unavailable; read the current tool list");
    const Entry& e = it->second;
    if (e.child->Revision() != e.revision) {
      return refuse("connection tools changed; read the tool list again");
    }
    std::string params = "{";
    for (const jsonrpc::RawMember& m : *members) {
      if (params.size() > 1) params.push_back(',');
      jsonwriter::AppendString(params, m.key);
      params.push_back(':');
      if (m.key == "name") {
        jsonwriter::AppendString(params, e.original);
      } else {
        params += Compact(m.value);
      }
    }
    if (!has_arguments) params += R"(,"arguments":{})";
    params.push_back('}');
    if (!ConfigCurrent()) return refuse(kConfigChanged);
    // The server's answer is written to the agent by the connection's reader, with no other
    // thread woken between; a write to a server that is not reading hands the agent's input to
    // the other thread first, so that a cancel still gets through.
    e.child->Request(
        r->ctx, "tools/call", params, [this] { Release(); },
        [this, r](Result<std::string>&& result) {
          const BridgeFrame& f = r->frame;
          if (!result) return Complete(*r, RefusalText(f, result.error().Message()));
          if (!ConfigCurrent()) {
            return Complete(
                *r,
                RefusalText(
                    f, "connection changed after dispatch; outcome unknown; review before retry"));
          }
          Complete(*r, ResultText(f, Compact(*result)));
        });
  }

 public:
  sync::CancelFunc cancel_run_;

 private:
  const VantbridgeOptions& options_;
  const ClientWrite& out_;
  std::string digest_;
  std::chrono::nanoseconds timeout_;
  sync::Context run_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<std::string, Entry> catalog_;
  // The change notice of the catalog's path (none where the path cannot be watched), and whether
  // the last check gave an answer for the bytes it found.
  std::unique_ptr<fs::PathWatch> watch_;
  bool answered_ = false;
  // The catalog file's status at the last configuration check when it names the bytes read then.
  std::optional<fs::FileInfo> checked_status_;
  // The catalog bytes of the last configuration check (request tasks only) and its answer.
  bool checked_ = false;
  std::optional<std::string> checked_bytes_;
  bool checked_current_ = false;
  std::mutex config_mu_;
  bool initialized_ = false;
  std::optional<LineReader> input_;
  Status result_;
  std::mutex out_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::deque<std::string> order_;
  std::map<std::string, sync::CancelFunc> in_flight_;
  std::deque<Request> queue_;
  // A thread reads the input; a thread serves a request; the input is over.
  bool reading_ = false;
  bool serving_ = false;
  bool input_done_ = false;
};

}  // namespace

std::optional<std::string> VantbridgeID(std::string_view raw) {
  if (raw.empty() || raw == "null") return std::string();
  if (raw.front() == '"') {
    Result<canonical::Value> v = canonical::DecodeLenient(raw);
    if (!v || !v->IsString() || v->AsString().size() > 256) return std::nullopt;
    return "s:" + std::string(v->AsString());
  }
  if (raw.size() > 128 || !(raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) ||
      raw.find_first_of("eE") != std::string_view::npos) {
    return std::nullopt;
  }
  size_t i = 0;
  const bool negative = raw[0] == '-';
  if (negative) ++i;
  std::string whole, frac;
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') whole.push_back(raw[i++]);
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return std::nullopt;
  if (i < raw.size() && raw[i] == '.') {
    ++i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') frac.push_back(raw[i++]);
    if (frac.empty()) return std::nullopt;
  }
  if (i != raw.size()) return std::nullopt;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string numerator = whole + frac;
  numerator.erase(0, std::min(numerator.find_first_not_of('0'), numerator.size() - 1));
  if (numerator == "0") return std::string("n:0");
  int twos = static_cast<int>(frac.size()), fives = twos;
  while (twos > 0 && DivideExact(numerator, 2)) --twos;
  while (fives > 0 && DivideExact(numerator, 5)) --fives;
  std::string out = "n:" + std::string(negative ? "-" : "") + numerator;
  if (twos > 0 || fives > 0) {
    std::string denominator = "1";
    for (int k = 0; k < twos; ++k) denominator = MultiplySmall(denominator, 2);
    for (int k = 0; k < fives; ++k) denominator = MultiplySmall(denominator, 5);
    out += "/" + denominator;
  }
  return out;
}

std::string VantbridgeToolAlias(std::string_view server_id, std::string_view name,
                                std::string_view tool_key) {
  std::string cleaned;
  size_t written = 0;
  size_t i = 0;
  while (i < name.size() && written < 32) {
    const auto c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0x80) {
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (want > 1 && i + want <= name.size() && platform::text::ValidUTF8(name.substr(i, want))) {
        len = want;
      }
    }
    if (len == 1 && (platform::text::IsAsciiLetter(static_cast<char>(c)) ||
                     (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      cleaned.push_back(static_cast<char>(c));
    } else {
      cleaned.push_back('_');
    }
    i += len;
    ++written;
  }
  return "vb_" + cleaned + "_" +
         Hex24("route:" + std::string(server_id) + ":" + std::string(tool_key));
}

Status RunVantbridge(const sync::Context& ctx, const VantbridgeOptions& options,
                     process::Stream& in, const ClientWrite& out) {
  Result<VantbridgeConfiguration> config = VantbridgeConfig(options.catalog, options.scope);
  if (!config || options.digest.size() != 64 || options.digest != config->digest ||
      config->selected.empty()) {
    return errors::Fail(kErrConfigChangedAtStart);
  }
  auto [run, cancel] = sync::WithCancel(ctx);
  Bridge bridge(options, out, config->digest);
  bridge.cancel_run_ = cancel;
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& e : options.environment) {
      if (e.starts_with(prefix)) return e.substr(prefix.size());
    }
    return std::nullopt;
  };
  size_t index = 0;
  for (const GlobalServer& s : config->selected) {
    std::vector<std::string> env;
    for (std::string_view name : kFixedChildVariables) {
      if (std::optional<std::string> v = lookup(name)) env.push_back(std::string(name) + "=" + *v);
    }
    bool failed = std::find(options.scope.unavailable.begin(), options.scope.unavailable.end(),
                            s.id) != options.scope.unavailable.end();
    if (s.env_refs) {
      for (const auto& [name, ref] : *s.env_refs) {
        std::optional<std::string> v = lookup(VantbridgeEnvName(index++));
        if (!v) {
          failed = true;
        } else {
          env.push_back(name + "=" + *v);
        }
      }
    }
    bridge.AddConnection(std::make_unique<Connection>(
        s, std::move(env), failed,
        options.exchange_timeout.count() > 0 ? options.exchange_timeout : std::chrono::seconds(8)));
  }
  Status result = bridge.Run(run, in);
  cancel();
  return result;
}

}  // namespace darovidiz::mcpregistry
