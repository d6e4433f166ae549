/*
 * Reads Codex threads through a CodexReadClient and turns their raw turns into spawn proofs or
 * parsed records. A child is reached in two steps: ReadChildRegistry reads the parent for its
 * proofs, then ReadRegisteredChild looks a task id up in that registry and reads the thread found.
 * Both go through ReadThreadContext, which checks the bounds before the request and the thread id
 * after it. MatchesRetainedCodexRoute stands apart and compares a reader's settings with a route
 * and its launch.
 */
#include "acp/supervisor/codex_thread_reader.h"

#include <algorithm>
#include <filesystem>

#include "acp/config/patterns.h"
#include "acp/route/bundle_route.h"

namespace darovidiz::acp {
namespace {

// The environment as one text: each entry name "=" value, the two entries a bundle's route adds
// to turn the provider's memory off left out (the reader runs the bundle's own launch), sorted
// bytewise and joined with NUL.
std::string NormalisedEnv(const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    // A bare name counts as an empty value, so "A" and "A=" compare equal.
    std::string entry = eq == std::string::npos ? e + "=" : e;
    if (entry == kCodexMCPFilteringEntry || entry == kCodexMemoryOffEntry) continue;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The separator keeps entry boundaries visible: "A=1", "B=2" must not read the same as the
    // single entry "A=1B=2".
    if (i > 0) out.push_back('\0');
    out += entries[i];
  }
  return out;
}

// Works on the text of the path, so symbolic links are not resolved: "/w/a/../b/" becomes "/w/b",
// while "/" keeps its slash. An empty result means the path could not be made absolute.
std::string CleanAbsolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return "";
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

errors::Result<CodexThreadDetail> ReadThreadContext(CodexReadClient& reader,
                                                    const sync::Context& ctx,
                                                    std::string_view thread_id, int max_turns,
                                                    bool public_child_turns, bool lineage) {
  if (!CodexThreadID(thread_id) || max_turns < 1 || max_turns > kMaxThreadReadTurns) {
    return errors::Fail(kErrInvalidThreadReadBounds);
  }
  errors::Result<CodexThreadRead> read = reader.ReadRawThread(ctx, thread_id, max_turns, lineage);
  if (!read) return errors::Fail(read.error());
  // An answer about another thread is refused before any of its turns are parsed.
  if (read->thread.thread_id != thread_id) return errors::Fail(kErrThreadReadMismatch);
  CodexThreadDetail detail;
  detail.thread = std::move(read->thread);
  std::vector<canonical::Value>& turns = read->turns;
  detail.turns_truncated = read->truncated;
  // The lineage parser sees every fetched turn: a child spawned early in a long parent thread
  // stays its child.
  const size_t keep = static_cast<size_t>(max_turns);
  // Keeps the last turns in the order delivered: with five turns and a maximum of three, the first
  // two go and the result is marked truncated.
  if (!lineage && turns.size() > keep) {
    detail.turns_truncated = true;
    turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(keep));
  }
  if (lineage) {
    // In this mode only the children are filled and the records stay empty; the other branch does
    // the reverse.
    errors::Result<std::vector<CodexSpawnProof>> proofs =
        ParseCodexChildLineage(std::string(thread_id), turns);
    if (!proofs) return errors::Fail(proofs.error());
    detail.children = std::move(*proofs);
  } else {
    for (const canonical::Value& turn : turns) {
      errors::Result<CodexTurnRecord> record =
          public_child_turns ? ParsePublicChildTurn(turn) : ParseCodexTurn(turn);
      // One turn that does not parse fails the whole read, so a caller never gets a partial list
      // of records.
      if (!record) return errors::Fail(record.error());
      detail.records.push_back(std::move(*record));
    }
  }
  // Moved last, because both parsers above still read the turns through the reference.
  detail.turns = std::move(turns);
  return detail;
}

errors::Result<CodexPublicChildRegistry> ReadChildRegistry(CodexReadClient& reader,
                                                           const sync::Context& ctx,
                                                           std::string_view parent,
                                                           std::string_view profile) {
  errors::Result<CodexThreadDetail> detail =
      ReadThreadContext(reader, ctx, parent, kMaxThreadReadTurns, false, true);
  if (!detail) return errors::Fail(detail.error());
  // A parent outside the workspace gets the same error as an unknown child, and no registry is
  // built from its proofs.
  if (detail->thread.thread_id != parent || !detail->thread.in_workspace) {
    return errors::Fail(kErrPublicChildUnavailable);
  }
  return CodexPublicChildRegistry::FromProofs(profile, parent, detail->children);
}

errors::Result<CodexThreadDetail> ReadRegisteredChild(CodexReadClient& reader,
                                                      const sync::Context& ctx,
                                                      const CodexPublicChildRegistry* registry,
                                                      std::string_view task_id) {
  if (registry == nullptr) return errors::Fail(kErrPublicChildUnavailable);
  errors::Result<CodexObservedChild> child = registry->Child(task_id);
  if (!child) return errors::Fail(child.error());
  errors::Result<CodexThreadDetail> detail =
      ReadThreadContext(reader, ctx, child->thread, kMaxThreadReadTurns, true, false);
  if (!detail) return errors::Fail(detail.error());
  // The title comes from the registry's observation of the child, replacing the one the read
  // returned.
  detail->thread.title = child->observation.name;
  return detail;
}

bool SameAppPath(std::string_view value, std::string_view dir) {
  // A relative value would otherwise be resolved against the process's working directory and could
  // match by accident.
  if (!value.starts_with('/')) return false;
  const std::string a = CleanAbsolute(value), b = CleanAbsolute(dir);
  // Two paths that both failed to resolve are both empty and must not count as equal.
  return !a.empty() && a == b;
}

bool MatchesRetainedCodexRoute(const CodexReadClient& reader, const Route& route,
                               const LaunchSpec& launch) {
  // Both route digests must equal the reader's, so a route whose adapter and provider digests
  // differ never matches.
  if (!route.identity || reader.semantic_digest.empty() ||
      reader.semantic_digest != route.identity->adapter_artifact_digest ||
      reader.semantic_digest != route.identity->provider_runtime_artifact_digest) {
    return false;
  }
  const RE2& profile = Patterns().pinned_profile;
  if (!SameAppPath(reader.cwd, launch.dir) || !RE2::FullMatch(reader.source_profile, profile)) {
    return false;
  }
  // An absent or empty environment on either side is a mismatch, even when both are empty.
  if (reader.env.empty() || !launch.env || launch.env->empty()) return false;
  if (!RE2::FullMatch(launch.profile_id, profile)) return false;
  // The launch profile may carry a suffix from this marker on: "p:vantorel-mcp:x" is compared as
  // "p". Without the marker, find returns npos and substr keeps the whole id.
  const size_t mcp = launch.profile_id.find(":vantorel-mcp:");
  if (launch.profile_id.substr(0, mcp) != reader.source_profile) return false;
  return NormalisedEnv(reader.env) == NormalisedEnv(*launch.env);
}

}  // namespace darovidiz::acp
