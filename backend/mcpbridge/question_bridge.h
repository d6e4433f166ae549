// The question bridge: an agent's mcp process asks the user one to three questions during a
// turn and polls until the desktop answers them through the session host's question route.
// Every question is bound to the live turn that asked it and is cancelled once that turn no
// longer runs (ended, cancelled, or a new runtime generation), or after 24 hours; the page's
// leases do not touch it. The bridge holds its
// mutex across its verifier calls, so all question handling is serialised; the verifier must
// never call back into the bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpbridge/frame.h"
#include "mcpserver/server.h"
#include "platform/time/time.h"

namespace darovidiz::mcpbridge {

using mcpserver::CallContext;
using mcpserver::Scope;

// Proves a question grant and binds it to the live turn of its session.
class QuestionVerifier {
 public:
  virtual ~QuestionVerifier() = default;
  // Whether the grant's session identity is current.
  virtual errors::Status VerifyQuestionBinding(const CallContext& ctx, const Scope& scope,
                                               int64_t generation, std::string_view lease) = 0;
  // An opaque, non-empty text naming the live turn of the scope's session under this lease and
  // generation: the same while that turn runs, another for another turn; an error when none runs.
  virtual errors::Result<std::string> QuestionTurnBinding(const CallContext& ctx,
                                                          const Scope& scope, int64_t generation,
                                                          std::string_view lease) = 0;
  // The key of that same live turn.
  virtual errors::Result<std::string> QuestionTurnKey(const CallContext& ctx, const Scope& scope,
                                                      int64_t generation,
                                                      std::string_view lease) = 0;
};

struct QuestionOptionRecord {
  std::string id, label, description;
};

struct QuestionRecord {
  std::string id;
  std::string header;
  std::string question;
  std::vector<QuestionOptionRecord> options;
  std::optional<bool> allow_free_text;  // absent: free text allowed
};

struct QuestionAnswerRecord {
  std::string option_id, text;
};

// A stored question request as the client and the desktop see it.
struct QuestionRequestRecord {
  std::string request_id;  // drawn by the bridge, 64 hex digits
  std::string turn_key;
  std::vector<QuestionRecord> questions;
  std::string status;  // "pending", "submitted", "skipped" or "cancelled"
  std::map<std::string, QuestionAnswerRecord> answers;
  // In Pending's list only: how long the question has waited since its agent asked it, in
  // milliseconds of the bridge's clock (never in JSON: the agent's call has its own clock).
  int64_t waited_ms = 0;

  // request_id, turn_key (omitted when empty), questions, status, answers (omitted when empty),
  // in that order; every empty optional text omitted.
  std::string JSON() const;
};

inline constexpr size_t kQuestionBodyBound = 32768;
// The header of a waiting client's repeated /ask: the stored request_id of its question.
inline constexpr std::string_view kQuestionPollHeader = "X-Vantorel-Question-Poll";
// The header ("1") of the /ask a client sends once, with its call's body and the poll header
// naming the question it stored, when its agent gave the call up (cancelled it, or its own
// time-out ended it): that question then reads cancelled and is no longer listed for the user,
// and an answer given to it that the call never read is taken back (the user is told so). It
// never asks anything, and names no other question than the stored one.
inline constexpr std::string_view kQuestionWithdrawHeader = "X-Vantorel-Question-Withdraw";
// The header ("1") of the /ask a client sends once, with its call's body and the poll header
// naming the question it stored, when the answer (or skip) its call read has been written to the
// agent: only then does the answer count as given. An answer read but never so received is taken
// back by the call's withdrawal, or when the receipt time-out ends.
inline constexpr std::string_view kQuestionReceiptHeader = "X-Vantorel-Question-Receipt";
inline constexpr size_t kQuestionGrantCap = 256;
inline constexpr size_t kQuestionEntryCap = 1024;
inline constexpr size_t kQuestionsPerTurn = 8;
inline constexpr size_t kQuestionAnswersBound = 24576;
inline constexpr int64_t kQuestionLifetimeNanos = int64_t{24} * 3600 * 1'000'000'000;

inline const errors::Error kErrQuestionCapacity = errors::Error("question capacity");
inline const errors::Error kErrInvalidQuestionGrant = errors::Error("invalid question grant");
inline const errors::Error kErrStaleQuestion = errors::Error("stale question");
inline const errors::Error kErrInvalidAnswer = errors::Error("invalid answer");
// An answer the asking call never read: the call ended first (its agent gave it up, or its
// turn ended).
inline const errors::Error kErrAnswerNotReceived = errors::Error("answer not received");
// An answer the asking call has not read within the receipt time-out while its turn still runs
// (its agent paused, as on a suspended machine): it is kept for the call, which reads it when it
// asks again, unless the call is given up or its turn ends first.
inline const errors::Error kErrAnswerKept = errors::Error("answer kept for its call");

// The question bridge's server settings.
struct QuestionBridgeOptions {
  // The longest write of one answer: a client that stops reading is dropped.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  // The longest wait of AwaitReceipt for the asking call to read an answer; a client asks again
  // every 250 ms, so only a call that stopped asking without a word (a paused agent) outlasts
  // it, and its answer is then kept for it.
  std::chrono::milliseconds receipt_timeout = std::chrono::seconds(10);
};

class QuestionBridge {
 public:
  // clock: the system clock when null.
  static errors::Result<std::unique_ptr<QuestionBridge>> New(
      std::shared_ptr<QuestionVerifier> verifier, const platform::time::Clock* clock = nullptr,
      QuestionBridgeOptions options = {});
  ~QuestionBridge();
  std::string URL() const;
  void Close();

  // The session's capability under (authority, scope, generation, lease): the same four values
  // always give the same one. The earlier grants of the same authority and scope follow the
  // newer generation and the current lease: a runtime that keeps its conversation keeps the mcp
  // process it started with, whose capability was issued before the conversation's segment was
  // activated (which advances the session's generation) and under the lease of that time (which
  // a reload or another page's connect replaces).
  errors::Result<std::string> GrantStable(const CallContext& ctx, std::string_view authority,
                                          int64_t generation, std::string_view lease,
                                          const Scope& scope);
  // The pending requests of the scope's workspace, actor, session and host, oldest first.
  std::vector<QuestionRequestRecord> Pending(const CallContext& ctx, const Scope& scope);
  // Answers ("submit") or skips ("skip") one pending request of the scope.
  errors::Status Respond(const CallContext& ctx, std::string_view request_id,
                         std::string_view action,
                         const std::map<std::string, QuestionAnswerRecord>& answers,
                         const Scope& scope);
  // After a submit: waits until the call that asked has read the answer (ok), or until it no
  // longer can: its agent withdrew the question or its turn ended (kErrAnswerNotReceived; the
  // answer is then taken back, so that no later read delivers what the user was told did not
  // arrive). A call that has not asked again within the receipt time-out while its turn runs
  // gives kErrAnswerKept: the answer stays, still "submitted", for the call's next read. The
  // context's error when it ends first (the answer then stays for the call). Takes mu_ only
  // between its waits.
  errors::Status AwaitReceipt(const CallContext& ctx, std::string_view request_id,
                              const Scope& scope);

  // How many grants and entries are held (for the bounded-use checks).
  size_t GrantCount();
  size_t EntryCount();

  class Handler;

 private:
  QuestionBridge() = default;
  void Serve(const http::Request& request, http::Response& response);
  struct Grant {
    Scope scope;
    int64_t generation = 0;
    std::string lease;
    // The authority and the whole scope: what the generations and leases of one grant share.
    std::string identity;
  };
  struct Entry {
    QuestionRequestRecord request;
    Grant grant;
    std::string turn;
    std::string fingerprint;
    std::string input;  // the capability digest and the agent's request id
    platform::time::Instant created;
    // The asking call read the entry's answer (or skip), and told that its agent was given it.
    bool delivered = false;
    // Cancelled by its call (withdrawn) or by an answer the call never read, while its turn ran
    // on: the call's exact retry in that turn asks the user again.
    bool withdrawn = false;
  };
  // Takes an undelivered answer back (or a pending question away) for the call, under mu_.
  void WithdrawLocked(Entry& e);
  Entry* FindLocked(std::string_view request_id, const Scope& scope);
  // The liveness check of a pending entry, under mu_.
  void CheckLocked(const CallContext& ctx, Entry& e);
  // With the entry table full: forgets settled entries whose turn no longer runs, under mu_.
  void PruneEntriesLocked(const CallContext& ctx);
  // With the grant table full: forgets grants that no longer verify (verifier outside mu_).
  void PruneGrants(const CallContext& ctx);
  static bool SameSession(const Scope& a, const Scope& b);
  static void WriteRecord(http::Response& response, const QuestionRequestRecord& r);

  const platform::time::Clock* clock_ = nullptr;
  std::unique_ptr<platform::time::SystemClock> own_clock_;
  std::shared_ptr<QuestionVerifier> verifier_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  // Signalled under mu_ whenever an entry is read or withdrawn by its client.
  std::condition_variable changed_;
  std::chrono::milliseconds receipt_timeout_{0};
  std::map<std::string, Grant> grants_;      // by capability digest
  std::map<std::string, std::string> keys_;  // stable key -> capability
  std::map<std::string, Entry> entries_;     // by input and turn binding
};

// The question request of the arguments: their check, then the record with status "pending".
errors::Result<QuestionRequestRecord> QuestionRequestOf(const canonical::Object& arguments);

}  // namespace darovidiz::mcpbridge
