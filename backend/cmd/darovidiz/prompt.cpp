/*
 * A command line and an input text become one submitted turn, and the states of that turn become
 * JSON lines. PromptCommand does the checks that need no daemon, claims the workspace, composes
 * the daemon and hands over to ExecutePrompt, which looks for a recorded result, checks the
 * runtime, then submits and polls. PromptChoice is shared by these steps: ExecutePrompt fills in
 * session_id once the session is found or created, and later records and the stop path read it
 * there. When the wait ends early, StopPrompt requests cancellation and writes what is known.
 * Records and the returned Status are separate, so a "completed" record can go with an error.
 */
#include "cmd/darovidiz/prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <ostream>
#include <set>

#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_api.h"
#include "cmd/darovidiz/workspace_claim.h"
#include "internal/canonical/canonical.h"
#include "platform/flags/flags.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/sync/signal.h"
#include "platform/text/text.h"
#include "providerconfig/flags.h"
#include "providerconfig/manifest.h"
#include "service/service.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;
namespace host = sessionhost::host;
using canonical::Object;
using canonical::Value;
using namespace std::chrono_literals;

namespace {

// The limits count bytes. The readers ask for one byte more than their limit, which tells input of
// exactly the limit from input that is too long.
constexpr size_t kMaxInput = 32000;
// Assistant text over this limit is cut by Cut, not refused.
constexpr size_t kMaxAssistant = 32000;
constexpr size_t kMaxResponseFile = 4096;

// A text cut to at most n bytes without splitting a UTF-8 sequence.
std::string Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[n] is the first byte left out. While it is a continuation byte the cut would fall inside a
  // character, so end moves back to the lead byte, which is dropped too. Cutting the bytes 61 C3
  // A9 to 2: s[2] is A9, end becomes 1, C3 stops the loop, and only 61 is kept.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Takes the object by value to stamp the schema version into it. Encoding comes before any output,
// so a failed encoding leaves no partial line on the stream.
Status WriteJSON(std::ostream& out, Object o) {
  o.Set("schema_version", Value(1));
  auto text = canonical::Encode(Value(std::move(o)));
  if (!text) return errors::Fail(text.error());
  out << *text << '\n';
  // A reader following a pipe gets the record at once, and a write error shows in the stream state
  // before it is tested.
  out.flush();
  if (!out) return errors::Fail("prompt: standard output write failed");
  return {};
}

// "ambiguous" counts as terminal: polling ends there although the result is not known, and
// PromptOutcome turns it into an error.
bool Terminal(std::string_view status) {
  return status == "completed" || status == "ambiguous" || status == "failed" ||
         status == "cancelled";
}

// The accepted turn of a status: its own, else the journal's terminal receipt.
std::optional<host::AcceptedTurn> Accepted(const host::TurnStatus& s) {
  if (s.turn) return s.turn;
  if (s.turn_receipt.empty()) return std::nullopt;
  // A receipt that does not decode to an object yields no turn, so a "completed" status with such
  // a receipt is reported as needing reconciliation.
  auto doc = canonical::DecodeLenient(s.turn_receipt);
  if (!doc || !doc->IsObject()) return std::nullopt;
  host::AcceptedTurn t;
  const auto o = doc->AsObject();
  t.status = std::string(canonical::StringMember(o, "status"));
  // Parts keep their order; an element that is not a string is skipped without failing the whole
  // receipt.
  if (const Value* a = o.Find("assistant"); a != nullptr && a->IsArray()) {
    for (const Value& part : a->AsArray()) {
      if (part.IsString()) t.assistant.emplace_back(part.AsString());
    }
  }
  return t;
}

}  // namespace

Status WritePromptStatus(std::ostream& out, const PromptChoice& c, const host::TurnStatus& s) {
  // The two flags below depend on the turn as well as on the status. "completed" with a turn gives
  // terminal_receipt true and reconcile_required false, "completed" without one gives the reverse,
  // and "failed" gives false for both even with a turn.
  const std::optional<host::AcceptedTurn> turn = Accepted(s);
  Object o{
      {"session_id", Value(c.session_id)},
      {"host_id", Value(c.host_id)},
      {"model", Value(c.model)},
      {"effort", Value(c.effort)},
      {"key", Value(c.key)},
      {"status", Value(s.status)},
      {"generation", Value(s.session.generation)},
      {"terminal_receipt", Value(s.status == "completed" && turn.has_value())},
      {"reconcile_required", Value(s.status == "ambiguous" || (s.status == "completed" && !turn))}};
  // Progress text is the first choice and the accepted turn's text replaces it. A turn without
  // assistant parts leaves the progress text standing.
  std::string assistant;
  if (s.progress) {
    o.Set("cursor", Value(s.progress->cursor));
    if (!s.progress->phase.empty()) o.Set("phase", Value(s.progress->phase));
    assistant = Cut(s.progress->assistant_text, kMaxAssistant);
    if (s.progress->cancel_requested) o.Set("cancel_requested", Value(true));
  }
  if (turn) {
    if (!turn->assistant.empty()) {
      // The limit applies to the joined text, separators included, not to each part: {"one",
      // "two"} becomes "one\ntwo".
      std::string joined;
      for (size_t i = 0; i < turn->assistant.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += turn->assistant[i];
      }
      assistant = Cut(joined, kMaxAssistant);
    }
    o.Set("turn_status", Value(turn->status));
  }
  if (!assistant.empty()) o.Set("assistant_text", Value(assistant));
  return WriteJSON(out, std::move(o));
}

namespace {

// The record for a turn whose end could not be established. Members given as nullopt are left out,
// so cancel_requested false, a request that failed, differs from no member at all, where no
// request was made.
Status WriteUnsettled(std::ostream& out, const PromptChoice& c, std::optional<std::string> reason,
                      std::optional<bool> cancel_requested,
                      std::optional<std::string> last_status) {
  Object o{{"session_id", Value(c.session_id)},
           {"key", Value(c.key)},
           {"status", Value("unknown")},
           {"terminal_receipt", Value(false)},
           {"reconcile_required", Value(true)}};
  if (reason) o.Set("reason", Value(*reason));
  if (cancel_requested) o.Set("cancel_requested", Value(*cancel_requested));
  if (last_status) o.Set("last_status", Value(*last_status));
  return WriteJSON(out, std::move(o));
}

// Returns an error in every case, so callers can return its result directly. The code that tells
// the cases apart is only in the record. All calls come before Submit, so this record means the
// run has submitted no turn.
Status PreflightFailure(std::ostream& out, std::string_view code) {
  DZ_TRY(WriteJSON(out, Object{{"status", Value("preflight_failed")},
                               {"code", Value(code)},
                               {"terminal_receipt", Value(false)}}));
  return errors::Fail(kErrPromptPreflight);
}

// Ids are written whole because the operator has to copy them exactly into the response file,
// where they are compared for equality. Only the display texts are cut.
Status WriteInteraction(std::ostream& out, const PromptChoice& c, const acp::Interaction& i) {
  canonical::Array options;
  for (const acp::InteractionOption& opt : i.options) {
    options.emplace_back(Object{
        {"id", Value(opt.id)}, {"kind", Value(opt.kind)}, {"label", Value(Cut(opt.label, 256))}});
  }
  return WriteJSON(out,
                   Object{{"session_id", Value(c.session_id)},
                          {"key", Value(c.key)},
                          {"status", Value("interaction_required")},
                          {"terminal_receipt", Value(false)},
                          {"interaction", Value(Object{{"id", Value(i.id)},
                                                       {"kind", Value(i.kind)},
                                                       {"message", Value(Cut(i.message, 1024))},
                                                       {"options", Value(std::move(options))}})}});
}

}  // namespace

Status PromptOutcome(const host::TurnStatus& s) {
  if (s.status == "ambiguous")
    return errors::Fail("prompt outcome is ambiguous; use the exact key to reconcile");
  if (s.status == "completed") {
    // The same lookup as in WritePromptStatus, so success here goes only with a record whose
    // terminal_receipt is true.
    const std::optional<host::AcceptedTurn> turn = Accepted(s);
    if (!turn) return errors::Fail("prompt terminal receipt is unavailable");
    if (turn->status == "completed") return {};
  }
  // Reached by "failed" and "cancelled", by a completed status whose turn ended otherwise, and by
  // a status that is not terminal.
  return errors::Fail("prompt did not complete");
}

namespace {

// Finding and creating a session must pass the same session and key here; that is how a later run
// with the same session key gets back the session an earlier one created.
core::CommandMeta Meta(const Config& config, std::string session, std::string key) {
  core::CommandMeta m;
  m.workspace.workspace_id = config.workspace_id;
  m.workspace.timezone = "UTC";
  m.actor.actor_id = config.agent_id;
  m.actor.kind = "agent";
  m.actor.agent_id = config.agent_id;
  m.session_id = std::move(session);
  m.idempotency_key = std::move(key);
  return m;
}

// Used for the recorded lookup, with with_mode taken from the caller's flag, and for the
// submission, with it taken from the model. Once the mode check has passed both build the same
// request, and an empty mode is left unset in both.
host::TurnRequest Request(const PromptChoice& c, bool with_mode) {
  host::TurnRequest r;
  r.input = c.input;
  r.model = c.model;
  r.effort = c.effort;
  if (with_mode && !c.mode.empty()) r.mode = c.mode;
  r.idempotency_key = c.key;
  r.expected_generation = c.generation;
  return r;
}

// False for an error that carries no session host fault, so such an error is not mistaken for a
// pending attestation.
bool FaultCode(const Error& err, std::string_view code) {
  const sessionhost::Fault* f = sessionhost::AsFault(err);
  return f != nullptr && f->code == code;
}

// Settles the turn as far as it can after a stop; the outcome error.
Status StopPrompt(Composed& daemon, std::ostream& out, std::string_view reason,
                  const PromptChoice& c, std::chrono::milliseconds limit) {
  // Starts from the background context because the caller's may already be cancelled by the signal
  // that led here. The one limit covers all the host calls below together.
  auto [ctx, release] = sync::WithTimeout(sync::Background(), limit);
  // Runs the cancel function on every return path, including those hidden in DZ_TRY.
  struct Release {
    sync::CancelFunc f;
    ~Release() { f(); }
  } released{release};
  host::Host& h = *daemon.SessionHost();
  auto first = h.Progress(ctx, c.session_id, c.key, 0);
  if (!first) {
    DZ_TRY(WriteUnsettled(out, c, std::string(reason), std::nullopt, std::nullopt));
    return errors::Fail("prompt outcome is unknown; use the exact key to inspect or reconcile");
  }
  // The turn may have ended since the last poll. Its real outcome then takes the place of the stop
  // reason, and no cancel is requested.
  if (Terminal(first->status)) {
    DZ_TRY(WritePromptStatus(out, c, *first));
    return PromptOutcome(*first);
  }
  // Names the generation just read, not the one the caller expected at submission.
  auto cancel = h.Resets().RequestCanonicalCancel(ctx, c.host_id, c.session_id, c.key,
                                                  first->session.generation);
  auto second = h.Progress(ctx, c.session_id, c.key, 0);
  // The request can fail because the turn ended in the meantime, so a terminal second read still
  // decides the outcome. Otherwise the record says that no cancel was recorded.
  if (!cancel) {
    if (second && Terminal(second->status)) {
      DZ_TRY(WritePromptStatus(out, c, *second));
      return PromptOutcome(*second);
    }
    DZ_TRY(WriteUnsettled(out, c, std::string(reason), false, std::nullopt));
    return errors::Fail("prompt cancellation was not confirmed; use the exact key to reconcile");
  }
  if (!second) {
    DZ_TRY(WriteUnsettled(out, c, std::string(reason), true, std::nullopt));
    return errors::Fail("prompt cancellation was recorded but terminal outcome is unknown");
  }
  DZ_TRY(WritePromptStatus(out, c, *second));
  if (!Terminal(second->status)) {
    // A turn still running gets two lines: its status record, then an "unknown" record with the
    // stop reason and last_status. A reader that takes the last line therefore sees that
    // reconciliation is required.
    DZ_TRY(WriteUnsettled(out, c, std::string(reason), true, second->status));
  }
  return errors::Fail("prompt stopped; terminal outcome may require reconciliation");
}

// An empty mode is accepted like "base"; any other value is refused.
Status CheckBase(const core::SessionReceipt& receipt) {
  const std::string& mode = receipt.rsi_policy.mode;
  if (!mode.empty() && mode != "base") return errors::Fail(kErrPromptBaseOnly);
  return {};
}

}  // namespace

Result<std::string> ReadPromptInput(std::istream& in, const std::string& file) {
  std::string data;
  bool read_ok = true;
  if (!file.empty()) {
    auto opened = fs::OpenReadOnly(file);
    if (!opened) return errors::Fail(kErrPromptFileUnavailable);
    // Asks the open handle, not the path, so the check covers the very file that is read next.
    auto st = opened->Stat();
    if (!st || !st->IsRegular()) {
      (void)opened->Close();
      return errors::Fail(kErrPromptFileRegular);
    }
    auto all = opened->ReadAll(kMaxInput + 1);
    (void)opened->Close();
    if (!all) return errors::Fail(kErrPromptInput);
    data = std::move(*all);
  } else {
    data.resize(kMaxInput + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Input shorter than the buffer sets the eof and fail bits, which is the normal case. Only
    // bad() reports a real read error.
    read_ok = !in.bad();
    data.resize(static_cast<size_t>(in.gcount()));
  }
  // Text that is only whitespace is refused, but whitespace around accepted text is kept: "  hi
  // \n" is returned unchanged.
  if (!read_ok || data.size() > kMaxInput || !platform::text::ValidUTF8(data) ||
      data.find('\0') != std::string::npos || platform::text::IsBlank(data))
    return errors::Fail(kErrPromptInput);
  return data;
}

Result<std::optional<acp::InteractionResponse>> ReadPromptInteractionResponse(
    const std::string& path) {
  // Lstat describes a link itself, not its target, so a link fails the regular file test below.
  auto info = fs::Lstat(path);
  if (!info) {
    // A missing file means no answer yet, and the caller polls again. Other failures are errors
    // and stop the turn.
    if (fs::IsNotExist(info.error())) return std::optional<acp::InteractionResponse>();
    return errors::Fail(kErrInteractionFileInvalid);
  }
  if (!info->IsRegular() || info->size > static_cast<int64_t>(kMaxResponseFile))
    return errors::Fail(kErrInteractionFileInvalid);
  // Opened without following a link, and the same file as the first look.
  auto file = fs::OpenReadOnly(path, false);
  if (!file) return errors::Fail(kErrInteractionFileUnavailable);
  auto st = file->Stat();
  // A file put in place of the first one between Lstat and the open is a different file and is
  // refused.
  if (!st || !st->IsRegular() || !fs::SameFile(*st, *info)) {
    (void)file->Close();
    return errors::Fail(kErrInteractionFileInvalid);
  }
  auto text = file->ReadAll(kMaxResponseFile + 1);
  (void)file->Close();
  if (!text) return errors::Fail(kErrInteractionFileInvalid);
  canonical::LenientOptions o;
  auto doc = canonical::DecodeLenient(*text, o);
  // Exactly two members, and both are looked up below, so an extra or misspelled member makes the
  // file invalid.
  if (!doc || !doc->IsObject() || doc->AsObject().size() != 2)
    return errors::Fail(kErrInteractionFileInvalid);
  auto request_id = canonical::FindString(doc->AsObject(), "request_id");
  auto option_id = canonical::FindString(doc->AsObject(), "option_id");
  if (!request_id || !option_id || request_id->empty() || request_id->size() > 128 ||
      option_id->empty() || option_id->size() > 256)
    return errors::Fail(kErrInteractionFileInvalid);
  acp::InteractionResponse r;
  r.request_id = std::string(*request_id);
  // Fixed here; the file can pick an option but not another kind of action.
  r.action = "select";
  r.option_id = std::string(*option_id);
  return std::optional<acp::InteractionResponse>(std::move(r));
}

Result<host::RuntimeResponse> ConnectPromptRuntime(const sync::Context& ctx, host::Host& h,
                                                   std::string_view host_id,
                                                   std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds poll) {
  // A zero or negative wait or poll fails before the host is called at all.
  if (wait <= 0ms || poll <= 0ms) return errors::Fail(sync::kErrDeadlineExceeded);
  const auto deadline = sync::Clock::now() + wait;
  for (bool first = true;; first = false) {
    DZ_TRY(ctx.Err());
    // The first pass makes its attempt whatever the clock says; later passes only do so before the
    // deadline.
    if (first || sync::Clock::now() < deadline) {
      // Connecting is tried only after the attestation check succeeds. A pending attestation from
      // either call leads to another pass, and any other error is returned at once.
      Status attested = h.PreflightAttestation(ctx, host_id);
      std::optional<Error> pending;
      if (attested) {
        auto connected = h.EnsureConnected(ctx, host_id);
        if (connected || !FaultCode(connected.error(), "provider_attestation_pending"))
          return connected;
        pending = connected.error();
      } else if (!FaultCode(attested.error(), "provider_attestation_pending")) {
        return errors::Fail(attested.error());
      }
    }
    const auto remaining = deadline - sync::Clock::now();
    if (remaining <= sync::Duration::zero()) return errors::Fail(sync::kErrDeadlineExceeded);
    // The last sleep is shortened to the time left. With 30 ms remaining and a 100 ms poll it
    // sleeps 30 ms, and the next pass skips the attempt and returns the deadline error.
    const auto step = std::min<sync::Duration>(remaining, poll);
    if (ctx.WaitFor(step)) return errors::Fail(ctx.Err().error());
  }
}

Status ExecutePrompt(const sync::Context& ctx, Composed& daemon, std::ostream& out,
                     const PromptTimings& timings, const Config& config, PromptChoice& c) {
  // The cast gives null when the core is of another type, which is reported like a missing host.
  auto* core = dynamic_cast<service::Service*>(daemon.Core());
  host::Host* hp = daemon.SessionHost();
  if (core == nullptr || hp == nullptr) return PreflightFailure(out, "runtime_unavailable");
  host::Host& h = *hp;
  // Decides further down whether a session has to be created; read_session decides whether its
  // receipt still has to be fetched and checked.
  bool found_session = false;
  if (!c.session_key.empty()) {
    auto found = DZ_TRY(core->FindCreatedSession(ctx, Meta(config, "bootstrap", c.session_key)));
    if (found) {
      c.session_id = found->session.session.session_id;
      found_session = true;
    }
  }
  bool read_session = false;
  if (!c.session_id.empty()) {
    core::SessionReceipt receipt =
        DZ_TRY(core->GetSession(ctx, Meta(config, "", ""), c.session_id));
    read_session = true;
    // Asked before the runtime is connected, so a turn that already ended under this key is
    // reported without starting the agent.
    auto recorded = h.RecordedTurnStatus(ctx, c.host_id, c.session_id, Request(c, !c.mode.empty()));
    if (!recorded) {
      // Not found means there is no recorded turn to report, and the run goes on. Another error
      // ends it, since a turn might exist.
      if (!errors::Is(recorded.error(), sessionhost::kErrNotFound))
        return errors::Fail(recorded.error());
    } else if (Terminal(recorded->status)) {
      DZ_TRY(WritePromptStatus(out, c, *recorded));
      return PromptOutcome(*recorded);
    }
    // Comes after the replay above, so a recorded result is reported whatever the session's mode.
    DZ_TRY(CheckBase(receipt));
  }
  auto runtime =
      ConnectPromptRuntime(ctx, h, c.host_id, timings.attestation_wait, timings.attestation_poll);
  if (!runtime || runtime->receipt.host_id != c.host_id)
    return PreflightFailure(out, "runtime_unavailable");
  const host::ModelCapability* model = nullptr;
  if (runtime->models) {
    for (const host::ModelCapability& m : *runtime->models) {
      if (m.id == c.model) model = &m;
    }
  }
  // Also reached when the runtime reports no models at all.
  if (model == nullptr) return PreflightFailure(out, "model_unavailable");
  if (std::find(model->efforts.begin(), model->efforts.end(), c.effort) == model->efforts.end())
    return PreflightFailure(out, "effort_unavailable");
  const bool with_modes = !model->modes.empty();
  // A model that lists modes needs one of them, so leaving the flag out is refused unless the list
  // holds an empty entry. A model without modes accepts only an empty mode: "plan" gives
  // mode_unavailable there.
  if (with_modes ? std::find(model->modes.begin(), model->modes.end(), c.mode) == model->modes.end()
                 : !c.mode.empty())
    return PreflightFailure(out, "mode_unavailable");
  // Created only after the preflight checks, so a run that fails them leaves no new session
  // behind.
  if (!c.session_key.empty() && !found_session) {
    auto created = DZ_TRY(core->CreateSession(ctx, Meta(config, "bootstrap", c.session_key), {}));
    c.session_id = created.value.session.session.session_id;
  }
  if (!c.session_key.empty() && !read_session) {
    core::SessionReceipt receipt =
        DZ_TRY(core->GetSession(ctx, Meta(config, "", ""), c.session_id));
    DZ_TRY(CheckBase(receipt));
  }
  host::SubmitResult submitted =
      h.Submit(ctx, c.host_id, c.session_id, Request(c, with_modes), true);
  // Without a status there is nothing to record. With one, the record is written first and the
  // error is returned only if that status is terminal; otherwise polling follows the turn.
  if (submitted.error && submitted.status.status.empty()) return errors::Fail(*submitted.error);
  DZ_TRY(WritePromptStatus(out, c, submitted.status));
  if (Terminal(submitted.status.status)) {
    if (submitted.error) return errors::Fail(*submitted.error);
    return PromptOutcome(submitted.status);
  }

  // Counted from the end of Submit, so time spent waiting for the attestation does not shorten it.
  const auto deadline = sync::Clock::now() + timings.deadline;
  // Separate sets, because a request can stay written but unanswered for many ticks while the
  // operator decides.
  std::set<std::string> written, answered;
  std::string last_status = submitted.status.status;
  // -1 stands for no progress, so the first progress with a cursor of 0 or more counts as a
  // change.
  int64_t last_cursor = submitted.status.progress ? submitted.status.progress->cursor : -1;
  const host::Lease lease = runtime->receipt;
  auto stop = [&](std::string_view reason) {
    return StopPrompt(daemon, out, reason, c, timings.stop_limit);
  };
  while (true) {
    const auto now = sync::Clock::now();
    if (now >= deadline) return stop("wait_timeout");
    // The sleep never passes the deadline: with 100 ms left and a 350 ms tick it lasts 100 ms, and
    // the check after it stops the turn without another poll.
    if (ctx.WaitFor(std::min<sync::Duration>(timings.tick, deadline - now)))
      return stop("interrupted");
    if (sync::Clock::now() >= deadline) return stop("wait_timeout");
    auto progress = h.Progress(ctx, c.session_id, c.key, 0);
    if (!progress) {
      DZ_TRY(WriteUnsettled(out, c, std::nullopt, std::nullopt, std::nullopt));
      return errors::Fail(progress.error());
    }
    const int64_t cursor = progress->progress ? progress->progress->cursor : -1;
    // Unchanged polls write nothing, so the output grows with the turn's progress and not with its
    // duration.
    if (progress->status != last_status || cursor != last_cursor || Terminal(progress->status)) {
      DZ_TRY(WritePromptStatus(out, c, *progress));
      last_status = progress->status;
      last_cursor = cursor;
    }
    if (Terminal(progress->status)) return PromptOutcome(*progress);
    auto listed = h.Interactions().HeadlessInteractions(ctx, c.host_id, c.session_id, c.key,
                                                        lease.lease_id, lease.generation);
    if (!listed) {
      if (errors::Is(listed.error(), sessionhost::kErrNotFound)) continue;
      DZ_TRY(WriteUnsettled(out, c, std::nullopt, std::nullopt, std::nullopt));
      return errors::Fail(listed.error());
    }
    for (const acp::Interaction& i : *listed) {
      // insert reports whether the id is new, so a request listed again on later ticks is written
      // once. Writing comes before the checks below, so the operator sees the request even when it
      // stops the turn.
      if (written.insert(i.id).second) DZ_TRY(WriteInteraction(out, c, i));
      if (i.kind != "permission" || c.interaction_file.empty())
        return stop("interaction_requires_operator_response");
      if (answered.contains(i.id)) continue;
      auto response = ReadPromptInteractionResponse(c.interaction_file);
      if (!response) return stop("interaction_response_invalid");
      // No file yet, or an answer to another request, such as one left from an earlier permission.
      // The file is read again on the next tick.
      if (!*response || (*response)->request_id != i.id) continue;
      const acp::InteractionOption* chosen = nullptr;
      for (const acp::InteractionOption& opt : i.options) {
        if (opt.id == (*response)->option_id) chosen = &opt;
      }
      // The option must be one this request offers and must hold for this request alone; an
      // offered "allow_always" stops the turn.
      if (chosen == nullptr || (chosen->kind != "allow_once" && chosen->kind != "reject_once"))
        return stop("interaction_option_invalid");
      Status answer = h.Interactions().RespondHeadlessInteraction(
          ctx, c.host_id, c.session_id, c.key, lease.lease_id, lease.generation, **response);
      if (!answer) {
        // The request was settled before the answer arrived. It is not counted as answered, and
        // the next poll shows where the turn stands.
        if (errors::Is(answer.error(), acp::kErrInteractionNotPending)) continue;
        return stop("interaction_response_failed");
      }
      answered.insert(i.id);
      DZ_TRY(WriteJSON(out, Object{{"session_id", Value(c.session_id)},
                                   {"key", Value(c.key)},
                                   {"status", Value("interaction_answered")},
                                   {"request_id", Value(i.id)},
                                   {"option_kind", Value(chosen->kind)},
                                   {"terminal_receipt", Value(false)}}));
    }
  }
}

Status PromptCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err, const Getenv& getenv) {
  flags::FlagSet set("prompt");
  std::unique_ptr<Config> config = CommonFlags(set);
  PromptChoice c;
  int64_t generation = 0;
  set.StringVar(&c.host_id, "host", "", "verified host id");
  set.StringVar(&c.model, "model", "", "verified model id");
  set.StringVar(&c.effort, "effort", "", "verified effort");
  set.StringVar(&c.mode, "mode", "", "verified native provider mode, when advertised");
  set.StringVar(&c.key, "key", "", "stable turn idempotency key");
  set.StringVar(&c.session_key, "session-key", "", "stable Core create-session idempotency key");
  set.StringVar(&c.session_id, "session", "", "existing canonical Core session id");
  set.Var(NewIntFlag(&generation), "expected-generation", "existing Session Host generation");
  std::string file;
  set.StringVar(&file, "file", "", "prompt file; default is stdin");
  set.StringVar(&c.interaction_file, "interaction-file", "",
                "operator-written exact permission response JSON file");
  DZ_TRY(flags::ParseWithUsage(set, args));
  // The two empty() results are equal when both session flags or neither were given. A generation
  // other than 0 is accepted only with an existing session.
  if (!set.Args().empty() || c.host_id.empty() || c.model.empty() || c.effort.empty() ||
      c.key.empty() || c.session_key.empty() == c.session_id.empty() || generation < 0 ||
      (!c.session_key.empty() && generation != 0))
    return errors::Fail(kErrPromptFlags);
  c.generation = generation;
  DZ_TRY(ValidateConfig(*config));
  if (config->runtime_manifest.empty() ||
      providerconfig::HasDirectProviderSettings(config->providers) ||
      !config->providers.qwen.bundle_root.empty() || !config->providers.qwen.archive.empty())
    return errors::Fail(kErrPromptManifest);
  if (!providerconfig::RegularFile(config->node)) return errors::Fail(kErrPromptNode);
  auto derived = providerconfig::PackagedManifestPath(config->node);
  // The manifest path is derived from the Node executable's location and must exist. The given
  // path has to equal it after cleaning, so a copy of the manifest elsewhere is refused.
  if (!derived || !fs::Lstat(*derived) || fs::Clean(config->runtime_manifest) != *derived)
    return errors::Fail(kErrPromptPinned);
  config->runtime_manifest = *derived;
  {
    Result<std::string> executable = CurrentExecutable();
    DZ_TRY(providerconfig::VerifyPackagedRuntimeManifest(
        config->runtime_manifest, executable ? *executable : "", BuildReleaseIdentity()));
  }
  // Read before the claim, so bad input is refused without touching the workspace.
  c.input = DZ_TRY(ReadPromptInput(in, file));
  // Before anything is opened or recovered: a daemon serving this workspace stops the prompt.
  const WorkspaceClaim claim = DZ_TRY(ClaimWorkspace(*config, getenv));
  auto signalled = sync::WithCancel(sync::Background());
  auto cancel = signalled.cancel;
  // Installed before the daemon is composed, so a signal during start-up also cancels the context
  // given to it.
  std::unique_ptr<sync::SignalWatch> watch =
      DZ_TRY(sync::SignalWatch::Start({SIGINT, SIGTERM}, [cancel](int) { cancel(); }));
  auto composed = ComposeBase(signalled.ctx, getenv, false, *config, err);
  if (!composed) {
    watch->Stop();
    return errors::Fail(composed.error());
  }
  // The result is kept while the daemon is closed and the watch stopped, so a close error does not
  // replace the turn's outcome.
  Status result = ExecutePrompt(signalled.ctx, **composed, out, PromptTimings{}, *config, c);
  (void)(*composed)->Close();
  watch->Stop();
  cancel();
  return result;
}

}  // namespace darovidiz::cmd
