// One connection of the aggregating bridge to a server: its start and handshake, its requests,
// its reader, and the listing of its tools.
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
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpregistry::vantbridge_internal {

namespace process = platform::process;
namespace fs = platform::fs;

std::optional<std::string> StringText(std::string_view raw) {
  // The length test keeps a lone quote, which is both first and last character, from passing as an
  // empty string. Text with a backslash or an inner quote goes to the decoder.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
      raw.substr(1, raw.size() - 2).find_first_of("\\\"") == std::string_view::npos) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  Result<canonical::Value> v = canonical::DecodeLenient(raw);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

Result<BridgeFrame> DecodeFrame(std::string_view line) {
  if (!platform::text::ValidUTF8(line) || !UniqueProxyJSON(line)) {
    return errors::Fail(kErrInvalidFrame);
  }
  Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(line);
  if (!members) return errors::Fail(kErrInvalidFrame);
  BridgeFrame f;
  std::string_view version;
  bool has_version = false;
  for (const jsonrpc::RawMember& m : *members) {
    auto is = [&](std::string_view key) { return platform::text::EqualFoldAscii(m.key, key); };
    const std::string_view value = m.value;
    if (is("jsonrpc")) {
      version = value, has_version = true;
    } else if (is("id")) {
      // A null id or method counts as absent, while a null result or error below counts as
      // present. So "result":null is an answer, but a result beside "error":null is refused as
      // having both.
      f.id.assign(value), f.has_id = value != "null";
    } else if (is("method")) {
      f.method.assign(value), f.has_method = value != "null";
    } else if (is("params")) {
      f.params.assign(value), f.has_params = true;
    } else if (is("result")) {
      f.result.assign(value), f.has_result = true;
    } else if (is("error")) {
      f.error.assign(value), f.has_error = true;
    }
  }
  const std::optional<std::string> v = has_version ? StringText(version) : std::nullopt;
  if (!v || *v != "2.0") return errors::Fail(kErrInvalidFrame);
  if (f.has_method) {
    std::optional<std::string> m = StringText(f.method);
    if (!m) return errors::Fail(kErrInvalidFrame);
    f.method = std::move(*m);
    f.has_method = !f.method.empty();
  }
  // No id gives an empty key, which marks a method frame as a notification for Read; an id that
  // VantbridgeID rejects fails the frame.
  std::optional<std::string> key = f.has_id ? VantbridgeID(f.id) : std::string();
  if (!key) return errors::Fail(kErrInvalidID);
  f.key = std::move(*key);
  if (f.has_method ? (f.has_result || f.has_error) : (f.has_result == f.has_error)) {
    return errors::Fail(kErrInvalidMessage);
  }
  return f;
}

namespace {

// A request's line.
std::string RequestLine(int64_t id, std::string_view method, std::string_view params) {
  // params goes in as it is, so callers must pass finished JSON; only the method is escaped. Id 7
  // with tools/list and {} gives {"id":7,"jsonrpc":"2.0","method":"tools/list","params":{}}, and
  // Send adds the newline.
  std::string message = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":)";
  jsonwriter::AppendString(message, method);
  message += R"(,"params":)" + std::string(params) + "}";
  return message;
}

// Waits for the answer of one request.
class Waiter {
 public:
  Connection::Answer Callback() {
    return [this](Result<std::string>&& r) {
      // Setting and notifying under the lock keeps Wait from returning, and the Waiter on its
      // caller's stack from going away, before notify_all is done.
      std::lock_guard lock(mu_);
      got_ = std::move(r);
      cv_.notify_all();
    };
  }
  Result<std::string> Wait() {
    std::unique_lock lock(mu_);
    // The predicate also covers an answer given before the wait began, as when Request fails on
    // the calling thread.
    cv_.wait(lock, [&] { return got_.has_value(); });
    return std::move(*got_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> got_;
};

}  // namespace

// A Connection is started once: a repeated call after success returns at once, and one after a
// failure gets kErrReconnect. started_ is a plain bool, so calls must not overlap.
Status Connection::Start(const sync::Context& ctx, const sync::Context& lifetime) {
  if (failed_) return errors::Fail(kErrReconnect);
  if (started_) return {};
  started_ = true;
  ownedprocess::StartRequest request;
  request.argv = {server_.command};
  if (server_.args)
    request.argv.insert(request.argv.end(), server_.args->begin(), server_.args->end());
  request.env = env_;
  Result<std::unique_ptr<ownedprocess::Process>> p =
      ownedprocess::Start(lifetime, std::move(request));
  if (!p) {
    failed_ = true;
    return errors::Fail(kErrStartFailed);
  }
  // Read uses process_ and lifetime_, so both are set before its thread exists.
  process_ = std::move(*p);
  lifetime_ = lifetime;
  auto [bounded, cancel] = sync::WithTimeout(ctx, timeout_);
  // The initialize request waits before the reader starts: whatever the server writes first
  // is read as the answer to it, under its id or not.
  const int64_t id = ++next_id_;
  Waiter waiter;
  (void)Register(id, bounded, waiter.Callback());
  reader_ = std::thread([this] { Read(); });
  Transmit(id,
           RequestLine(id, "initialize",
                       R"({"capabilities":{},"clientInfo":{"name":"Vantbridge","version":")" +
                           std::string(kVersion) + R"("},"protocolVersion":"2025-03-26"})"),
           bounded, nullptr);
  Result<std::string> init = waiter.Wait();
  // Finish dropped the watch before it answered, so this cancel does not close the child's pipes.
  cancel();
  if (!init) {
    failed_ = true;
    (void)Stop();
    return errors::Fail(init.error());
  }
  Result<canonical::Value> v = acp::DecodeOneJSON(*init);
  const canonical::Value* version =
      v && v->IsObject() ? v->AsObject().Find("protocolVersion") : nullptr;
  const canonical::Value* caps = v && v->IsObject() ? v->AsObject().Find("capabilities") : nullptr;
  const bool accepted =
      version != nullptr && version->IsString() &&
      (version->AsString() == "2024-11-05" || version->AsString() == "2025-03-26" ||
       version->AsString() == "2025-06-18");
  // The server may settle on any of three protocol versions, not just the one asked for. A wrong
  // version and a missing tools capability both end as kErrNoTools.
  if (!accepted || caps == nullptr || !caps->IsObject() ||
      caps->AsObject().Find("tools") == nullptr) {
    failed_ = true;
    (void)Stop();
    return errors::Fail(kErrNoTools);
  }
  // ctx is used here because bounded is already cancelled. The notification has no id, so a
  // completed write is all the confirmation there is.
  if (!Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ctx)) {
    failed_ = true;
    (void)Stop();
    return errors::Fail(kErrInitUnknown);
  }
  return {};
}

bool Connection::Register(int64_t id, const sync::Context& ctx, Answer answer) {
  auto p = std::make_shared<Pending>();
  p->ctx = ctx;
  p->answer = std::move(answer);
  // The context's end stops the request where it stands: the child's input closes, which ends
  // a write blocked on a server that stopped reading (and any other writer holding the write
  // lock), and its output closes, which ends the reader; the reader then stops the connection
  // and answers every request still waiting.
  p->watch = ctx.OnDone([this] {
    process_->Stdin().Close();
    process_->Stdout().Close();
  });
  {
    std::lock_guard lock(mu_);
    // read_done_ is tested under the lock that Read holds while it sets the flag and empties
    // pending_. A request is therefore either in the map for Read to answer or finished below.
    if (!read_done_) {
      pending_.emplace(id, p);
      return true;
    }
  }
  // Outside the lock, since the answer may send another request, which takes mu_ again.
  Finish(p, errors::Fail(kErrOutcomeUnknown), true);
  return false;
}

// Whoever removes an entry from pending_ under mu_ must finish it. This keeps an answer from
// running twice when a failed write and the reader meet on the same id.
std::shared_ptr<Connection::Pending> Connection::Take(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  std::shared_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  return p;
}

// Stops before it answers, so the receiver of an unknown outcome already sees Failed(). It may run
// on the reader thread, which works because Stop does not join that thread.
void Connection::Finish(const std::shared_ptr<Pending>& p, Result<std::string> out, bool stop) {
  p->watch = sync::Context::Registration();
  const bool cancelled = p->ctx.Done();
  if (stop || cancelled) {
    failed_ = true;
    (void)Stop();
  }
  // Even a good result is replaced if the context ended before it was handed over, since the
  // connection is stopped by then.
  if (cancelled) out = errors::Fail(kErrCancelled);
  Answer answer = std::move(p->answer);
  answer(std::move(out));
}

void Connection::Transmit(int64_t id, const std::string& message, const sync::Context& ctx,
                          const std::function<void()>& before_wait) {
  if (Send(message, ctx, before_wait)) return;
  // Whether the server has read any of it is unknown.
  if (std::shared_ptr<Pending> p = Take(id)) Finish(p, errors::Fail(kErrOutcomeUnknown), true);
}

void Connection::Request(const sync::Context& ctx, std::string_view method, std::string_view params,
                         const std::function<void()>& before_wait, Answer answer) {
  // Nothing has been sent yet, so a context that has already ended fails this request alone and
  // leaves the connection running.
  if (failed_ || ctx.Done() || process_ == nullptr) {
    answer(errors::Fail(unmatched_answer_.exchange(false) ? kErrMismatch : kErrUnavailable));
    return;
  }
  const int64_t id = ++next_id_;
  const std::string message = RequestLine(id, method, params);
  // Checked before Register: the same refusal from Send would reach Transmit as a failed write and
  // stop the connection over a message that never left.
  if (message.size() > kMaxVantbridgeLine) {
    answer(errors::Fail(kErrRequestTooLarge));
    return;
  }
  if (Register(id, ctx, std::move(answer))) Transmit(id, message, ctx, before_wait);
}

Result<std::string> Connection::RPC(const sync::Context& ctx, std::string_view method,
                                    std::string_view params) {
  // Must not be called from an answer running on the reader: that thread would wait for a reply
  // only it can read. The wait has no limit of its own; the end of ctx breaks it through the
  // watch.
  Waiter waiter;
  Request(ctx, method, params, nullptr, waiter.Callback());
  return waiter.Wait();
}

Status Connection::Stop() {
  // Concurrent callers block until the first has finished, and later ones get the same stored
  // error.
  std::call_once(stop_once_, [this] {
    if (process_ != nullptr) {
      Status killed = process_->KillTree();
      if (!killed) stop_err_ = killed.error();
      process_->Stdin().Close();
      (void)process_->Wait(sync::Background());
    }
  });
  if (stop_err_) return errors::Fail(*stop_err_);
  return {};
}

Status Connection::Send(std::string_view message, const sync::Context& ctx,
                        const std::function<void()>& before_wait) {
  if (message.size() > kMaxVantbridgeLine) return errors::Fail(kErrRequestTooLarge);
  // One lock for requests and the reader's refusals keeps their lines from mixing. before_wait
  // runs while it is held, so it must not call Send.
  std::lock_guard lock(write_mu_);
  if (process_ == nullptr) return errors::Fail(kErrUnavailable);
  return process_->Stdin().WriteAll(ctx, std::string(message) + "\n", before_wait);
}

void Connection::Read() {
  // Read without a watch of their own: the end of a waiting request's context closes the
  // output, and the connection's stop ends the server.
  LineReader reader(sync::Background(), process_->Stdout(), kMaxVantbridgeLine - 1);
  bool mismatch = false;
  for (;;) {
    Result<std::optional<std::string>> line = reader.Next();
    if (!line || !*line) break;
    Result<BridgeFrame> f = DecodeFrame(**line);
    // An unreadable frame ends reading for good, as the end of the stream does; waiting requests
    // then get kErrOutcomeUnknown.
    if (!f) break;
    if (f->has_method) {
      if (f->method == "notifications/tools/list_changed") ++revision_;
      // A key means the server expects a reply. The id is echoed as raw text, so "7" stays a
      // string and 7 a number.
      if (!f->key.empty()) {
        (void)Send(
            R"({"error":{"code":-32601,"message":"Vantbridge does not provide this capability"},"id":)" +
                f->id + R"(,"jsonrpc":"2.0"})",
            lifetime_);
      }
      continue;
    }
    const std::optional<int64_t> got = jsonrpc::IntegerID(f->id);
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      auto it = got ? pending_.find(*got) : pending_.end();
      if (it != pending_.end()) {
        p = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (p == nullptr) {  // an answer no request of ours waits for
      mismatch = true;
      break;
    }
    // The server's error text is reduced to kErrRefused, and the connection stays in use.
    if (f->has_error) {
      Finish(p, errors::Fail(kErrRefused), false);
    } else {
      Finish(p, std::move(f->result), false);
    }
  }
  std::map<int64_t, std::shared_ptr<Pending>> left;
  {
    std::lock_guard lock(mu_);
    // From here Register refuses new requests. If reading ended without a mismatch and nothing was
    // waiting, failed_ stays as it was, and the next request learns of the end there as
    // kErrOutcomeUnknown.
    read_done_ = true;
    left.swap(pending_);
  }
  if (mismatch) {
    // Set before failed_, so a Request that sees this failure also finds the mismatch to report.
    if (left.empty()) unmatched_answer_ = true;
    failed_ = true;
    (void)Stop();
  }
  for (auto& [id, p] : left)
    Finish(p, errors::Fail(mismatch ? kErrMismatch : kErrOutcomeUnknown), true);
}

// The raw tool objects of all pages of one listing.
Result<std::vector<std::string>> ListOnce(const sync::Context& ctx, Connection& c,
                                          std::chrono::nanoseconds timeout) {
  // Taken before the first page, so a list_changed during the listing shows up in the comparison
  // at the end, and pages from two states of the list are not joined.
  const uint64_t revision = c.Revision();
  std::vector<std::string> tools;
  std::set<std::string> names;
  std::string cursor;
  for (int page = 0;; ++page) {
    // Pages 0 to 7 are read; a cursor on the eighth leads here.
    if (page == kMaxToolPages) return errors::Fail(kErrTooManyPages);
    std::string params = "{}";
    if (page > 0) {
      params = R"({"cursor":)";
      jsonwriter::AppendString(params, cursor);
      params += "}";
    }
    auto [bounded, cancel] = sync::WithTimeout(ctx, timeout);
    Result<std::string> result = c.RPC(bounded, "tools/list", params);
    cancel();
    if (!result) return errors::Fail(result.error());
    Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(*result);
    if (!members) return errors::Fail(kErrToolList);
    std::optional<std::string_view> list;
    // Without this, a page with no nextCursor would leave the old cursor in place and be requested
    // again.
    cursor.clear();
    for (const jsonrpc::RawMember& m : *members) {
      if (platform::text::EqualFoldAscii(m.key, "tools")) list = m.value;
      if (platform::text::EqualFoldAscii(m.key, "nextCursor")) {
        Result<canonical::Value> v = canonical::DecodeLenient(m.value);
        if (!v || !(v->IsString() || v->IsNull())) return errors::Fail(kErrToolList);
        cursor = v->IsString() ? std::string(v->AsString()) : "";
      }
    }
    if (!list || *list == "null") return errors::Fail(kErrToolList);
    size_t i = 0;
    std::string_view rest = *list;
    while (i < rest.size() && platform::text::IsAsciiSpace(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '[') return errors::Fail(kErrToolList);
    Result<canonical::Value> decoded = canonical::DecodeLenient(rest, {.numbers_as_float = false,
                                                                       .last_duplicate_wins = true,
                                                                       .max_depth = 1000,
                                                                       .keep_number_text = true});
    if (!decoded || !decoded->IsArray()) return errors::Fail(kErrToolList);
    // The raw texts of the entries, in order.
    std::vector<std::string> raws;
    {
      // Splits the text alongside the decoded array, so raws[n] and entry n match. In [{"a":1},
      // {"b":2}] j starts at 1, the first value is 7 long, and the skip then moves j from 8 to 10.
      size_t j = i + 1;
      for (size_t n = 0; n < decoded->AsArray().size(); ++n) {
        while (j < rest.size() && (platform::text::IsAsciiSpace(rest[j]) || rest[j] == ',')) ++j;
        const size_t end = jsonrpc::FirstValueEnd(rest.substr(j));
        if (end == std::string_view::npos) return errors::Fail(kErrToolList);
        raws.emplace_back(rest.substr(j, end));
        j += end;
      }
    }
    for (size_t n = 0; n < raws.size(); ++n) {
      const canonical::Value& tool = decoded->AsArray()[n];
      const canonical::Value* name = tool.IsObject() ? tool.AsObject().Find("name") : nullptr;
      // names spans all pages, so a name repeated on a later page fails too, as does tool 257. One
      // bad tool fails the whole listing.
      if (name == nullptr || !name->IsString() ||
          !ValidDisabledTools({std::string(name->AsString())}) ||
          !names.insert(std::string(name->AsString())).second ||
          tools.size() >= kMaxConnectionTools || tool.AsObject().Find("inputSchema") == nullptr) {
        return errors::Fail(kErrTool);
      }
      for (std::string_view member : {"inputSchema", "outputSchema", "annotations"}) {
        const canonical::Value* s = tool.AsObject().Find(member);
        // outputSchema and annotations may be missing, but a null one is refused like any other
        // non-object.
        if (s != nullptr && !s->IsObject()) return errors::Fail(kErrToolSchema);
      }
      tools.push_back(raws[n]);
    }
    if (cursor.size() > kMaxCursorBytes) return errors::Fail(kErrCursor);
    if (cursor.empty()) break;
  }
  if (c.Revision() != revision) return errors::Fail(kErrToolsChanged);
  return tools;
}

// Reads a connection's tools; a list_changed from the server during the listing reads it again,
// twice at most, before the route counts as unavailable.
Result<std::vector<std::string>> ReadTools(const sync::Context& ctx, const sync::Context& lifetime,
                                           Connection& c, std::chrono::nanoseconds timeout) {
  {
    auto [bounded, cancel] = sync::WithCancel(ctx);
    Status started = c.Start(bounded, lifetime);
    cancel();
    DZ_TRY(started);
  }
  for (int attempt = 0;; ++attempt) {
    Result<std::vector<std::string>> tools = ListOnce(ctx, c, timeout);
    // Only kErrToolsChanged is retried. With kListingRestarts at 2, attempts 0, 1 and 2 can run,
    // so there are three listings at most.
    if (tools || !errors::Is(tools.error(), kErrToolsChanged) || attempt == kListingRestarts) {
      return tools;
    }
  }
}

}  // namespace darovidiz::mcpregistry::vantbridge_internal
