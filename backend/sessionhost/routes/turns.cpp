// The turn routes: submit (synchronous, or asynchronous with 202 and a Location), read, cancel,
// force reset, and the server-sent event stream of a turn's progress.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

namespace sync = platform::sync;
using Clock = std::chrono::steady_clock;

// The body of a cancel and of a force reset: the generation the caller expects.
struct ExpectedGenerationBody {
  // Unset when the key is absent or null, which keeps a missing generation apart from a given 0.
  // The handlers that decode this body answer an unset one with kErrInvalidRequest.
  std::optional<int64_t> expected_generation;
  static const domain::Fields<ExpectedGenerationBody>& Table() {
    using B = ExpectedGenerationBody;
    static const domain::Fields<B> table{
        domain::Custom<&B::expected_generation>(
            "expected_generation",
            [](domain::Reader& r, std::string_view key, std::optional<int64_t>& out) {
              const canonical::Value* v = r.Take(key);
              if (v == nullptr || v->IsNull()) return;
              // A value that is no integer takes the empty pair {0, false}, so it fails with the
              // same message as an integer too large for 64 bits.
              auto [value, fits] = v->IsInt() ? v->AsInt().Int64() : std::pair<int64_t, bool>{};
              if (!fits) return r.Fail(key, "expected a 64-bit integer");
              out = value;
            }),
    };
    return table;
  }
};

// Zero and negative durations count as not set and give def.
std::chrono::nanoseconds Or(std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
  return v > std::chrono::nanoseconds(0) ? v : def;
}

}  // namespace

// Unset options become a poll of 50 ms, a keep-alive of 5 s and a reconnect after 25 s. The poll
// must come out positive: the stream uses it both as its tick and as the time a shared read stays
// fresh.
StreamTimings StreamTimingsOf(const HandlerOptions& options) {
  return {Or(options.poll_interval, std::chrono::milliseconds(50)),
          Or(options.keep_alive_interval, std::chrono::seconds(5)),
          Or(options.reconnect_after, std::chrono::seconds(25))};
}

namespace {

// The cursor of the stream's query: only "after", its first value a base-10 integer of at
// least 0; absent or empty is 0.
Result<int64_t> OnlyAfter(const http::Request& request) {
  std::string_view query = request.raw_query;
  // Each pair's name is checked as written, before any decoding. "after=5&&after=7" passes, since
  // empty pairs are skipped and repeats are allowed, while "after=5&x=1" is refused.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.substr(0, pair.find('=')) != "after") return errors::Fail(kErrInvalidRequest);
  }
  const std::string after = request.QueryValue("after").value_or("");
  if (after.empty()) return int64_t{0};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(after.data(), after.data() + after.size(), v);
  // The whole text must be the number: "5x" stops short of the end, a value past 64 bits sets ec,
  // and "-1" parses but is below 0.
  if (ec != std::errc() || end != after.data() + after.size() || v < 0)
    return errors::Fail(kErrInvalidRequest);
  return v;
}

// The last event of a stream whose turn ended: the last cursor the client was sent, and the status
// "completed" or "ambiguous".
struct ReconcileData {
  int64_t cursor = 0;
  std::string status;
  static const domain::Fields<ReconcileData>& Table() {
    static const domain::Fields<ReconcileData> table{
        domain::Written<&ReconcileData::cursor>("cursor"),
        domain::Written<&ReconcileData::status>("status"),
    };
    return table;
  }
};
struct ReconnectData {
  int64_t cursor = 0;
  static const domain::Fields<ReconnectData>& Table() {
    static const domain::Fields<ReconnectData> table{
        domain::Written<&ReconnectData::cursor>("cursor"),
    };
    return table;
  }
};

// The answer of a read of a turn refused at front-goal admission.
struct RejectionReply {
  jsonwriter::RawJSON admission_rejection;
  host::Lease receipt;
  std::string status;
  static const domain::Fields<RejectionReply>& Table() {
    using R = RejectionReply;
    static const domain::Fields<R> table{
        domain::Written<&R::admission_rejection>("admission_rejection"),
        domain::Written<&R::receipt>("receipt"),
        domain::Written<&R::status>("status"),
    };
    return table;
  }
};

// Carries the last cursor sent, so that a client can open the stream again with it as "after" and
// miss no progress.
std::string ReconnectEvent(int64_t cursor) {
  return "event: reconnect\ndata: " + domain::TaggedJSON(ReconnectData{cursor}).value_or("{}") +
         "\n\n";
}

}  // namespace

// Serves a read in one of four ways: from a fresh stored value, by waiting for a read already in
// flight, by a private read that is not stored, or by a new flight that others may join. The lock
// is never held while read runs, so a slow read of one turn does not hold up the streams of
// others.
Result<host::TurnStatus> SharedProgressReads::Get(std::string_view session_id, std::string_view key,
                                                  int64_t after, std::chrono::nanoseconds fresh,
                                                  uint64_t stamp, const Read& read) {
  auto id = std::make_tuple(std::string(session_id), std::string(key), after);
  std::unique_lock lock(mu_);
  const Clock::time_point now = Clock::now();
  // What no stream asked for over a few intervals is let go.
  if (now - pruned_ >= 4 * fresh) {
    pruned_ = now;
    // With fresh at 50 ms, an entry goes once its read is 200 ms old. One with a flight stays
    // whatever its age, because the reading stream will come back to it. This runs before the
    // reference to the entry is taken, so it cannot erase the entry in use.
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.flight == nullptr && now - e.second.at >= 4 * fresh;
    });
  }
  Entry& entry = entries_[id];
  // A read is shared only with streams whose last change notice it started after (stamps only
  // grow).
  if (entry.value && entry.stamp >= stamp && now - entry.at < fresh) return *entry.value;
  // The read in flight began before the change this stream was told of and may lack it. With a
  // flight at stamp 3 and a stream at 7, the stream reads for itself and leaves the entry to the
  // flight.
  if (entry.flight != nullptr && entry.flight->stamp < stamp) {
    lock.unlock();
    return read();
  }
  if (entry.flight != nullptr) {
    // A copy of the pointer keeps the flight alive after the reader clears entry.flight. The wait
    // looks at this flight's own done flag, since landed_ wakes the waiters of every entry and the
    // entry may have a newer flight by then.
    std::shared_ptr<Flight> flight = entry.flight;
    landed_.wait(lock, [&] { return flight->done; });
    // Waiters take the result even if it is older than fresh by now. After a failed flight each
    // waiter reads for itself, so one stream's error is not handed to the others.
    if (flight->value) return *flight->value;
    lock.unlock();
    return read();
  }
  auto flight = std::make_shared<Flight>();
  flight->stamp = stamp;
  // Set before the lock is released, so that streams arriving during the read find the flight. An
  // entry has at most one.
  entry.flight = flight;
  lock.unlock();
  Result<host::TurnStatus> got = read();
  lock.lock();
  flight->done = true;
  // Others may have changed the map during the read, but an entry with a flight is not pruned, so
  // this is the same one.
  Entry& landed = entries_[id];
  landed.flight = nullptr;
  if (got) {
    flight->value = *got;
    landed.value = *got;
    // The age counts from before the read, not from its end. With fresh at 50 ms, a read that took
    // 60 ms is stale as it lands: its waiters still get it, but the next stream reads again.
    landed.at = now;
    landed.stamp = stamp;
  } else {
    // Drops the older value too, so the next stream reads again.
    landed.value.reset();
  }
  lock.unlock();
  landed_.notify_all();
  return got;
}

TurnRoutes::TurnRoutes(host::Host* host, HandlerOptions options)
    : host_(host), options_(std::move(options)) {}

// Routes by the path segments after "turns": none submits, one reads, and two act on the turn
// named by the first. The lease is checked before key, method and body, so a caller without one
// gets the lease error whatever else is wrong.
void TurnRoutes::ServeTurns(Call& call, const std::vector<std::string>& rest) {
  const bool interactions = rest.size() == 2 && rest[1] == "interactions";
  const bool retained = rest.size() == 2 && (rest[1] == "cancel" || rest[1] == "force-reset");
  if (interactions) {
    // The turn id is checked only once its lease has passed.
    auto lease = InteractionAuthorityOf(host_, call.request, call.host_id,
                                        host::CanonicalTurnID(call.session_id, rest[0]), rest[0]);
    if (!lease) return WriteError(call.response, lease.error());
    call.lease = *lease;
    if (!Matches(Patterns().idempotency_key, rest[0]))
      return WriteError(call.response, kErrInvalidRequest);
    return ServeInteractions(host_, call, rest[0]);
  }
  // Cancel and force-reset go through RetainedAuthority, all other turn routes here through
  // Authority.
  auto lease = retained ? RetainedAuthority(host_, call.request, call.host_id)
                        : Authority(host_, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  call.lease = *lease;
  if (rest.empty()) {
    if (call.request.method != "POST") return MethodNotAllowed(call.response);
    if (!call.request.raw_query.empty()) return WriteError(call.response, kErrInvalidRequest);
    return Submit(call);
  }
  const std::string& key = rest[0];
  if (!Matches(Patterns().idempotency_key, key))
    return WriteError(call.response, kErrInvalidRequest);
  if (rest.size() == 1) {
    if (call.request.method != "GET" || !call.request.raw_query.empty())
      return MethodNotAllowed(call.response);
    return Read(call, key);
  }
  if (rest.size() == 2) {
    if (rest[1] == "events") {
      // The query is not refused here as on the other routes, because Events reads its cursor from
      // it.
      if (call.request.method != "GET") return MethodNotAllowed(call.response);
      return Events(call, key);
    }
    if (rest[1] == "cancel") return Cancel(call, key);
    if (rest[1] == "force-reset") {
      if (call.request.method != "POST") return MethodNotAllowed(call.response);
      if (!call.request.raw_query.empty()) return WriteError(call.response, kErrInvalidRequest);
      ExpectedGenerationBody body;
      if (Status s = DecodeStrictBounded(call.request, body, kMaxSmallBodyBytes); !s)
        return WriteError(call.response, s.error());
      if (!body.expected_generation) return WriteError(call.response, kErrInvalidRequest);
      auto session = host_->Resets().ForceResetCanonicalTurn(
          call.ctx, call.host_id, call.session_id, key, *body.expected_generation);
      if (!session) return WriteError(call.response, session.error());
      host_->ShowGrokRequestedMode(*session);
      return WriteRecord(call.response, 200, *session);
    }
  }
  // Reached by an unknown second segment and by paths of three or more segments.
  WriteError(call.response, kErrNotFound);
}

void TurnRoutes::Submit(Call& call) {
  host::TurnRequestBody body;
  if (Status s = DecodeStrictBounded(call.request, body, kMaxTurnBodyBytes); !s)
    return WriteError(call.response, s.error());
  auto request = host::TurnRequestOf(std::move(body));
  if (!request) return WriteError(call.response, request.error());
  if (request->claude_explicit_model && !ClaudeExplicitModelOwner(call.ctx)) {
    return WriteError(call.response,
                      MakeFault("native_owner_intent_required", 403,
                                "Choose this model through the desktop composer before sending."));
  }
  const bool async = call.request.Header("Prefer").value_or("") == "respond-async";
  // Copied now because request is moved into Submit, and the Location header still needs the key
  // afterwards.
  const std::string key = request->idempotency_key;
  // A synchronous turn is answered at its end: the wait holds no request thread.
  if (!async && call.response.stream != nullptr) call.response.stream->Waits();
  host::SubmitResult r =
      host_->Submit(call.ctx, call.host_id, call.session_id, std::move(*request), async);
  if (r.error) return WriteError(call.response, *r.error);
  host_->ShowGrokRequestedMode(r.status.session);
  // An asynchronous request gets 202 only while its turn is still open. If the turn is already
  // "completed", say, it falls through to the 200 answer of a synchronous one.
  if (async && (r.status.status == "pending" || r.status.status == "accepted")) {
    auto text = host::TurnStatusJSON(r.status);
    if (!text) return WriteError(call.response, text.error());
    call.response.SetHeader("Preference-Applied", "respond-async");
    call.response.SetHeader("Location", "/v2/sessions/" + call.session_id + "/turns/" + key);
    return WriteJSONText(call.response, 202, std::move(*text));
  }
  auto text = r.status.turn || !r.status.turn_receipt.empty() ? host::TurnResponseJSON(r.status)
                                                              : host::TurnStatusJSON(r.status);
  if (!text) return WriteError(call.response, text.error());
  WriteJSONText(call.response, 200, std::move(*text));
}

void TurnRoutes::Read(Call& call, const std::string& key) {
  // A turn refused at front-goal admission answers with its recorded rejection.
  auto rejection = host_->ReadFrontGoalRejection(call.ctx, call.host_id, call.session_id, key);
  if (rejection) {
    auto text = domain::TaggedJSON(
        RejectionReply{jsonwriter::RawJSON{std::move(*rejection)}, call.lease, "rejected"});
    if (!text) return WriteError(call.response, text.error());
    return WriteJSONText(call.response, 200, std::move(*text));
  }
  // Only "not found" means that no rejection was recorded and the turn itself is to be read. Any
  // other error is answered as it is.
  if (!errors::Is(rejection.error(), kErrNotFound))
    return WriteError(call.response, rejection.error());
  auto status = host_->Progress(call.ctx, call.session_id, key, 0);
  if (!status) return WriteError(call.response, status.error());
  // The answer carries the lease this request was checked with, as the rejection above does.
  status->receipt = call.lease;
  host_->ShowGrokRequestedMode(status->session);
  auto text = host::TurnStatusJSON(*status);
  if (!text) return WriteError(call.response, text.error());
  WriteJSONText(call.response, 200, std::move(*text));
}

void TurnRoutes::Cancel(Call& call, const std::string& key) {
  if (call.request.method != "POST") return MethodNotAllowed(call.response);
  if (!call.request.raw_query.empty()) return WriteError(call.response, kErrInvalidRequest);
  ExpectedGenerationBody body;
  if (Status s = DecodeStrictBounded(call.request, body, kMaxBodyBytes); !s)
    return WriteError(call.response, s.error());
  if (!body.expected_generation) return WriteError(call.response, kErrInvalidRequest);
  auto answer = host_->Resets().RequestCanonicalCancel(call.ctx, call.host_id, call.session_id, key,
                                                       *body.expected_generation);
  if (!answer) return WriteError(call.response, answer.error());
  WriteRecord(call.response, 200, *answer);
}

// Returns the flag that tells the stream to give way, or null when it is refused; id is set only
// on admission. At a bound of 8 the share is 4. If A holds 6 and B 2, a stream of C takes the
// place of A's oldest; if A and B hold 4 each, C is refused. A session already holding 4 is
// refused too once the bound is reached.
std::shared_ptr<std::atomic<bool>> TurnRoutes::AdmitStream(const std::string& session,
                                                           uint64_t& id) {
  const size_t bound =
      options_.max_event_streams > 0 ? options_.max_event_streams : kMaxOpenEventStreams;
  const size_t share = std::max<size_t>(bound / 2, 1);
  std::lock_guard lock(streams_mu_);
  if (admitted_streams_ >= bound) {
    const auto mine = streams_.find(session);
    const size_t held = mine == streams_.end() ? 0 : mine->second.size();
    auto most = streams_.end();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (most == streams_.end() || it->second.size() > most->second.size()) most = it;
    }
    if (held >= share || most == streams_.end() || most->second.size() <= share) return nullptr;
    // The oldest stream of the largest holder gives way; it ends at its next read.
    auto oldest = most->second.begin();
    // The stream's slot is freed here, before its thread has seen the flag, so for a moment more
    // streams may run than are counted. Its later EndStream finds the id gone and does not lower
    // the count again.
    oldest->second->store(true);
    most->second.erase(oldest);
    if (most->second.empty()) streams_.erase(most);
    --admitted_streams_;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Ids only grow, so the lowest id of a session is its oldest stream.
  id = next_stream_++;
  streams_[session].emplace(id, flag);
  ++admitted_streams_;
  return flag;
}

void TurnRoutes::EndStream(const std::string& session, uint64_t id) {
  std::lock_guard lock(streams_mu_);
  const auto it = streams_.find(session);
  if (it == streams_.end() || it->second.erase(id) == 0) return;  // it gave way before
  if (it->second.empty()) streams_.erase(it);
  --admitted_streams_;
}

void TurnRoutes::Events(Call& call, const std::string& key) {
  auto after = OnlyAfter(call.request);
  if (!after) return WriteError(call.response, after.error());
  // Stream returns an error only before its head is sent. After that it ends with success, so no
  // error reply is written into an open event stream.
  if (Status s = Stream(call, key, *after); !s) WriteError(call.response, s.error());
}

Status TurnRoutes::Stream(Call& call, const std::string& key, int64_t after) {
  // Read before a slot is taken, so a turn that cannot be read gets its own error and costs no
  // other stream its place.
  const host::TurnStatus first = DZ_TRY(host_->Progress(call.ctx, call.session_id, key, after));
  http::Stream* stream = call.response.stream;
  if (stream == nullptr) return errors::Fail(kErrUnsupported);
  // One stream more than the bound is refused before its head is sent, unless it takes the
  // place of a stream of a session holding more than its share.
  uint64_t id = 0;
  const std::shared_ptr<std::atomic<bool>> gave_way = AdmitStream(call.session_id, id);
  if (gave_way == nullptr) {
    call.response.SetHeader("Retry-After", std::string(kEventStreamsBusyRetryAfter));
    return errors::Fail(MakeFault(std::string(kCodeEventStreamsBusy), 503,
                                  "Too many turn event streams are open. Read the turn's status, "
                                  "or open its stream again shortly."));
  }
  // Counted apart from admitted_streams_: this one falls only when the stream really ends, also
  // for a stream that gave way.
  open_streams_.fetch_add(1);
  // On every way out: the stream's thread has freed what it used, and the allocator gives free
  // memory back to the system (else each thread's arena keeps it) once the streams have all
  // ended, or after every 32 ended streams while others stay open.
  struct Ended {
    TurnRoutes* routes;
    const std::string& session;
    uint64_t id;
    ~Ended() {
      // fetch_sub and fetch_add return the value from before, hence the corrections by 1.
      routes->EndStream(session, id);
      const size_t left = routes->open_streams_.fetch_sub(1) - 1;
      const size_t ended = routes->ended_since_trim_.fetch_add(1) + 1;
      if (left == 0 || ended >= 32) {
        routes->ended_since_trim_.store(0);
        ::malloc_trim(0);
      }
    }
  } ended{this, call.session_id, id};
  http::Response& head = call.response;
  head.status = 200;
  head.SetHeader("Content-Type", "text/event-stream");
  head.SetHeader("Cache-Control", "no-store, no-transform");
  head.SetHeader("X-Accel-Buffering", "no");
  if (!stream->Begin(head)) return {};
  const auto [poll, keep_alive, reconnect] = StreamTimingsOf(options_);
  const Clock::time_point started = Clock::now();
  Clock::time_point last_keep_alive = started;
  Clock::time_point next_tick = started + poll;
  // The stream reads the turn at each poll, and at once when the journal says the turn changed.
  const platform::sync::Changes* changes = host_->TurnChanges();
  std::string change_key = host::TurnChangeKey(first.progress_identity);
  while (true) {
    // Gave way to another session's reader at the bound: told to come back, as at the
    // reconnect time.
    if (gave_way->load()) {
      (void)stream->Write(ReconnectEvent(after));
      return {};
    }
    // Taken before the read: a change that lands during or after it has a stamp past seen, so
    // WaitPast below reports it. Taken afterwards, such a change could be missed until the next
    // poll.
    const uint64_t seen = changes == nullptr ? 0 : changes->Stamp(change_key);
    auto status = reads_->Get(call.session_id, key, after, poll, seen, [&] {
      return host_->Progress(call.ctx, call.session_id, key, after);
    });
    // The 200 head is already out, so a failed read can only be told as a reconnect. The client
    // meets the error itself when it opens the stream again.
    if (!status) {
      (void)stream->Write(ReconnectEvent(after));
      return {};
    }
    // A shared or repeated read may bring nothing new. Sending only higher cursors keeps the event
    // ids rising without repeats.
    if (status->progress && status->progress->cursor > after) {
      auto progress = domain::TaggedJSON(
          host::ScopeProgress(*status->progress, status->session.id, status->progress_identity));
      if (!progress) {
        (void)stream->Write(ReconnectEvent(after));
        return {};
      }
      const int64_t cursor = status->progress->cursor;
      if (!stream->Write("id: " + std::to_string(cursor) + "\nevent: progress\ndata: " + *progress +
                         "\n\n"))
        return {};
      after = cursor;
    }
    // Checked after the progress was written, so the client has the last progress before it is
    // told that the turn ended.
    if (status->status == "completed" || status->status == "ambiguous") {
      (void)stream->Write("event: reconcile\ndata: " +
                          domain::TaggedJSON(ReconcileData{after, status->status}).value_or("{}") +
                          "\n\n");
      return {};
    }
    const Clock::time_point now = Clock::now();
    if (now - started >= reconnect) {
      (void)stream->Write(ReconnectEvent(after));
      return {};
    }
    // Progress events do not put this off: only a keep-alive resets the time.
    if (now - last_keep_alive >= keep_alive) {
      if (!stream->Write(": keep-alive\n\n")) return {};
      last_keep_alive = now;
    }
    if (changes != nullptr) {
      std::string now_key = host::TurnChangeKey(status->progress_identity);
      if (now_key != change_key) {
        // The turn is known under another journal identity now (it left its preparation):
        // read again at once under that one.
        change_key = std::move(now_key);
        // This path skips the wait below, so the end of the call has to be checked here.
        if (call.ctx.Done()) return {};
        continue;
      }
      const bool moved = changes->WaitPast(change_key, seen, next_tick, call.ctx);
      if (call.ctx.Done()) return {};
      // next_tick stays as it is, so reads caused by changes do not push back the regular poll.
      if (moved) continue;
    } else if (call.ctx.WaitUntil(next_tick)) {
      return {};
    }
    next_tick += poll;
    // After a slow pass the missed ticks are dropped, not caught up in a burst. With a poll of 50
    // ms, a tick due at 100 ms and the time now 230 ms, 150 has passed already, so the next is at
    // 280.
    if (next_tick < Clock::now()) next_tick = Clock::now() + poll;
  }
}

}  // namespace darovidiz::sessionhost::routes
