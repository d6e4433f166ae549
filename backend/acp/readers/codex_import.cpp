// The import reader of the Codex read client: the listing of every live and then every archived
// thread under cursors scoped to one source, the source digests that name where the threads come
// from, and one thread read as bounded public user and assistant messages with stable ids.
#include <filesystem>
#include <set>

#include <re2/re2.h>

#include "acp/artifacts/json_digest.h"
#include "acp/config/patterns.h"
#include "acp/projection/codex_child_lineage.h"
#include "acp/readers/codex_app_server.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {

namespace {

// Marks a cursor that belongs to the archived half of the listing; a cursor without it goes to the
// server unchanged as a live one.
constexpr std::string_view kArchivePrefix = "codex-import-archive-v1:";
// Limits the server's part of a decoded archive cursor, not counting the scope in front of it.
constexpr size_t kMaxArchiveCursor = 256;
constexpr size_t kTurnMessages = 64;
// Four messages of the full kMessageBytes use up a turn's bytes, long before its 64 messages are
// spent.
constexpr size_t kTurnBytes = 32768;
constexpr size_t kMessageBytes = 8192;
constexpr size_t kMaxImportItems = 4096;

// Null covers both a value that is not an object and a missing key, so callers can test once.
const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}
bool IsString(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

// Purely lexical: "/work/a/../b/" becomes "/work/b" without touching the disk or resolving links.
// The size test keeps the root "/" from becoming empty.
std::string CleanPath(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Built from position, not text, so cutting a message leaves its id unchanged. The NUL before each
// part keeps item 1, block 23 apart from item 12, block 3.
std::string MessageID(std::string_view thread, std::string_view turn, size_t item, size_t block) {
  std::string text = "codex-import-message-v1";
  // Named strings are needed because the loop below holds only views of them.
  const std::string item_text = std::to_string(item), block_text = std::to_string(block);
  for (std::string_view part :
       {thread, turn, std::string_view(item_text), std::string_view(block_text)}) {
    text.push_back('\0');
    text.append(part);
  }
  return platform::crypto::SHA256Hex(text);
}

// One turn's budgets: messages and bytes.
struct TurnBudget {
  size_t messages = kTurnMessages;
  size_t bytes = kTurnBytes;
};

}  // namespace

// No value means the item must be skipped; an empty phase means it is usable but names no phase.
// "final_answer" is mapped to "final" so that phase and channel can be compared.
std::optional<std::string> CodexImportAssistantPhase(const canonical::Value& item) {
  const canonical::Value* role = Member(item, "role");
  if (role != nullptr && !IsString(role, "assistant")) return std::nullopt;
  std::string phase;
  if (const canonical::Value* p = Member(item, "phase"); p != nullptr && !p->IsNull()) {
    if (IsString(p, "commentary")) {
      phase = "commentary";
    } else if (IsString(p, "final_answer")) {
      phase = "final";
    } else {
      return std::nullopt;
    }
  }
  // Unlike phase, a channel that is present but null is refused.
  if (const canonical::Value* channel = Member(item, "channel"); channel != nullptr) {
    std::string from;
    if (IsString(channel, "commentary")) {
      from = "commentary";
    } else if (IsString(channel, "final")) {
      from = "final";
    } else {
      return std::nullopt;
    }
    // A phase of "commentary" with a channel of "final" contradicts itself, so the item is
    // skipped.
    if (!phase.empty() && phase != from) return std::nullopt;
    phase = from;
  }
  return phase;
}

// Returns empty text when a precondition or a digest step fails. The profile, semantic digest and
// provider home always take part; the workspace does so only on request, so the catalog digest is
// the same for every workspace of one source.
std::string CodexAppServerClient::codexImportSourceDigest(bool with_workspace) const {
  if (cwd.empty() || cwd.front() != '/' || !source_profile.starts_with("codex-acp:") ||
      !RE2::FullMatch(source_profile, Patterns().pinned_profile) ||
      !platform::text::IsLowerHexDigest(semantic_digest) || env.empty())
    return "";
  errors::Result<std::string> home = ProviderHomeAuthorityDigest("codex", EnvironmentMap(env));
  if (!home) return "";
  canonical::Object o{{"revision", "codex-native-import-source-v1"},
                      {"artifact_digest", canonical::Value(semantic_digest)},
                      {"profile", canonical::Value(source_profile)},
                      {"provider_home_digest", canonical::Value(*home)}};
  if (with_workspace) {
    std::string label = "codex-import-workspace-v1";
    label.push_back('\0');
    // Normalizing first gives "/work/b/" and "/work/b" the same digest.
    label += CleanPath(cwd);
    o.Set("workspace_digest", canonical::Value(platform::crypto::SHA256Hex(label)));
  }
  errors::Result<std::string> digest = JSONDigest(canonical::Value(std::move(o)));
  return digest ? *digest : "";
}

std::string CodexAppServerClient::CodexImportSourceDigest() const {
  return codexImportSourceDigest(true);
}
std::string CodexAppServerClient::CodexImportCatalogDigest() const {
  return codexImportSourceDigest(false);
}

// Callers pass each next_cursor back until it is empty, which happens only after the last archived
// page. Live pages come first, and the end of the live listing is turned into a cursor that starts
// the archive.
errors::Result<CodexThreadPage> CodexAppServerClient::ListImportThreadsContext(
    const sync::Context& ctx, int limit, std::string_view cursor) {
  const std::string scope = CodexImportSourceDigest() + ":";
  bool archived = false;
  std::string server_cursor(cursor);
  if (cursor.starts_with(kArchivePrefix)) {
    archived = true;
    errors::Result<std::string> decoded =
        platform::crypto::Base64URLDecode(cursor.substr(kArchivePrefix.size()));
    // The cursor must begin with this client's own scope, so one issued under a different source
    // digest is refused.
    if (!decoded || !decoded->starts_with(scope) ||
        decoded->size() > scope.size() + kMaxArchiveCursor)
      return errors::Fail("acp: Codex archive cursor scope mismatch");
    // A cursor holding only the scope leaves an empty server cursor, which asks for the first
    // archived page.
    server_cursor = decoded->substr(scope.size());
  }
  CodexThreadPage page =
      DZ_TRY(ListThreadsArchiveContext(ctx, limit, server_cursor, true, archived));
  if (archived)
    for (CodexThreadSummary& t : page.threads) t.archived = true;
  if (!archived) {
    // The last live page would otherwise end the listing before any archived thread was shown.
    if (page.next_cursor.empty())
      page.next_cursor = std::string(kArchivePrefix) + platform::crypto::Base64URLEncode(scope);
  } else if (!page.next_cursor.empty()) {
    page.next_cursor =
        std::string(kArchivePrefix) + platform::crypto::Base64URLEncode(scope + page.next_cursor);
  }
  return page;
}

// Malformed turns and too many items fail the whole read, while exhausted text budgets only
// shorten it and set truncated.
errors::Result<CodexImportRead> CodexAppServerClient::ReadImportThreadContext(
    const sync::Context& ctx, std::string_view thread_id, int turn_limit) {
  CodexThreadRead raw = DZ_TRY(ReadRawThreadContext(ctx, thread_id, turn_limit, false, true));
  CodexImportRead out;
  out.thread = std::move(raw.thread);
  out.truncated = raw.truncated;
  std::set<std::string, std::less<>> turn_ids;
  size_t items_seen = 0;
  for (const canonical::Value& turn : raw.turns) {
    if (!turn.IsObject()) return errors::Fail("acp: malformed import turn");
    const canonical::Value* tid = Member(turn, "id");
    // Turn ids must be unique because message ids are derived from them; insert reports a repeat
    // through second.
    if (tid == nullptr || !tid->IsString() || !CodexThreadID(tid->AsString()) ||
        !turn_ids.insert(std::string(tid->AsString())).second)
      return errors::Fail("acp: invalid or repeated import turn");
    const canonical::Value* items = Member(turn, "items");
    if (items == nullptr || !items->IsArray()) return errors::Fail("acp: malformed import items");
    // The count runs across all turns and includes items that are skipped later.
    items_seen += items->AsArray().size();
    if (items_seen > kMaxImportItems) return errors::Fail(kErrNativeObservationCapacity);
    // A fresh budget for each turn keeps one long turn from starving those after it.
    TurnBudget budget;
    const auto add = [&](std::string_view role, const canonical::Value* text, size_t item,
                         size_t block, std::string phase) {
      std::string clean;
      // NULs are removed before anything is measured. Text that is missing, not a string or made
      // only of NULs returns early, costing no budget and not marking the read truncated.
      if (text != nullptr && text->IsString())
        for (char c : text->AsString())
          if (c != '\0') clean.push_back(c);
      if (clean.empty()) return;
      if (budget.messages == 0 || budget.bytes == 0) {
        out.truncated = true;
        return;
      }
      // With 32,576 bytes already used in the turn, 192 remain, so the next message is cut to at
      // most 192 rather than 8,192.
      const size_t allowance = std::min(budget.bytes, kMessageBytes);
      if (clean.size() > allowance) {
        out.truncated = true;
        clean = CutAppText(clean, allowance);
        if (clean.empty()) return;
      }
      CodexImportMessage m;
      m.id = MessageID(out.thread.thread_id, tid->AsString(), item, block);
      m.role = std::string(role);
      m.phase = std::move(phase);
      budget.messages -= 1;
      // The size has to be taken before clean is moved into the message.
      budget.bytes -= clean.size();
      m.text = std::move(clean);
      out.messages.push_back(std::move(m));
    };
    const canonical::ArrayView list = items->AsArray();
    // The index counts skipped items too, so filtering does not shift the ids of later messages.
    for (size_t i = 0; i < list.size(); ++i) {
      const canonical::Value& item = list[i];
      if (!item.IsObject()) continue;
      const canonical::Value* type = Member(item, "type");
      if (IsString(type, "userMessage")) {
        const canonical::Value* role = Member(item, "role");
        const canonical::Value* channel = Member(item, "channel");
        // Role and channel are optional, but if present they must be "user" and "final".
        if ((role != nullptr && !IsString(role, "user")) ||
            (channel != nullptr && !IsString(channel, "final")))
          continue;
        const canonical::Value* content = Member(item, "content");
        if (content == nullptr || !content->IsArray()) continue;
        const canonical::ArrayView blocks = content->AsArray();
        for (size_t b = 0; b < blocks.size(); ++b) {
          // Blocks that are not text are passed over but keep their place in the block number.
          if (!blocks[b].IsObject() || !IsString(Member(blocks[b], "type"), "text")) continue;
          add("user", Member(blocks[b], "text"), i, b, "");
        }
      } else if (IsString(type, "agentMessage")) {
        std::optional<std::string> phase = CodexImportAssistantPhase(item);
        if (!phase) continue;
        // An agent message has a single text, so its block number is always 0.
        add("assistant", Member(item, "text"), i, 0, std::move(*phase));
      }
    }
  }
  return out;
}

}  // namespace darovidiz::acp
