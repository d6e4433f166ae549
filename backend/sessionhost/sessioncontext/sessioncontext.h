// The working context of sessions on the host's side: the capture of each completed turn into
// the Core under the decision frozen at its admission, and where a turn stands since; a Side
// session's projection, supplemented with its Main's latest public turn while the Core holds
// none; the session-context routes (Side sessions, the capture policy); the reference context
// of a session a turn points at; and the bounded search of a Main session's public reports and
// shared memories that its Side session's agent calls.
//
//   sessioncontext::Deps deps{core, store, journal_adapter};
//   sessioncontext::Capture capture(&deps);     // the host's ContextCapture
//   sessioncontext::Contexts contexts(&deps);   // the host's SessionContexts
//   options.context_capture = &capture; options.session_contexts = &contexts;
//   auto host = host::Host::New(...); deps.host = host.get();   // before the first turn
//
// Provider handles never leave the host: wherever turn text becomes context, each handle of the
// session's segments reads "[private runtime reference]". Context handed on is untrusted and
// bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/server.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/session_context.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::sessioncontext {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

// What every part works over. None is owned; the host is set once it is built and before its
// first turn.
struct Deps {
  core::Service* core = nullptr;
  RuntimeStore* store = nullptr;
  host::JournalAdapter* journal = nullptr;
  host::Host* host = nullptr;
};

inline constexpr std::string_view kPrivateReference = "[private runtime reference]";
// The bounds of captured texts.
inline constexpr int64_t kCapturedRequestBytes = 32000;
inline constexpr int64_t kCapturedReportBytes = 64000;
// The bound of a recent-turn observation's text.
inline constexpr int64_t kRecentReportBytes = 1024;
// The bound of a projection, a reference-context reply's projection and a search result.
inline constexpr size_t kContextJSONBytes = 8192;
// The bound of one reference's context.
inline constexpr size_t kReferenceContextBytes = 4096;

// Capture after completion and the capture state of a completed turn.
class Capture final : public host::ContextCapture, public host::ContextCaptureStatusReader {
 public:
  explicit Capture(const Deps* deps) : deps_(deps) {}
  // Never fails: every failure is a status ("capture_suppressed", "unavailable", "stale",
  // "last_captured_turn").
  std::optional<host::ContextCaptureStatus> CaptureWorkingContext(
      const sync::Context& ctx, const host::PreparedTurn& turn, std::string_view receipt) override;
  // None for a receipt without a capture admission; else where the turn stands
  // ("capture_suppressed", "unavailable", "last_captured_turn", "historical",
  // "capture_pending").
  std::optional<host::ContextCaptureStatus> ContextCaptureStatusOf(
      const sync::Context& ctx, std::string_view idempotency_key,
      std::string_view receipt) override;

 private:
  const Deps* deps_;
};

// The recent-turn observation of a runtime session: the assistant report of the newest entry of
// its active segment when that turn completed, was admitted for capture and was not forced;
// none otherwise. Fails only when the journal cannot be read.
Result<std::optional<core::SessionContextObservation>> LatestSessionContextObservation(
    const Deps& deps, const sync::Context& ctx, const Session& session);

// Whether a session's public history may come from an import only: a runtime session that never
// ran a turn in this host (generation 1, one segment, no transition, nothing journalled).
bool ImportedReferenceHistoryAllowed(const Deps& deps, const sync::Context& ctx,
                                     const Session& session);

// The projection, the routes and the reference contexts.
class Contexts final : public host::SessionContexts {
 public:
  explicit Contexts(const Deps* deps) : deps_(deps) {}
  Status CheckRouteSession(const sync::Context& ctx, std::string_view session_id) override;
  Result<core::SessionContextProjection> Projection(const sync::Context& ctx,
                                                    std::string_view session_id) override;
  Result<host::ReferenceContextReply> ReferenceContext(const sync::Context& ctx,
                                                       std::string_view session_id) override;
  Result<std::string> FramedReferenceContext(const sync::Context& ctx,
                                             std::string_view session_id) override;
  Result<std::string> CreateSide(const sync::Context& ctx, std::string_view session_id,
                                 const host::CreateSideContextBody& body) override;
  Result<std::string> AdoptSide(const sync::Context& ctx, std::string_view session_id,
                                const host::AdoptSideContextBody& body) override;
  Result<core::SessionContextCapturePolicy> SetCapturePolicy(
      const sync::Context& ctx, std::string_view session_id,
      const host::CapturePolicyBody& body) override;

 private:
  // The reference context unbounded and its reply encoded within limit bytes.
  Result<host::ReferenceContextReply> ReadReferenceContext(const sync::Context& ctx,
                                                           std::string_view session_id,
                                                           size_t limit);
  const Deps* deps_;
};

// The search of a Main session's public reports and shared memories by its Side session: a
// canonical value of at most 8192 JSON bytes. kErrInvalidRequest for a bad query or a scope of
// another workspace or actor, kErrUnsupported without the Core's context read, kErrNotFound for a
// caller that is no Side session, kErrConflict when the relation, policy or root changed during
// the search; the Core's, the store's and the journal's errors.
Result<canonical::Value> SearchMainContext(const Deps& deps, const sync::Context& ctx,
                                           const mcpserver::MainContextQuery& query,
                                           const mcpserver::Scope& scope);

// The query lower-cased and split at every character that is neither a letter nor a number;
// empty fields dropped, order and repetitions kept.
std::vector<std::string> ContextQueryTerms(std::string_view query);
// How many distinct terms occur in the lower-cased text.
int64_t ContextMatchScore(std::string_view text, const std::vector<std::string>& terms);
// The text from at most 160 bytes before the first term found (a whole character), sanitised to
// 1024 bytes.
std::string ContextMatchExcerpt(std::string_view text, const std::vector<std::string>& terms);

}  // namespace darovidiz::sessionhost::sessioncontext
