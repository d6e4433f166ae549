/*
 * Reads the catalog of connections of a live session and checks a turn's selections against it.
 * NativeConnectionsForSession looks the session up under mu_, notes its scope and generation,
 * sends the request with the lock released and hands the reply to ParseNativeConnections. As the
 * session can change meanwhile, it is compared with those notes before the request, right before
 * the frame leaves and after the reply. ValidateNativeConnectionSelections takes the same path for
 * a turn that selects something. Failures come back as kErrNativeConnectionsUnavailable, whatever
 * the cause.
 */
#include "acp/supervisor/native_connections.h"

#include <set>
#include <utility>

#include "acp/config/patterns.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

// Counted before broken items are dropped: a listing of 129 fails even if some of them would not
// be kept.
constexpr size_t kMaxCatalogItems = 128;
// Bytes, not characters: 80 letters of two bytes each already fill it.
constexpr size_t kMaxLabelBytes = 160;
constexpr auto kCatalogDeadline = std::chrono::seconds(3);

bool ControlChar(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// One item decoded strictly: only the three members, each a text.
std::optional<NativeConnection> DecodeItem(const canonical::Value& item) {
  // A member that is absent is not noticed here but leaves its field empty; an empty label or kind
  // is then refused by the checks in ParseNativeConnections.
  if (!item.IsObject()) return std::nullopt;
  NativeConnection c;
  for (const auto& [key, value] : item.AsObject()) {
    std::string* field = key == "id"      ? &c.id
                         : key == "label" ? &c.label
                         : key == "kind"  ? &c.kind
                                          : nullptr;
    if (field == nullptr || !value.IsString()) return std::nullopt;
    *field = std::string(value.AsString());
  }
  return c;
}

}  // namespace

bool ValidNativeConnectionLabel(std::string_view label) {
  // UTF-8 is checked first, so the loop below decodes only well-formed text.
  if (label.empty() || label.size() > kMaxLabelBytes || !platform::text::ValidUTF8(label)) {
    return false;
  }
  if (platform::text::TrimSpace(label).size() != label.size()) return false;
  // Walks code points, because bytes would mislead: the letter U+00DC is encoded as C3 9C, and 9C
  // taken alone lies in the refused range.
  for (size_t i = 0; i < label.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(label.substr(i));
    if (ControlChar(r.cp)) return false;
    i += r.len;
  }
  return true;
}

errors::Result<std::vector<NativeConnection>> ParseNativeConnections(std::string_view raw,
                                                                     std::string_view session_id) {
  const Err unavailable = kErrNativeConnectionsUnavailable;
  errors::Result<canonical::Value> v = canonical::Decode(raw);
  // Two members in all, together with both lookups below succeeding, means that there is no third
  // one.
  if (!v || !v->IsObject() || v->AsObject().size() != 2) return errors::Fail(unavailable);
  const canonical::Value* id = v->AsObject().Find("sessionId");
  const canonical::Value* items = v->AsObject().Find("items");
  if (id == nullptr || !id->IsString() || id->AsString() != session_id || items == nullptr ||
      !items->IsArray() || items->AsArray().size() > kMaxCatalogItems) {
    return errors::Fail(unavailable);
  }
  std::vector<NativeConnection> out;
  // The kind is part of the key, so "github" as app and "github" as mcp are both kept.
  std::set<std::pair<std::string, std::string>> seen;
  for (const canonical::Value& item : items->AsArray()) {
    std::optional<NativeConnection> c = DecodeItem(item);
    // The insert comes last on purpose of order: an item refused by an earlier test does not take
    // up its id and kind, and a later good item with the same pair still gets in.
    if (!c || !Matches(Patterns().native_connection_id, c->id) ||
        (c->kind != "app" && c->kind != "mcp") || !ValidNativeConnectionLabel(c->label) ||
        !seen.insert({c->id, c->kind}).second) {
      continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

errors::Result<std::vector<NativeConnection>> Supervisor::NativeConnectionsForSession(
    const sync::Context& caller, const std::string& session_id, const Route& route) {
  const Err unavailable = kErrNativeConnectionsUnavailable;
  errors::Result<std::shared_ptr<Connection>> got = ConnectedConnection(route);
  if (!got || !(*got)->Cap().supports_native_connections) return errors::Fail(unavailable);
  const std::shared_ptr<Connection> conn = *got;
  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id);
  std::shared_ptr<SessionState> state;
  std::string scope;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || !NativeConnectionStateCurrentLocked(conn, key, *it->second) ||
        !SameIdentity(it->second->route, route)) {
      return errors::Fail(unavailable);
    }
    // The shared pointer keeps the state alive once the lock is gone; the copied scope and
    // generation show later whether the session was bound anew.
    state = it->second;
    scope = state->runtime_scope;
    generation = state->runtime_generation;
  }
  auto [ctx, cancel] = sync::WithTimeout(caller, kCatalogDeadline);
  // Runs the cancel function on every way out, early returns included.
  struct Cancel {
    sync::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  // Takes mu_ itself, so it must be called without that lock held.
  auto current = [&] {
    std::lock_guard lock(mu_);
    return NativeConnectionStateCurrentLocked(conn, key, *state) && state->runtime_scope == scope &&
           state->runtime_generation == generation;
  };
  if (ctx.Done() || !current()) return errors::Fail(unavailable);
  // The write lock is only tried: a read never waits behind a prompt or another request, and its
  // frame leaves only while the session is still the current one.
  errors::Result<std::string> raw = conn->CallPassive(
      ctx, kNativeConnectionsMethod, canonical::Object{{"sessionId", session_id}}, [&]() -> Status {
        if (!current()) return errors::Fail(unavailable);
        return {};
      });
  if (!raw) return errors::Fail(unavailable);
  std::vector<NativeConnection> catalog = DZ_TRY(ParseNativeConnections(*raw, session_id));
  // The session may have been retired or replaced while the agent was answering; a catalog that
  // was parsed well is then thrown away.
  if (!current()) return errors::Fail(unavailable);
  return catalog;
}

Status Supervisor::ValidateNativeConnectionSelections(
    const sync::Context& ctx, const SessionState& state,
    const std::vector<NativeConnectionSelection>& selections) {
  // A turn that selects nothing costs no request and cannot fail here.
  if (selections.empty()) return {};
  errors::Result<std::vector<NativeConnection>> catalog =
      NativeConnectionsForSession(ctx, state.session.id, state.route);
  if (!catalog) return errors::Fail(kErrNativeConnectionsUnavailable);
  for (const NativeConnectionSelection& s : selections) {
    bool found = false;
    // Id and kind must match in the same item; the label plays no part. With only github/app
    // listed, github/mcp is refused, and one miss refuses the whole selection.
    for (const NativeConnection& c : *catalog) found = found || (c.id == s.id && c.kind == s.kind);
    if (!found) return errors::Fail(kErrNativeConnectionsUnavailable);
  }
  return {};
}

}  // namespace darovidiz::acp
