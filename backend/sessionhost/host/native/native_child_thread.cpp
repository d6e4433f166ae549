// The conversation of a Codex child the native task list shows with its thread: read through
// the provider's durable child read while the parent is ready to be read, checked again after the
// read, and answered as a child thread whose events are the child's turns, newest kept first.
#include <algorithm>

#include <re2/re2.h>

#include "platform/text/text.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/native/native_subagent_reads.h"
#include "sessionhost/host/native/native_subagents.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

namespace {

// One turn's text is bounded by this, whether it is joined from the assistant texts or from the
// public messages. The two limits below only decide whether the public messages are usable: 24
// messages of 8192 bytes pass them and can still exceed 32768 bytes together, so cutting remains
// necessary.
constexpr size_t kChildTurnTextBytes = 32768;
constexpr size_t kMaxChildPublicMessages = 24;
constexpr size_t kMaxChildPublicMessageBytes = 8192;

// An unrecognised status gives no value rather than an error, so the turn is still shown, just
// without a reported status.
std::optional<std::string> ReportedNativeStatus(std::string_view status) {
  if (status == "inProgress") return "in_progress";
  for (std::string_view s : {"in_progress", "completed", "failed", "interrupted"})
    if (status == s) return std::string(status);
  return std::nullopt;
}

// The texts joined by two newlines, cut to 32768 bytes on a character boundary; whether cut.
std::pair<std::string, bool> BoundedJoined(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += texts[i];
  }
  if (joined.size() <= kChildTurnTextBytes) return {std::move(joined), false};
  return {std::string(platform::text::CutUTF8(joined, kChildTurnTextBytes)), true};
}

}  // namespace

// Public messages are used only when they agree one for one with the turn's assistant texts and
// each passes the size, UTF-8, NUL and phase checks. One failing message rejects the whole list;
// the empty result makes ProjectNativeChildThread fall back to the joined assistant texts.
std::pair<std::vector<acp::CodexPublicMessage>, bool> NativeChildPublicMessages(
    const acp::CodexTurnRecord& turn) {
  const auto& messages = turn.public_messages;
  if (messages.empty() || messages.size() > kMaxChildPublicMessages ||
      messages.size() != turn.assistant_text.size())
    return {{}, false};
  for (size_t i = 0; i < messages.size(); ++i) {
    const acp::CodexPublicMessage& m = messages[i];
    if (m.text != turn.assistant_text[i] || m.text.size() > kMaxChildPublicMessageBytes ||
        !platform::text::ValidUTF8(m.text) || m.text.find('\0') != std::string::npos ||
        (!m.phase.empty() && m.phase != "commentary" && m.phase != "final"))
      return {{}, false};
  }
  // The budget is spent from the newest message back, so the oldest text is lost first. With five
  // ASCII messages of 8192 bytes, the newest three fit whole, the fourth is cut to 8186 and the
  // fifth is dropped: 24576 + 8186 + 6 separator bytes = 32768.
  size_t budget = kChildTurnTextBytes;
  bool cut = false;
  std::vector<acp::CodexPublicMessage> kept;
  for (size_t n = 0; n < messages.size(); ++n) {
    const acp::CodexPublicMessage& m = messages[messages.size() - 1 - n];
    // Two bytes are set aside for the blank line the caller puts between messages; without this
    // the joined text could pass the turn's limit.
    if (n > 0) budget = budget >= 2 ? budget - 2 : 0;
    if (budget == 0) {
      cut = true;
      break;
    }
    acp::CodexPublicMessage out = m;
    if (out.text.size() > budget) {
      out.text = std::string(platform::text::CutUTF8(out.text, budget));
      out.truncated = true;
      cut = true;
    }
    budget -= out.text.size();
    kept.push_back(std::move(out));
  }
  // Messages were collected newest first; callers join them in reading order.
  std::reverse(kept.begin(), kept.end());
  return {std::move(kept), cut};
}

Result<ChildThreadResponse> NativeSubagents::ProjectNativeChildThread(const sync::Context& ctx,
                                                                      std::string_view host_id,
                                                                      std::string_view session_id,
                                                                      std::string_view task_id) {
  // The first pattern is for the public id in the request, the second for the provider's own task
  // id. The two are never compared directly.
  static const RE2 kTaskID("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$");
  static const RE2 kCodexTask("^codex_task_[0-9a-f]{48}$");
  auto* snapshots = Offers<ProviderNativeSubagents>(host_.provider_);
  auto* children = Offers<ProviderNativeChildThreads>(host_.provider_);
  if (snapshots == nullptr || children == nullptr || host_id != "codex" ||
      !RE2::FullMatch(task_id, kTaskID))
    return errors::Fail(kErrUnsupported);
  const Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
  if (!session.active || session.active->host_id != host_id) return errors::Fail(kErrConflict);
  DZ_TRY(NativeParentReadReady(ctx, host_id, session));
  const std::string handle =
      DZ_TRY(host_.store_->ProviderHandle(ctx, session_id, session.generation));
  const acp::NativeSubagentSnapshot snapshot = DZ_TRY(
      snapshots->NativeSubagentSnapshot(ctx, host_id, session_id, handle, session.generation));
  const acp::NativeSubagentObservation* found = nullptr;
  // A snapshot that is neither live nor ready, or that holds too many tasks, is not searched, so
  // the answer is kErrNotFound.
  if ((snapshot.live || snapshot.read_state == "ready") &&
      snapshot.tasks.size() <= kMaxNativeObservations) {
    for (const acp::NativeSubagentObservation& o : snapshot.tasks) {
      // The public id is recomputed from the session, host and provider id of each observed task
      // and compared with the requested one. The child read below therefore gets an id taken from
      // this parent's snapshot, not from the request.
      if (RE2::FullMatch(o.id, kCodexTask) && o.thread_available &&
          NativeObservedPublicID(session_id, host_id, o.id, {}) == task_id) {
        found = &o;
        break;
      }
    }
  }
  if (found == nullptr) return errors::Fail(kErrNotFound);
  const acp::CodexThreadDetail detail = DZ_TRY(children->ReadNativeChildThread(
      ctx, host_id, session_id, handle, found->id, session.generation));

  // The parent may have changed during the provider read. The generation, active ordinal, host and
  // provider handle must all equal those used for the read, otherwise the detail is discarded with
  // kErrConflict; readiness is then tested again on the fresh session.
  const Session now = DZ_TRY(host_.store_->Get(ctx, session_id));
  if (now.generation != session.generation || !now.active ||
      now.active->ordinal != session.active->ordinal || now.active->host_id != host_id)
    return errors::Fail(kErrConflict);
  auto handle_now = host_.store_->ProviderHandle(ctx, session_id, now.generation);
  if (!handle_now || *handle_now != handle) return errors::Fail(kErrConflict);
  DZ_TRY(NativeParentReadReady(ctx, host_id, now));
  if (detail.records.size() > kMaxNativeChildTurns || !detail.thread.in_workspace)
    return errors::Fail(kErrInvalidRequest);

  ChildThreadResponse out;
  out.parent_session_id = std::string(session_id);
  out.task = {std::string(task_id), found->name, std::string(host_id)};
  out.history_truncated = detail.turns_truncated;
  // This budget spans all turns and is spent from the newest back. The walk stops at the first
  // turn that does not fit, even if an older one would, so no gap appears in the middle; turns
  // without text are skipped and cost nothing.
  size_t budget = kNativeChildTextBudget;
  for (auto it = detail.records.rbegin(); it != detail.records.rend(); ++it) {
    const acp::CodexTurnRecord& turn = *it;
    auto [assistant, cut] = BoundedJoined(turn.assistant_text);
    auto [messages, messages_cut] = NativeChildPublicMessages(turn);
    std::string text;
    // The text is joined again from the messages already cut, so assistant_text and
    // public_messages carry the same content.
    if (!messages.empty()) {
      std::vector<std::string> texts;
      for (const acp::CodexPublicMessage& m : messages) texts.push_back(m.text);
      for (size_t i = 0; i < texts.size(); ++i) text += (i > 0 ? "\n\n" : "") + texts[i];
      cut = cut || messages_cut;
    } else {
      text = std::move(assistant);
    }
    if (text.empty()) continue;
    if (text.size() > budget) {
      out.history_truncated = true;
      break;
    }
    budget -= text.size();
    ChildThreadEvent event;
    event.id = Opaque("nativechild_", {session_id, task_id, turn.turn_id});
    // The event's own status stays "unknown" for every turn; what the provider said goes only into
    // reported_native_status.
    event.status = "unknown";
    event.reported_native_status = ReportedNativeStatus(turn.status);
    event.assistant_text = std::move(text);
    // The messages can be moved from here because the text was built from copies of them.
    for (acp::CodexPublicMessage& m : messages)
      event.public_messages.push_back({std::move(m.phase), std::move(m.text), m.truncated});
    event.text_truncated = cut || turn.public_text_truncated;
    out.events.push_back(std::move(event));
  }
  std::reverse(out.events.begin(), out.events.end());
  // The text budget does not count JSON escaping, ids or the messages repeated beside the text, so
  // the encoded size is measured too. The oldest event is dropped and the answer encoded again
  // until it fits; if none fits, the answer has no events and is marked truncated.
  while (!out.events.empty()) {
    auto encoded = domain::TaggedJSON(out);
    if (!encoded) return errors::Fail(kErrInvalidRequest);
    if (encoded->size() <= kMaxNativeChildAnswerBytes) break;
    out.events.erase(out.events.begin());
    out.history_truncated = true;
  }
  return out;
}

}  // namespace darovidiz::sessionhost::host
