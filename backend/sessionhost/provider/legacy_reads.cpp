// The version-1 reads of Codex's own sessions and skills, and the Codex account's identity and
// rate limits, each through a fresh Codex read client built from the verified Codex bundle the
// route resolver holds, never from anything else.
#include "platform/crypto/crypto.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/native_readers.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Upper bound on the messages one session read returns, counted over both roles and every turn
// together.
constexpr size_t kMaxLegacyMessages = 128;

// Times below this many are seconds.
constexpr int64_t kMillisecondsFrom = 100000000000;

// Brings a time in seconds or milliseconds to milliseconds. 1700000000 is below the bound and
// becomes 1700000000000, while 1700000000000 passes through unchanged, as does a value exactly at
// the bound.
int64_t Milliseconds(int64_t t) { return t < kMillisecondsFrom ? t * 1000 : t; }

}  // namespace

// Hashes the four parts, so the same text position in the same turn gets the same id on every read
// with nothing stored. The index restarts at 0 for each role within a turn, which is why turn and
// role must be part of the hash. The 24 hex digits kept are 96 bits of the digest.
std::string LegacyMessageID(std::string_view session_id, std::string_view turn_id,
                            std::string_view role, int index) {
  std::string text;
  text.append(session_id).push_back(':');
  text.append(turn_id).push_back(':');
  text.append(role).push_back(':');
  text.append(std::to_string(index));
  return "msg_" + platform::crypto::SHA256Hex(text).substr(0, 24);
}

std::string ImportedMessageID(std::string_view source_digest, std::string_view message_id) {
  std::string text(source_digest);
  // The zero byte marks where the digest ends: without it, "ab" with "c" and "a" with "bc" would
  // hash the same bytes.
  text.push_back('\0');
  text.append(message_id);
  return "import_message_" + platform::crypto::SHA256Hex(text);
}

std::optional<acp::LoadedBundle> ACPProvider::ReadBundle(std::string_view host_id) {
  if (read_bundles_ != nullptr) {
    // This source is asked first; when it is unset or has no bundle for the host, the resolver is
    // tried next.
    if (auto bundle = read_bundles_->VerifiedReadBundle(host_id)) return bundle;
  }
  // The cast gives null when the resolver is null or does not also implement ReadBundleResolver,
  // and the host then counts as having no bundle.
  auto* holder = dynamic_cast<ReadBundleResolver*>(resolver_);
  if (holder == nullptr) return std::nullopt;
  return holder->VerifiedReadBundle(host_id);
}

Result<std::unique_ptr<CodexNativeReader>> ACPProvider::CodexReader() {
  auto bundle = ReadBundle("codex");
  if (!bundle || readers_ == nullptr) return errors::Fail(kErrUnsupported);
  return readers_->NewCodexReader(*bundle);
}

bool ACPProvider::SupportsLegacyRead(std::string_view host_id) {
  // Tests the same two conditions CodexReader needs, without building a reader.
  return host_id == "codex" && readers_ != nullptr && ReadBundle("codex").has_value();
}

Result<host::LegacySessionPage> ACPProvider::ListLegacySessions(const sync::Context& ctx,
                                                                std::string_view host_id, int limit,
                                                                std::string_view cursor) {
  // CodexReader takes no host and reads "codex" regardless, so without this check a request for
  // another host would be answered with Codex's sessions.
  if (host_id != "codex") return errors::Fail(kErrUnsupported);
  auto reader = DZ_TRY(CodexReader());
  const CodexThreadPage page = DZ_TRY(reader->ListThreads(ctx, limit, cursor));
  host::LegacySessionPage out;
  for (const acp::CodexThreadSummary& t : page.threads) {
    // One thread outside the workspace fails the whole page; it is not filtered out, so the caller
    // never gets a silently shortened list.
    if (!t.in_workspace) return errors::Fail(kErrConflict);
    out.sessions.push_back({t.thread_id, t.title, t.updated_at});
  }
  out.next_cursor = page.next_cursor;
  return out;
}

Result<host::LegacySessionDetail> ACPProvider::ReadLegacySession(const sync::Context& ctx,
                                                                 std::string_view host_id,
                                                                 std::string_view session_id,
                                                                 int turn_limit) {
  if (host_id != "codex") return errors::Fail(kErrUnsupported);
  auto reader = DZ_TRY(CodexReader());
  const CodexLegacyThread read = DZ_TRY(reader->ReadThread(ctx, session_id, turn_limit));
  if (!read.thread.in_workspace || read.thread.thread_id != session_id)
    return errors::Fail(kErrConflict);
  host::LegacySessionDetail out;
  out.id = std::string(session_id);
  out.title = read.thread.title;
  out.updated_at_ms = read.thread.updated_at;
  const int64_t base = Milliseconds(read.thread.created_at);
  for (size_t i = 0; i < read.turns.size(); ++i) {
    const CodexTurnRecord& turn = read.turns[i];
    // Turns carry no time here, so one is made from the thread's creation: two milliseconds per
    // turn keep messages in order. With a base of 1700000000000, turn 1 puts its user texts at
    // 1700000000002 and its assistant texts at 1700000000003.
    const int64_t at = base + 2 * static_cast<int64_t>(i);
    const std::pair<const char*, const std::vector<std::string>*> roles[] = {
        {"user", &turn.user_text}, {"assistant", &turn.assistant_text}};
    for (const auto& [role, texts] : roles) {
      for (size_t k = 0; k < texts->size(); ++k) {
        // Reaching the cap is a success, not an error: the first 128 messages in turn order are
        // returned and later ones are left out, even in the middle of a turn.
        if (out.messages.size() == kMaxLegacyMessages) return out;
        out.messages.push_back(
            {LegacyMessageID(session_id, turn.turn_id, role, static_cast<int>(k)), role,
             (*texts)[k], std::string_view(role) == "user" ? at : at + 1});
      }
    }
  }
  return out;
}

Result<std::vector<host::CatalogEntry>> ACPProvider::ListLegacySkills(const sync::Context& ctx,
                                                                      std::string_view host_id) {
  if (host_id != "codex") return errors::Fail(kErrUnsupported);
  auto reader = DZ_TRY(CodexReader());
  const std::vector<CodexSkill> skills = DZ_TRY(reader->ListSkills(ctx));
  std::vector<host::CatalogEntry> out;
  for (const CodexSkill& s : skills) {
    // Disabled skills are dropped here, so the result may be shorter than the reader's list, or
    // empty.
    if (!s.enabled) continue;
    host::CatalogEntry e;
    e.id = s.name;
    e.label = s.display_name;
    out.push_back(std::move(e));
  }
  return out;
}

Result<CodexRateLimits> ACPProvider::ReadCodexRateLimits(const sync::Context& ctx) {
  auto reader = DZ_TRY(CodexReader());
  return reader->ReadRateLimits(ctx);
}

Result<CodexAccountIdentity> ACPProvider::ReadCodexAccountIdentity(const sync::Context& ctx) {
  auto reader = DZ_TRY(CodexReader());
  return reader->ReadAccountIdentity(ctx);
}

}  // namespace darovidiz::sessionhost::provider
