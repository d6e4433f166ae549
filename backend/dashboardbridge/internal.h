// What the bridge's routes share: the fixed identity, the metadata of every Core call, the
// header, identifier and text rules, strict body reading, answers and faults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "dashboardbridge/bridge.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/http/http.h"
#include "platform/time/time.h"

namespace darovidiz::dashboardbridge {

namespace http = platform::http;
using canonical::Value;
using platform::time::Instant;

inline constexpr std::string_view kSessionHeader = "X-Vantorel-Bridge-Session";
inline constexpr std::string_view kKeyHeader = "Idempotency-Key";
inline constexpr std::string_view kClientHeader = "X-Vantorel-Bridge-Client";
inline constexpr std::string_view kKeyPrefix = "browser-bridge";
inline constexpr size_t kMaxBody = 1 << 20;
// The largest integer a double holds exactly, and so the largest version the checks accept.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

class ErrorLog;

// The bridge's one state, read-only after New.
struct Server {
  core::Service* core = nullptr;
  std::string workspace;
  std::string agent;
  domain::ActorContext actor;
  std::shared_ptr<const platform::time::Clock> clock;
  std::shared_ptr<ErrorLog> log;

  core::CommandMeta Meta(std::string session_id, std::string key = {}) const;
  bool EchoMatches(std::string_view workspace_id, std::string_view agent_id) const {
    return workspace_id == workspace && agent_id == agent;
  }
};

// Length in bytes within [min, max], no surrounding white space, no "/", "\", CR, LF or NUL.
bool SafeID(std::string_view s, size_t min, size_t max);
// Non-empty, at most max bytes, no surrounding white space, no CR, LF or NUL.
bool SafeText(std::string_view s, size_t max);

// The first value of the session header when it is a safe identifier of 8 to 160 bytes.
std::optional<std::string> SessionHeader(const http::Request& r);
// The first value of Idempotency-Key when it is a safe identifier of 8 to 128 bytes.
std::optional<std::string> KeyHeader(const http::Request& r);

// Reads the body strictly into R (a record with a field table): a non-empty body of at most
// 1 MiB holding one JSON value, an object with no repeated and no unknown member (null: the
// empty record). None on any refusal.
template <class R>
std::optional<R> DecodeBody(const http::Request& r);
std::optional<Value> BodyValue(const http::Request& r);

template <class R>
std::optional<R> DecodeBody(const http::Request& r) {
  std::optional<Value> v = BodyValue(r);
  if (!v) return std::nullopt;
  if (v->IsNull()) return R{};
  errors::Result<R> rec = domain::Decode<R>("", *v);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Field readers that keep texts byte for byte (absent or null: nothing given).
void ReadStringList(domain::Reader& r, std::string_view key, std::vector<std::string>& out);
void ReadOptionalString(domain::Reader& r, std::string_view key, std::optional<std::string>& out);
void ReadOptionalStringList(domain::Reader& r, std::string_view key,
                            std::optional<std::vector<std::string>>& out);

// The answer: JSON of value, escaped, with a line feed.
void Respond(http::Response& w, int status, const Value& value);
// The same for a view the bridge built: a view with no JSON form is an internal error, answered
// 500 with one log line.
void Respond(const Server& s, http::Response& w, int status, const Value& value);
// The answer to err: a Core fault's code, status and detail, else 500 and one log line.
void Fault(const Server& s, http::Response& w, const errors::Error& err);
void NotFound(http::Response& w);
void Invalid(http::Response& w);

// Instants the views write themselves: UTC RFC 3339, fraction trailing zeros dropped.
Value Time(Instant t);
Value TextOrNull(const std::optional<std::string>& s);
Value Texts(const std::vector<std::string>& items);

// Views.
Value GoalView(const domain::Goal& g);
Value GoalFull(const domain::Goal& g);
Value ActorView(const domain::ActorContext& a);
Value SessionContextView(const domain::SessionContext& c, int64_t policy_revision);
Value BindingView(const core::SessionBindingReceipt& b);
errors::Result<Value> SessionView(const core::SessionReceipt& r);

// Routes.
void Capabilities(const Server& s, const http::Request& r, http::Response& w);
void Goals(const Server& s, const http::Request& r, http::Response& w);
void Binding(const Server& s, const http::Request& r, http::Response& w);
void Memory(const Server& s, const http::Request& r, http::Response& w);
void Children(const Server& s, const http::Request& r, http::Response& w);
void OneSession(const Server& s, const http::Request& r, http::Response& w);
void CreateSession(const Server& s, const http::Request& r, http::Response& w);
void StartGoal(const Server& s, const http::Request& r, http::Response& w);
void UpdateGoal(const Server& s, const http::Request& r, http::Response& w);
void ContinueGoal(const Server& s, const http::Request& r, http::Response& w);
void CheckpointMetadata(const Server& s, const http::Request& r, http::Response& w);

}  // namespace darovidiz::dashboardbridge
