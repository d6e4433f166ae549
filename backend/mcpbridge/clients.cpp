// The bridge clients of the mcp process.
#include "mcpbridge/clients.h"

#include "internal/canonical/canonical.h"
#include "mcpbridge/question_bridge.h"
#include "mcpserver/bridge_input.h"
#include "mcpserver/computer_input.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/question_input.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpbridge {

namespace {

// The constructors are private, so each client passes a lambda from its own New, which may call
// them where std::make_shared could not. A lambda does not let T be deduced through the function
// pointer, so callers name T. Wrapping the raw pointer in a shared_ptr here is also what makes
// shared_from_this work in QuestionClient::AskUser.
template <class T>
errors::Result<std::shared_ptr<T>> Build(std::string_view base_url, std::string_view capability,
                                         T* (*make)(ClientFrame)) {
  auto frame = ClientFrame::Parse(base_url, capability);
  if (!frame) return errors::Fail(frame.error());
  return std::shared_ptr<T>(make(std::move(*frame)));
}

// 1 to 256 bytes, no surrounding white space, no control characters.
bool ValidMemoryToken(std::string_view token) {
  // The limit counts bytes, not characters: 128 two-byte letters fill it.
  if (token.empty() || token.size() > 256) return false;
  if (platform::text::TrimSpace(token) != token) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    // Where char is signed, a byte such as 0xc3 would be negative and fall under the 0x20 test
    // below, which would refuse text outside ASCII.
    const auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < token.size() && static_cast<unsigned char>(token[i + 1]) <= 0x9f) {
      // U+0085 is the bytes c2 85 and is refused; U+00A9 is c2 a9, above 9f, and passes.
      return false;
    }
  }
  return true;
}

}  // namespace

errors::Result<std::shared_ptr<BrowserClient>> BrowserClient::New(std::string_view base_url,
                                                                  std::string_view capability) {
  return Build<BrowserClient>(base_url, capability,
                              [](ClientFrame f) { return new BrowserClient(std::move(f)); });
}
// The request check is a gate: its result is dropped and the arguments go out as they were given.
// The scope has no name here because it is not sent.
errors::Result<canonical::Value> BrowserClient::OpenBrowser(const CallContext& ctx, const Scope&,
                                                            const canonical::Object& args) {
  auto checked = mcpserver::BrowserRequest(args);
  if (!checked) return errors::Fail(checked.error());
  auto body = canonical::Encode(canonical::Value(args));
  if (!body) return errors::Fail(body.error());
  auto res = frame_.Send(ctx, "POST", "/open", std::move(*body), kBrowserOpenReplyBound);
  if (!res) return errors::Fail(res.error());
  // The status is tested before the size, so a refusal with a long body still reads as unavailable
  // and not as an invalid response.
  if (res->status != 200) return errors::Fail(kErrBrowserUnavailable);
  if (res->body_too_large) return errors::Fail(kErrInvalidBrowserResponse);
  return canonical::Decode(res->body);
}
// The exchange shared by BeginMemory and CompleteMemory. One bound of 8192 bytes holds for the
// request and for the reply, and a success is always an object, so the callers check just its
// members.
errors::Result<canonical::Object> BrowserClient::MemoryCall(const CallContext& ctx,
                                                            std::string_view route,
                                                            const canonical::Value& payload) {
  constexpr size_t kBound = 8192;
  auto body = canonical::Encode(payload);
  // A payload that cannot be encoded and one that is too long give the same error, and neither
  // reaches the bridge.
  if (!body || body->size() > kBound) return errors::Fail(kErrInvalidMemoryObservation);
  auto res = frame_.Send(ctx, "POST", route, std::move(*body), kBound);
  if (!res) return errors::Fail(res.error());
  if (res->status != 200) return errors::Fail(kErrMemoryObservationUnavailable);
  if (res->body_too_large) return errors::Fail(kErrInvalidMemoryObservationResponse);
  auto reply = canonical::Decode(res->body);
  if (!reply || !reply->IsObject()) return errors::Fail(kErrInvalidMemoryObservationResponse);
  return canonical::Object(reply->AsObject());
}

errors::Result<std::string> BrowserClient::BeginMemory(const CallContext& ctx,
                                                       std::string_view tool,
                                                       const mcpserver::MemoryOrigin& origin) {
  // Another tool name, or an origin that is not valid, is refused before anything is sent. A new
  // memory tool has to be added to this list to be observed.
  if ((tool != "vantorel_remember" && tool != "vantorel_query_memory" &&
       tool != "vantorel_write_memory" && tool != "vantorel_get_session_binding") ||
      !origin.Valid()) {
    return errors::Fail(kErrInvalidMemoryOperation);
  }
  const canonical::Value payload(canonical::Object{
      {"operation", canonical::Value(tool)},
      {"origin", canonical::Value(canonical::Object{{"thread_id", origin.thread_id},
                                                    {"turn_id", origin.turn_id},
                                                    {"call_id", origin.call_id}})}});
  canonical::Object reply = DZ_TRY(MemoryCall(ctx, "/memory/begin", payload));
  const canonical::Value* token = reply.Find("token");
  // The reply must hold the token and nothing else: {"token":"abc"} passes, {"token":"abc","x":1}
  // fails on its size. The token goes through the same check that CompleteMemory repeats, so one
  // returned here is accepted there.
  if (reply.size() != 1 || token == nullptr || !token->IsString() ||
      !ValidMemoryToken(token->AsString())) {
    return errors::Fail(kErrInvalidMemoryObservationResponse);
  }
  return std::string(token->AsString());
}

errors::Status BrowserClient::CompleteMemory(const CallContext& ctx, std::string_view token,
                                             const publicactivity::Memory& memory) {
  // The record is checked before it is built, so a bad token or an impossible mix of operation,
  // outcome and count costs no request.
  if (!ValidMemoryToken(token) ||
      !publicactivity::ValidMemory(memory.operation, memory.outcome, memory.accepted_count)) {
    return errors::Fail(kErrInvalidMemoryObservation);
  }
  canonical::Object record{{"operation", memory.operation}, {"outcome", memory.outcome}};
  // This tests whether a count is present, not whether it is above zero: a present count of 0 is
  // sent, an absent one leaves the key out.
  if (memory.accepted_count) {
    record.Set("accepted_count", canonical::Value(canonical::Int::NewInt(*memory.accepted_count)));
  }
  const canonical::Value payload(canonical::Object{
      {"token", canonical::Value(token)}, {"memory", canonical::Value(std::move(record))}});
  canonical::Object reply = DZ_TRY(MemoryCall(ctx, "/memory/complete", payload));
  // The bridge confirms with an empty object; one with any member counts as an invalid reply.
  if (reply.size() != 0) return errors::Fail(kErrInvalidMemoryObservationResponse);
  return {};
}

errors::Result<canonical::Value> BrowserClient::SearchMainContext(
    const CallContext& ctx, const Scope&, const mcpserver::MainContextQuery& query) {
  DZ_TRY(mcpserver::ValidateMainContextQuery(query));
  canonical::Object payload{{"query", query.query}};
  // A limit of 0 means the caller set none, so the key is left out and the choice is the bridge's.
  if (query.limit != 0) payload.Set("limit", canonical::Value(canonical::Int::NewInt(query.limit)));
  auto body = canonical::Encode(canonical::Value(std::move(payload)));
  if (!body) return errors::Fail(body.error());
  auto res = frame_.Send(ctx, "POST", "/context/search", std::move(*body), 8192);
  if (!res) return errors::Fail(res.error());
  if (res->status != 200) return errors::Fail(kErrMainContextUnavailable);
  if (res->body_too_large) return errors::Fail(kErrInvalidMainContextResponse);
  auto reply = canonical::Decode(res->body);
  // A decoding failure is turned into this route's own error, while OpenBrowser passes the
  // decoder's error on.
  if (!reply) return errors::Fail(kErrInvalidMainContextResponse);
  return std::move(*reply);
}

errors::Result<canonical::Value> BrowserClient::ReadThread(const CallContext& ctx, const Scope&,
                                                           const mcpserver::ThreadQuery& query) {
  // Unlike the search above, the default is settled here and a limit is always sent: 0 becomes 3,
  // 50 stays 50, and -1 or 51 is refused without a request.
  if (query.limit < 0 || query.limit > 50) return errors::Fail(kErrInvalidThreadLimit);
  const int64_t limit = query.limit == 0 ? 3 : query.limit;
  auto body = canonical::Encode(canonical::Value(
      canonical::Object{{"limit", canonical::Value(canonical::Int::NewInt(limit))}}));
  if (!body) return errors::Fail(body.error());
  auto res = frame_.Send(ctx, "POST", "/thread/read", std::move(*body), 65536);
  if (!res) return errors::Fail(res.error());
  if (res->status != 200) return errors::Fail(kErrThreadUnavailable);
  if (res->body_too_large) return errors::Fail(kErrInvalidThreadResponse);
  auto reply = canonical::Decode(res->body);
  if (!reply) return errors::Fail(kErrInvalidThreadResponse);
  return std::move(*reply);
}

errors::Result<std::shared_ptr<ComputerClient>> ComputerClient::New(std::string_view base_url,
                                                                    std::string_view capability) {
  return Build<ComputerClient>(base_url, capability,
                               [](ClientFrame f) { return new ComputerClient(std::move(f)); });
}
errors::Result<canonical::Value> ComputerClient::ExecuteComputer(const CallContext& ctx,
                                                                 const Scope&,
                                                                 const canonical::Object& args) {
  // 12 MiB (12 * 1024 * 1024), far above the bounds of the other clients here.
  constexpr size_t kReplyBound = 12'582'912;
  DZ_TRY(mcpserver::ComputerInput(args));
  // The same body on every attempt: the bridge answers a repeated one with the request's
  // current record, which is how the call waits for the desktop.
  const std::string body = DZ_TRY(canonical::Encode(canonical::Value(args)));
  // The loop has no count of attempts. It ends with a failed exchange, a reply that is no longer
  // waiting, or the end of the call's context.
  for (;;) {
    auto res = frame_.Send(ctx, "POST", "/execute", body, kReplyBound);
    if (!res) return errors::Fail(res.error());
    if (res->status != 200 || res->body_too_large) return errors::Fail(kErrComputerUnavailable);
    canonical::Value reply = DZ_TRY(canonical::Decode(res->body));
    // A reply that is not an object has no status and is handed back below as the result.
    const canonical::Value* status = reply.IsObject() ? reply.AsObject().Find("status") : nullptr;
    // Just "queued" and "claimed" keep the loop going, so a status this client does not know ends
    // the call with that reply instead of polling on.
    if (status == nullptr || !status->IsString() ||
        (status->AsString() != "queued" && status->AsString() != "claimed")) {
      return reply;
    }
    // WaitFor is true when the context ended during the pause, and its error then becomes the
    // result; false means 100 ms passed and the request is posted again.
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return errors::Fail(ctx.Err().error());
  }
}

// The most a reply of the question bridge holds.
constexpr size_t kQuestionReplyBound = 65536;

errors::Result<std::shared_ptr<QuestionClient>> QuestionClient::New(std::string_view base_url,
                                                                    std::string_view capability) {
  return Build<QuestionClient>(base_url, capability,
                               [](ClientFrame f) { return new QuestionClient(std::move(f)); });
}
// The call moves through two phases, told apart by whether stored is empty. The first post creates
// the question and learns its id; the later ones repeat the same body with that id in the poll
// header until the status is no longer "pending". An answer that was read is then settled with the
// bridge, as a receipt or a withdrawal.
errors::Result<canonical::Value> QuestionClient::AskUser(const CallContext& ctx, const Scope&,
                                                         const canonical::Object& args) {
  DZ_TRY(mcpserver::QuestionInput(args));
  const std::string body = DZ_TRY(canonical::Encode(canonical::Value(args)));
  // The repeats name the question the first post stored: once its turn has ended they read it
  // cancelled, never a new question of the next turn.
  std::string stored;
  // A call its agent gave up (cancelled, or ended by its own time-out) withdraws the question it
  // stored, so that the user is not left answering nobody, and an answer it did not read is
  // taken back (the user is told): once, on a short wait of its own, since the call's is over.
  auto given_up = [&](errors::Error why) -> errors::Result<canonical::Value> {
    // With no id known yet there is nothing to name, so nothing is withdrawn. Settle runs first
    // and may hold the error back for up to its own 2 s limit.
    if (!stored.empty()) Settle(body, stored, /*answered=*/false);
    return errors::Fail(std::move(why));
  };
  // The first post ignores cancellation, so a call that is already over must stop here or it would
  // still put a question to the user.
  if (errors::Status live = ctx.Err(); !live) return errors::Fail(live.error());
  // The first post is answered at once; it is sent to its end even when the call is given up
  // meanwhile, so that the question it stored is known and can be withdrawn.
  const platform::sync::Context first = platform::sync::WithoutCancel(ctx);
  for (;;) {
    std::vector<http::HeaderField> poll;
    if (!stored.empty()) poll.push_back({std::string(kQuestionPollHeader), stored});
    // The polls run on the call's own context, so giving up the call also ends a poll that is
    // under way.
    auto res = frame_.Send(stored.empty() ? first : ctx, "POST", "/ask", body, kQuestionReplyBound,
                           std::move(poll));
    // ctx.Err() converts to true while the call is live: the send's failure is then reported as it
    // is. Otherwise the call is over and the stored question is withdrawn.
    if (!res) return ctx.Err() ? errors::Fail(res.error()) : given_up(res.error());
    if (res->status != 200 || res->body_too_large) return errors::Fail(kErrQuestionUnavailable);
    canonical::Value reply = DZ_TRY(canonical::Decode(res->body));
    if (!reply.IsObject()) return errors::Fail(kErrQuestionUnavailable);
    const canonical::Value* status = reply.AsObject().Find("status");
    // Anything but "pending" ends the polling, a missing or non-text status included.
    if (status == nullptr || !status->IsString() || status->AsString() != "pending") {
      // A question its turn took away: the turn is ending, and the agent is about to cancel
      // this call. An answer written after the agent's cancellation names a call it has
      // forgotten, which some agents read as a broken server, so the agent is given a moment
      // to cancel first (the call then ends unanswered).
      if (status != nullptr && status->IsString() && status->AsString() == "cancelled" &&
          ctx.WaitFor(kCancelledQuestionGrace)) {
        // If the grace passes and the call is still live, control falls through and the
        // "cancelled" reply is returned like any other.
        return errors::Fail(ctx.Err().error());
      }
      // An answer or skip counts as given once the agent is written it: the call may still be
      // given up before its answer is written, and the answer is then taken back (the user is
      // told it did not arrive).
      if (status != nullptr && status->IsString() &&
          (status->AsString() == "submitted" || status->AsString() == "skipped")) {
        // The id is taken from this reply and not from stored, which is still empty when the very
        // first post is already answered.
        const std::string id(canonical::FindString(reply.AsObject(), "request_id").value_or(""));
        // The id is sent back as a header value, so one of another form settles nothing; the reply
        // itself is still returned.
        if (platform::text::IsLowerHexDigest(id)) {
          if (mcpserver::HeldCompletion* held = mcpserver::HeldCompletionOf(ctx)) {
            // The callback can run after AskUser has returned, so it holds the client, the body
            // and the id by value and refers to no local.
            held->AtEnd([self = shared_from_this(), body, id](bool answered) {
              self->Settle(body, id, answered);
            });
          } else {
            // No writer to ask: the answer is given when the call is still live.
            Settle(body, id, static_cast<bool>(ctx.Err()));
          }
        }
      }
      // The caller gets the reply without "questions": {"status":"skipped","questions":[]} becomes
      // {"status":"skipped"}.
      canonical::Object rest;
      for (const auto& [key, value] : reply.AsObject()) {
        if (key != "questions") rest.Set(std::string(key), value);
      }
      return canonical::Value(std::move(rest));
    }
    if (stored.empty()) {
      stored = std::string(canonical::FindString(reply.AsObject(), "request_id").value_or(""));
      // The id has to be valid before the next post: with an empty one the loop would send a first
      // post again, without the poll header.
      if (!platform::text::IsLowerHexDigest(stored)) return errors::Fail(kErrQuestionUnavailable);
      // A cancellation during the first post is noticed here, at the earliest point where the
      // question can be named and withdrawn.
      if (errors::Status live = ctx.Err(); !live) return given_up(live.error());
    }
    // Asked again every 250 ms while the question waits for the user.
    if (ctx.WaitFor(std::chrono::milliseconds(250))) return given_up(ctx.Err().error());
  }
}

void QuestionClient::Settle(std::string_view body, std::string_view request_id,
                            bool answered) const {
  // The call's context may already have ended, which would stop this send at once, so it starts
  // from the background with 2 s of its own. The outcome is dropped: there is no caller left to
  // act on it.
  auto [timed, cancel] =
      platform::sync::WithTimeout(platform::sync::Background(), std::chrono::seconds(2));
  (void)frame_.Send(
      timed, "POST", "/ask", std::string(body), kQuestionReplyBound,
      {{std::string(kQuestionPollHeader), std::string(request_id)},
       {std::string(answered ? kQuestionReceiptHeader : kQuestionWithdrawHeader), "1"}});
  cancel();
}

errors::Result<std::shared_ptr<MCPConfigClient>> MCPConfigClient::New(std::string_view base_url,
                                                                      std::string_view capability) {
  return Build<MCPConfigClient>(base_url, capability,
                                [](ClientFrame f) { return new MCPConfigClient(std::move(f)); });
}
errors::Result<canonical::Value> MCPConfigClient::ConfigureMCP(const CallContext& ctx, const Scope&,
                                                               const canonical::Object& args) {
  return Call(ctx, "configure", args);
}
errors::Result<canonical::Value> MCPConfigClient::Call(const CallContext& ctx,
                                                       std::string_view operation,
                                                       const canonical::Object& args) {
  constexpr size_t kReplyBound = 262144;
  // The arguments are encoded for a GET too, though its body is then left out; the capabilities
  // call passes an empty object.
  auto body = canonical::Encode(canonical::Value(args));
  if (!body) return errors::Fail(body.error());
  const bool get = operation == "capabilities";
  auto res =
      frame_.Send(ctx, get ? "GET" : "POST", "/" + std::string(operation),
                  get ? std::nullopt : std::optional<std::string>(std::move(*body)), kReplyBound);
  if (!res) return errors::Fail(res.error());
  if (res->status != 200) return errors::Fail(kErrMCPConfigUnavailable);
  if (res->body_too_large) return errors::Fail(kErrInvalidMCPResponse);
  return canonical::Decode(res->body);
}

void MCPConfigClient::NegotiateSessionRename(const CallContext& ctx) {
  // Cleared first, so that a repeated negotiation that fails does not keep an earlier success.
  session_rename_ = false;
  // Derived from the caller's context, so the call ends at 2 s or with the caller, whichever comes
  // first.
  auto [timed, cancel] = platform::sync::WithTimeout(ctx, std::chrono::seconds(2));
  auto reply = Call(timed, "capabilities", canonical::Object{});
  cancel();
  // With exactly one member, finding "session_rename" below proves there is no other.
  if (!reply || !reply->IsObject() || reply->AsObject().size() != 1) return;
  const canonical::Value* v = reply->AsObject().Find("session_rename");
  session_rename_ = v != nullptr && v->IsString() && v->AsString() == kSessionRenameCapability;
}

errors::Result<canonical::Value> MCPConfigClient::RenameSession(const CallContext& ctx,
                                                                const Scope&,
                                                                const canonical::Object& args) {
  // Both refusals give the same error, so a caller cannot tell a bad title from a bridge without
  // rename.
  if (!session_rename_ || !mcpserver::SessionTitleInput(args)) {
    return errors::Fail(kErrSessionRenameUnavailable);
  }
  return Call(ctx, "rename", args);
}

// Listing does not depend on the rename negotiation: it posts to "/list" whatever the flag says.
errors::Result<canonical::Value> MCPConfigClient::ListMCPServers(const CallContext& ctx,
                                                                 const Scope&,
                                                                 const canonical::Object& args) {
  return Call(ctx, "list", args);
}

}  // namespace darovidiz::mcpbridge
