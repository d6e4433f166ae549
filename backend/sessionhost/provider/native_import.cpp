// The source side of importing a harness's own sessions (codex, claude_code, grok_build,
// opencode): whether import is offered, the fingerprint of the source as seen from the current
// workspace (computed again on every call, so a change since the listing shows as a conflict),
// pages of importable sessions, one session's history, and the retained handle under which an
// imported Codex or Claude Code session continues natively.
#include "acp/route/framework_prompt.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/native_readers.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Boundary between the two units a Codex timestamp may arrive in: PositiveMilliseconds takes
// values below it as seconds and the rest as milliseconds already.
constexpr int64_t kMillisecondsFrom = 100000000000;
// Turn limit handed to ReadImportThread. Only the Codex read takes one; the other three readers
// are called without a limit.
constexpr int kImportTurns = 32;

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
// Treats the literal "unknown" like an empty string, so a placeholder status, provider or source
// reaches the metadata as absent rather than as a value.
std::optional<std::string> Reported(const std::string& s) {
  if (s.empty() || s == "unknown") return std::nullopt;
  return s;
}
// Zero and negative times become absent. For example, 1700000000 lies below the boundary and
// becomes 1700000000000, while 1700000000000 passes unchanged. The product stays under 10^14, so
// it cannot overflow.
std::optional<int64_t> PositiveMilliseconds(int64_t t) {
  if (t <= 0) return std::nullopt;
  return t < kMillisecondsFrom ? t * 1000 : t;
}

// Only the Codex times go through PositiveMilliseconds; the other harnesses' summaries already
// carry optional milliseconds and are copied as they are.
host::NativeImportMetadata CodexImportMetadata(const acp::CodexThreadSummary& t) {
  host::NativeImportMetadata m;
  m.title = t.title;
  m.workspace = t.workspace;
  m.created_at_ms = PositiveMilliseconds(t.created_at);
  m.updated_at_ms = PositiveMilliseconds(t.updated_at);
  // The archived flag wins over the reported status: an archived thread whose status is "active"
  // is still shown as "archived".
  m.status = t.archived ? std::optional<std::string>("archived") : Reported(t.status);
  m.model_provider = Reported(t.model_provider);
  m.source = Reported(t.source);
  return m;
}

host::NativeImportMetadata GrokImportMetadata(const GrokImportSummary& g) {
  host::NativeImportMetadata m;
  m.title = g.title;
  m.workspace = g.workspace;
  m.created_at_ms = g.created_at_ms;
  m.updated_at_ms = g.updated_at_ms;
  m.starred = g.starred;
  m.git_branch = NonEmpty(g.git_branch);
  m.status = NonEmpty(g.status);
  m.repo = NonEmpty(g.repo);
  m.worktree = NonEmpty(g.worktree);
  m.git_root = NonEmpty(g.git_root);
  m.source_workspace = NonEmpty(g.source_workspace);
  return m;
}

host::NativeImportMetadata OpenCodeImportMetadata(const OpenCodeImportSummary& o) {
  host::NativeImportMetadata m;
  m.title = o.title;
  m.created_at_ms = o.created_at_ms;
  m.updated_at_ms = o.updated_at_ms;
  m.workspace = o.workspace;
  return m;
}

host::NativeImportMetadata ClaudeImportMetadata(const ClaudeImportSummary& c) {
  host::NativeImportMetadata m;
  m.title = c.title;
  m.created_at_ms = c.created_at_ms;
  m.updated_at_ms = c.updated_at_ms;
  m.workspace = c.workspace;
  m.git_branch = NonEmpty(c.git_branch);
  return m;
}

// Each id is derived from the source digest together with the reader's own id, so the same message
// keeps its id between reads of an unchanged source and gets a different one once the digest
// changes. Model and usage are copied only for Claude, the one harness whose NativeMessage fills
// them.
std::vector<host::NativeImportMessage> Messages(std::string_view source_digest,
                                                const std::vector<NativeMessage>& read,
                                                bool claude) {
  std::vector<host::NativeImportMessage> out;
  for (const NativeMessage& m : read) {
    host::NativeImportMessage msg;
    msg.id = ImportedMessageID(source_digest, m.id);
    msg.role = m.role;
    msg.content = m.text;
    msg.phase = m.phase;
    msg.created_at_ms = m.created_at_ms;
    if (claude) {
      msg.model = NonEmpty(m.model);
      msg.usage = m.usage;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// The version must match exactly, with no range: another release of the same family gives false,
// and so does an absent bundle.
bool BundleOf(const std::optional<acp::LoadedBundle>& bundle, std::string_view family,
              std::string_view version) {
  return bundle && bundle->manifest.family == family && bundle->manifest.package_version == version;
}

}  // namespace

// The readers and the source digest of one call, made afresh.
struct ACPProvider::ImportSource {
  // At most one of the four readers below is set, and callers choose their branch by which one it
  // is. The Codex and Claude readers are owned by this value; the Grok and OpenCode ones are
  // borrowed from the factory. The route is filled in only for those two.
  std::string digest;
  std::unique_ptr<CodexNativeReader> codex;
  std::unique_ptr<ClaudeNativeReader> claude;
  GrokImportReader* grok = nullptr;
  OpenCodeImportReader* opencode = nullptr;
  std::optional<ACPRouteConfig> route;
};

// A missing bundle and a missing factory both come back as kErrUnsupported; only an error from
// building the reader itself is passed on unchanged.
Result<std::unique_ptr<ClaudeNativeReader>> ACPProvider::ClaudeReader() {
  auto bundle = ReadBundle("claude_code");
  if (!bundle || readers_ == nullptr) return errors::Fail(kErrUnsupported);
  return readers_->NewClaudeReader(*bundle);
}

// Builds the reader for the host and asks it for the digest of the current source. Listing,
// reading and handle creation all start here, so they compare digests computed in the same way. An
// unrecognised host id sets no reader and leaves the digest empty.
Result<ACPProvider::ImportSource> ACPProvider::NativeImportSourceOf(const sync::Context& ctx,
                                                                    std::string_view host_id) {
  ImportSource source;
  if (host_id == "codex") {
    source.codex = DZ_TRY(CodexReader());
    source.digest = source.codex->ImportSourceDigest();
  } else if (host_id == "claude_code") {
    source.claude = DZ_TRY(ClaudeReader());
    source.digest = source.claude->SourceDigest();
  } else if (host_id == "grok_build" || host_id == "opencode") {
    // Kept in the result because the digest, the listing and the session read all take the same
    // route. It is set before either reader pointer, which is why later code may dereference
    // source.route whenever grok or opencode is non-null.
    source.route = DZ_TRY(Route(ctx, host_id, "", "", "", "", true));
    if (readers_ != nullptr) {
      if (host_id == "grok_build") source.grok = readers_->Grok();
      if (host_id == "opencode") source.opencode = readers_->OpenCode();
    }
    if (source.grok != nullptr) source.digest = source.grok->SourceDigest(source.route->route);
    if (source.opencode != nullptr)
      source.digest = source.opencode->ImportDigest(source.route->route);
  }
  // One check for every host: a reader that answers with an empty digest, its sign for "not
  // qualified", or with anything else outside the pattern ends as kErrUnsupported.
  if (!Matches(Patterns().hex_digest, source.digest)) return errors::Fail(kErrUnsupported);
  return source;
}

// Answers from configuration and bundle versions alone, without building a reader or computing a
// digest. A true result therefore does not promise that a listing succeeds; NativeImportSourceOf
// can still refuse. Grok and OpenCode need only be configured, while Codex and Claude Code need
// the factory and one exact bundle release.
bool ACPProvider::SupportsNativeImport(std::string_view host_id) {
  if (host_id == "grok_build" || host_id == "opencode") return Configured(host_id);
  if (readers_ == nullptr) return false;
  if (host_id == "codex") return BundleOf(ReadBundle("codex"), "codex-acp", "1.13.1");
  if (host_id == "claude_code")
    return BundleOf(ReadBundle("claude_code"), "claude-agent-acp", "0.70.0");
  return false;
}

Result<host::NativeImportPage> ACPProvider::ListNativeImportSessions(const sync::Context& ctx,
                                                                     std::string_view host_id,
                                                                     int limit,
                                                                     std::string_view cursor) {
  ImportSource source = DZ_TRY(NativeImportSourceOf(ctx, host_id));
  host::NativeImportPage out;
  // Stamps every row with the digest of this call. Reading a session or making a handle later
  // compares the digest it is given with a fresh one, so rows listed before a change are refused.
  auto add = [&](std::string id, std::string catalog, host::NativeImportMetadata metadata,
                 bool resume, bool context) {
    out.sources.push_back(
        {std::move(id), source.digest, std::move(catalog), std::move(metadata), resume, context});
  };
  if (source.codex) {
    const CodexThreadPage page = DZ_TRY(source.codex->ListImportThreads(ctx, limit, cursor));
    const std::string catalog = source.codex->ImportCatalogDigest();
    for (const acp::CodexThreadSummary& t : page.threads) {
      // A thread in one of these states has a turn under way, so it is not offered for resuming.
      const bool busy = t.status == "active" || t.status == "inProgress";
      // The two flags are resume and context. An idle live thread gives true and false, an
      // archived one false and true, and a busy live one false for both.
      add(t.thread_id, catalog, CodexImportMetadata(t), !t.archived && !busy, t.archived);
    }
    out.next_cursor = page.next_cursor;
  } else if (source.claude) {
    const ClaudeSessionPage page = DZ_TRY(source.claude->ListSessions(ctx, limit, cursor));
    const std::string catalog = source.claude->CatalogDigest();
    // Claude sessions can be resumed natively and are never offered as context.
    for (const ClaudeImportSummary& c : page.sessions)
      add(c.session_id, catalog, ClaudeImportMetadata(c), true, false);
    out.next_cursor = page.next_cursor;
  } else if (source.grok != nullptr) {
    const GrokSessionPage page =
        DZ_TRY(source.grok->ListSessions(ctx, limit, cursor, source.route->route));
    const std::string catalog = source.grok->CatalogDigest(source.route->route);
    // Grok sessions are offered as context only, in line with NativeImportHandle, which makes
    // handles for Codex and Claude Code alone.
    for (const GrokImportSummary& g : page.sessions)
      add(g.session_id, catalog, GrokImportMetadata(g), false, true);
    out.next_cursor = page.next_cursor;
    // Just the Grok and OpenCode pages carry this flag; the Codex and Claude branches leave it as
    // constructed.
    out.catalog_partial = page.catalog_partial;
  } else if (source.opencode != nullptr) {
    const OpenCodeSessionPage page =
        DZ_TRY(source.opencode->ListSessions(ctx, limit, cursor, source.route->route));
    // An OpenCode reader has a single import digest for its sources and its catalogue, so the same
    // value fills both fields.
    for (const OpenCodeImportSummary& o : page.sessions)
      add(o.session_id, source.digest, OpenCodeImportMetadata(o), false, true);
    out.next_cursor = page.next_cursor;
    out.catalog_partial = page.catalog_partial;
  } else {
    return errors::Fail(kErrUnsupported);
  }
  return out;
}

// Reads one session, provided the source still has the digest the caller was shown. The reader's
// answer is checked against the requested id before any of it is copied out.
Result<host::NativeImportHistory> ACPProvider::ReadNativeImportSession(
    const sync::Context& ctx, std::string_view host_id, std::string_view native_id,
    std::string_view source_digest) {
  auto source = NativeImportSourceOf(ctx, host_id);
  // Failing to build the source counts as a conflict too, so a host that has become unsupported
  // since the listing is reported like a changed one.
  if (!source || source->digest != source_digest) return errors::Fail(kErrConflict);
  host::NativeImportHistory out;
  if (source->codex) {
    const CodexImportThread read =
        DZ_TRY(source->codex->ReadImportThread(ctx, native_id, kImportTurns));
    // Codex threads must also lie in the current workspace; the other branches compare the id
    // alone.
    if (read.thread.thread_id != native_id || !read.thread.in_workspace)
      return errors::Fail(kErrConflict);
    out.metadata = CodexImportMetadata(read.thread);
    out.messages = Messages(source->digest, read.messages, false);
    out.history_truncated = read.history_truncated;
  } else if (source->claude) {
    const ClaudeImportSession read = DZ_TRY(source->claude->ReadSession(ctx, native_id));
    if (read.session.session_id != native_id) return errors::Fail(kErrConflict);
    out.metadata = ClaudeImportMetadata(read.session);
    out.messages = Messages(source->digest, read.messages, true);
    out.history_truncated = read.history_truncated;
  } else if (source->grok != nullptr) {
    const GrokImportSession read =
        DZ_TRY(source->grok->ReadSession(ctx, native_id, source->route->route));
    if (read.session.session_id != native_id) return errors::Fail(kErrConflict);
    out.metadata = GrokImportMetadata(read.session);
    out.messages = Messages(source->digest, read.messages, false);
    out.history_truncated = read.history_truncated;
  } else if (source->opencode != nullptr) {
    // Held as a Result instead of going through DZ_TRY, because one particular error has to be
    // translated before the rest are passed on.
    auto read = source->opencode->ReadSession(ctx, native_id, source->route->route);
    // A moved or forked history becomes a 409 fault with its own code, which lets a client tell it
    // from the plain conflict of a changed source.
    if (!read && errors::Is(read.error(), kErrOpenCodeHistoryScope)) {
      return errors::Fail(MakeFault("native_import_history_scope_unsupported", 409,
                                    "Moved or forked OpenCode history cannot be imported."));
    }
    if (!read) return errors::Fail(read.error());
    if (read->session.session_id != native_id) return errors::Fail(kErrConflict);
    out.metadata = OpenCodeImportMetadata(read->session);
    out.messages = Messages(source->digest, read->messages, false);
    out.history_truncated = read->history_truncated;
  } else {
    return errors::Fail(kErrConflict);
  }
  return out;
}

// Makes the handle in stages: the digest must still match, the session must have a route that is
// more than basic ACP, and that route must accept the framework offer. Nothing is encoded until
// all of these hold.
Result<std::string> ACPProvider::NativeImportHandle(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view native_id,
                                                    std::string_view source_digest) {
  auto source = NativeImportSourceOf(ctx, host_id);
  if (!source || source->digest != source_digest) return errors::Fail(kErrConflict);
  auto routed = Route(ctx, host_id, session_id, "", "", "", false);
  // Joins both errors, so callers can match kErrUnsupported while the routing cause is kept.
  if (!routed) return errors::Fail(*errors::Join({kErrUnsupported, routed.error()}));
  if (routed->basic_acp_only) return errors::Fail(kErrUnsupported);
  const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  DZ_TRY(acp::ValidateFrameworkRoute(offer, routed->route));
  if (host_id != "codex" && host_id != "claude_code") return errors::Fail(kErrUnsupported);
  // The identity is dereferenced for its digest just below, so its absence has to end the call
  // here.
  if (!routed->route.identity) return errors::Fail("route has no identity");
  ACPHandle h;
  h.schema_version = 2;
  h.host_id = std::string(host_id);
  h.route_digest = DZ_TRY(routed->route.identity->Digest());
  // The handle carries the harness's own session id; the session_id argument serves only to find
  // the route.
  h.session_id = std::string(native_id);
  // Version and hash come from the same offer that was validated against the route, so the handle
  // records exactly the instructions that were checked.
  h.framework_version = offer.version;
  h.framework_sha256 = offer.sha256;
  return EncodeACPHandle(h);
}

}  // namespace darovidiz::sessionhost::provider
