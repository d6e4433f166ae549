// The Claude history reader (see claude_history.h): proving the launch and the SDK inside the
// verified bundle, the one exchange with the history script, and the checks of its answers.
#include "acp/readers/claude_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include <re2/re2.h>
#include "acp/artifacts/claude_registry.h"
#include "acp/artifacts/json_digest.h"
#include "acp/connection/direct_paths.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "internal/ownedprocess/ownedprocess.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/time/time.h"

namespace darovidiz::acp {

namespace {

namespace fs = platform::fs;
using canonical::Value;
using errors::Error;

constexpr std::string_view kEntryPath =
    "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
constexpr std::string_view kSDKPackageName = "@anthropic-ai/claude-agent-sdk";
constexpr std::string_view kCursorPrefix = "claude-import-v1:";
constexpr size_t kMaxCursor = 300;
constexpr int64_t kMaxOffset = 2147483547;
constexpr size_t kMaxTitle = 1600;
constexpr size_t kMaxBranch = 256;
constexpr size_t kMaxModel = 256;
constexpr size_t kMaxWorkspace = 4096;
constexpr double kLastMillisecond = 253402300799999.0;
constexpr double kMaxCounter = 9007199254740991.0;
constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// The module script Node runs. It reads one request, asks the SDK named by the request and
// prints one answer; any failure ends it unsuccessfully with the reason on standard error.
constexpr std::string_view kScript = R"JS(
import { pathToFileURL } from "node:url";
const limit = 8192;
let input = "";
for await (const chunk of process.stdin) {
  input += chunk;
  if (input.length > limit) throw new Error("request too large");
}
const request = JSON.parse(input);
const sdk = await import(pathToFileURL(request.sdk).href);
const keys = ["sessionId", "summary", "customTitle", "cwd", "gitBranch", "createdAt", "lastModified", "fileSize"];
const project = (r) => {
  if (r === null || r === undefined) return null;
  const out = {};
  for (const k of keys) if (r[k] !== undefined) out[k] = r[k];
  return out;
};
const set = (v) => v !== null && v !== undefined;
const textOf = (m) => {
  const c = m && m.message ? m.message.content : undefined;
  if (typeof c === "string") return c;
  if (Array.isArray(c)) {
    return c.filter((p) => p && p.type === "text" && typeof p.text === "string").map((p) => p.text).join("\n");
  }
  return "";
};
let answer;
if (request.operation === "list") {
  const records = await sdk.listSessions({ limit: request.limit + 1, offset: request.offset, includeWorktrees: false });
  answer = { sessions: (records || []).map(project) };
} else if (request.operation === "read") {
  const before = await sdk.getSessionInfo(request.id, { dir: request.cwd });
  if (!set(before)) throw new Error("no such session");
  const all = (await sdk.getSessionMessages(request.id, { dir: request.cwd, limit: 257, offset: 0, includeSystemMessages: false })) || [];
  const after = await sdk.getSessionInfo(request.id, { dir: request.cwd });
  let truncated = all.length > 256 || (typeof before.fileSize === "number" && before.fileSize > 5242880);
  const messages = [];
  let total = 0;
  for (const m of all.slice(0, 256)) {
    if (!m || (m.type !== "user" && m.type !== "assistant")) continue;
    if (set(m.parent_tool_use_id) || set(m.parent_agent_id) || m.is_meta === true || m.isCompactSummary === true) continue;
    const text = textOf(m);
    if (text === "") continue;
    const size = Buffer.byteLength(text, "utf8");
    if (total + size > 1048576) { truncated = true; break; }
    total += size;
    const p = { id: m.uuid, sessionId: m.session_id, role: m.type, text, timestamp: m.timestamp };
    if (m.type === "assistant") {
      p.model = m.message ? m.message.model : undefined;
      const u = m.message ? m.message.usage : undefined;
      if (set(u)) {
        p.usage = { input_tokens: u.input_tokens, output_tokens: u.output_tokens,
          cache_read_input_tokens: u.cache_read_input_tokens, cache_creation_input_tokens: u.cache_creation_input_tokens };
      }
    }
    messages.push(p);
  }
  answer = { session: project(before), after: project(after), messages, truncated };
} else {
  throw new Error("unknown operation");
}
const text = JSON.stringify(answer);
if (Buffer.byteLength(text, "utf8") > 7340032) throw new Error("answer too large");
process.stdout.write(text);
)JS";

Error Fault(std::string_view text) { return Error("acp: " + std::string(text)); }

bool SessionID(std::string_view id) {
  static const re2::RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._:@-]{0,254}$");
  return re2::RE2::FullMatch(id, pattern);
}
bool Hex64(std::string_view s) {
  static const re2::RE2 pattern("^[0-9a-f]{64}$");
  return re2::RE2::FullMatch(s, pattern);
}
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

const Value* Member(const Value& object, std::string_view key) {
  if (!object.IsObject()) return nullptr;
  return object.AsObject().Find(key);
}
bool Present(const Value* v) { return v != nullptr && !v->IsNull(); }
std::optional<double> Number(const Value& v) {
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsInt()) {
    const auto [n, fits] = v.AsInt().Int64();
    if (fits) return static_cast<double>(n);
  }
  return std::nullopt;
}
std::string_view TextOr(const Value* v) {
  return v != nullptr && v->IsString() ? v->AsString() : std::string_view();
}

// An RFC 3339 date and time with at most nine fractional digits.
bool FractionWithin(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return true;
  size_t n = 0;
  while (dot + 1 + n < s.size() && s[dot + 1 + n] >= '0' && s[dot + 1 + n] <= '9') ++n;
  return n <= 9;
}

errors::Result<std::optional<int64_t>> Timestamp(const Value* v) {
  if (!Present(v)) return std::optional<int64_t>();
  const Error malformed = Fault("malformed Claude history timestamp");
  if (std::optional<double> d = Number(*v)) {
    if (!std::isfinite(*d) || *d < 0 || *d > kLastMillisecond || std::floor(*d) != *d)
      return errors::Fail(malformed);
    return std::optional<int64_t>(static_cast<int64_t>(*d));
  }
  if (!v->IsString() || !FractionWithin(v->AsString())) return errors::Fail(malformed);
  auto t = platform::time::ParseRFC3339(v->AsString());
  if (!t) return errors::Fail(malformed);
  const int64_t ms = t->UnixMillis();
  if (ms < 0) return errors::Fail(malformed);
  return std::optional<int64_t>(ms);
}

errors::Result<std::optional<ClaudeImportUsage>> Usage(const Value* v) {
  if (!Present(v)) return std::optional<ClaudeImportUsage>();
  if (!v->IsObject()) return errors::Fail(Fault("malformed Claude message usage"));
  ClaudeImportUsage u;
  bool any = false;
  for (auto [key, slot] :
       {std::pair{"input_tokens", &u.input_tokens}, std::pair{"output_tokens", &u.output_tokens},
        std::pair{"cache_read_input_tokens", &u.cache_read_input_tokens},
        std::pair{"cache_creation_input_tokens", &u.cache_creation_input_tokens}}) {
    const Value* c = v->AsObject().Find(key);
    if (!Present(c)) continue;
    const std::optional<double> d = Number(*c);
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d || *d < 0 || *d > kMaxCounter)
      return errors::Fail(Fault("malformed Claude token counter"));
    *slot = static_cast<int64_t>(*d);
    any = true;
  }
  if (!any) return std::optional<ClaudeImportUsage>();
  return std::optional<ClaudeImportUsage>(u);
}

// One session projection checked against a workspace.
errors::Result<ClaudeSessionSummary> Summary(const Value& p, std::string_view workspace) {
  if (!p.IsObject()) return errors::Fail(Fault("malformed Claude session metadata"));
  const Value* id = Member(p, "sessionId");
  const Value* cwd = Member(p, "cwd");
  if (id == nullptr || !id->IsString() || !SessionID(id->AsString()) || cwd == nullptr ||
      !cwd->IsString() || !cwd->AsString().starts_with("/") ||
      !SameFilesystemPath(cwd->AsString(), workspace))
    return errors::Fail(Fault("Claude session is outside the selected workspace"));
  ClaudeSessionSummary s;
  s.session_id = std::string(id->AsString());
  const std::string_view custom = TextOr(Member(p, "customTitle"));
  s.title = std::string(!custom.empty() ? custom : TextOr(Member(p, "summary")));
  s.git_branch = std::string(TextOr(Member(p, "gitBranch")));
  if (s.title.size() > kMaxTitle || s.git_branch.size() > kMaxBranch || HasNUL(s.title) ||
      HasNUL(s.git_branch))
    return errors::Fail(Fault("Claude session metadata exceeds limit"));
  s.created_at_ms = DZ_TRY(Timestamp(Member(p, "createdAt")));
  s.updated_at_ms = DZ_TRY(Timestamp(Member(p, "lastModified")));
  s.workspace = std::string(cwd->AsString());
  return s;
}

// A catalogue entry, checked against its own working directory.
errors::Result<ClaudeSessionSummary> CatalogSummary(const Value& p) {
  if (!p.IsObject()) return errors::Fail(Fault("malformed Claude session metadata"));
  const Value* cwd = Member(p, "cwd");
  if (cwd == nullptr || !cwd->IsString() || !cwd->AsString().starts_with("/") ||
      cwd->AsString().size() > kMaxWorkspace || HasNUL(cwd->AsString()))
    return errors::Fail(Fault("invalid Claude source workspace"));
  return Summary(p, cwd->AsString());
}

struct Cursor {
  int64_t offset = 0;
  std::string anchor;
};

errors::Result<Cursor> ParseCursor(std::string_view text, std::string_view source) {
  if (text.empty()) return Cursor{};
  const Error bounds = Fault("Claude import cursor out of bounds");
  if (text.size() > kMaxCursor) return errors::Fail(bounds);
  const std::string prefix = std::string(kCursorPrefix) + std::string(source) + ":";
  errors::Result<std::string> decoded = platform::crypto::Base64URLDecode(text);
  if (!decoded || !decoded->starts_with(prefix))
    return errors::Fail(Fault("Claude import cursor scope mismatch"));
  std::string_view rest = std::string_view(*decoded).substr(prefix.size());
  Cursor c;
  std::string_view offset = rest;
  if (const size_t colon = rest.find(':');
      colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
    offset = rest.substr(0, colon);
    c.anchor = std::string(rest.substr(colon + 1));
    if (!Hex64(c.anchor)) return errors::Fail(Fault("Claude catalog boundary is invalid"));
  }
  if (offset.empty() || offset.size() > 10 || offset.front() == '0' ||
      !std::all_of(offset.begin(), offset.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return errors::Fail(bounds);
  int64_t n = 0;
  std::from_chars(offset.data(), offset.data() + offset.size(), n);
  if (n < 1 || n > kMaxOffset) return errors::Fail(bounds);
  c.offset = n;
  return c;
}

std::string EncodeCursor(std::string_view source, int64_t offset, std::string_view anchor) {
  return platform::crypto::Base64URLEncode(std::string(kCursorPrefix) + std::string(source) + ":" +
                                           std::to_string(offset) + ":" + std::string(anchor));
}

Value OrNull(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(canonical::Null{}); }

std::string Digest(const Value& v) {
  auto d = JSONDigest(v);
  return d ? *d : std::string();
}

std::string LowerBase(std::string_view path) {
  std::string base = fs::Base(path);
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The digest of a direct regular file (no link anywhere on its path) proved on the descriptor
// opened: the file opened without following a link is the one the path names, and the digest is
// of exactly the bytes read from that descriptor, as many as its size.
std::optional<std::string> ProvedFileDigest(const std::string& path) {
  errors::Result<fs::FileInfo> before = RegularDirect(path, false);
  if (!before) return std::nullopt;
  errors::Result<fs::File> file = fs::OpenReadOnly(path, false);
  if (!file) return std::nullopt;
  errors::Result<fs::FileInfo> open = file->Stat();
  if (!open || !open->IsRegular() || !fs::SameFile(*before, *open) || open->size != before->size)
    return std::nullopt;
  platform::crypto::SHA256Stream sum;
  char buf[65536];
  int64_t read_bytes = 0;
  for (;;) {
    const ssize_t n = ::read(file->Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sum.Update(std::string_view(buf, static_cast<size_t>(n)));
    read_bytes += n;
  }
  if (read_bytes != open->size) return std::nullopt;
  const auto digest = sum.Finish();
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Whether the Node at the launch's path is, byte for byte, the one the bundle was verified with:
// its profile id carries the operational digest over Node's digest and version.
bool ProvedNode(const LoadedBundle& bundle, const LaunchSpec& launch) {
  const std::optional<std::string> sha256 = ProvedFileDigest(launch.argv[0]);
  if (!sha256) return false;
  const BundleManifest& m = bundle.manifest;
  errors::Result<std::string> operational =
      JSONDigest(Value(canonical::Object{{"domain", Value("vantorel-acp-operational-v1")},
                                         {"host", Value("claude")},
                                         {"package", Value(m.package_name)},
                                         {"version", Value(m.package_version)},
                                         {"semantic", Value(m.semantic_tree_sha256)},
                                         {"node_sha256", Value(*sha256)},
                                         {"node_version", Value(bundle.node_version)}}));
  return operational && launch.profile_id == m.family +
                                                 ":internal-dev:operational:" + *operational +
                                                 ":semantic:" + m.semantic_tree_sha256;
}

}  // namespace

std::string ClaudeSummaryDigest(const ClaudeSessionSummary& s) {
  return Digest(Value(canonical::Object{
      {"SessionID", Value(s.session_id)},
      {"Title", Value(s.title)},
      {"Workspace", Value(s.workspace)},
      {"GitBranch", Value(s.git_branch)},
      {"CreatedAtMS", OrNull(s.created_at_ms)},
      {"UpdatedAtMS", OrNull(s.updated_at_ms)},
  }));
}

errors::Result<std::unique_ptr<ClaudeReadClient>> NewClaudeReadClientFromBundle(
    const LoadedBundle& bundle, const std::vector<std::string>& daemon_env,
    ClaudeReaderOptions options) {
  // The pinned Claude adapter bundle.
  const BundleManifest& m = bundle.manifest;
  static const re2::RE2 hex("^[0-9a-f]{64}$");
  if (bundle.adapter == nullptr || bundle.adapter->Provider() != "claude" ||
      m.host_id != "claude" || m.family != "claude-agent-acp" ||
      m.package_name != "@agentclientprotocol/claude-agent-acp" ||
      options.adapter_version.empty() || m.package_version != options.adapter_version ||
      bundle.artifact_root.empty() || !re2::RE2::FullMatch(bundle.semantic_digest, hex))
    return errors::Fail(Fault("verified pinned Claude bundle required"));
  // The launch runs Node on the adapter's entry.
  const LaunchSpec launch = bundle.adapter->Launch();
  if (launch.argv.size() != 2 || launch.argv[0].empty() || launch.argv[0].front() != '/' ||
      launch.dir.empty() || launch.dir.front() != '/' || launch.profile_id.empty())
    return errors::Fail(Fault("verified Claude Node launch required"));
  const std::string& node = launch.argv[0];
  if (const std::string base = LowerBase(node); base != "node" && base != "node.exe")
    return errors::Fail(Fault("exact Claude Node runtime required"));
  if (!SameFilesystemPath(launch.argv[1], fs::Join(bundle.artifact_root, kEntryPath)))
    return errors::Fail(Fault("Claude launch differs from verified entry"));
  // Node and the entry, each proved on the descriptor opened; the entry also by its record.
  std::map<std::string, BundleFile> files;
  for (const BundleFile& f : m.files) files.emplace(f.path, f);  // the first record of a path
  const std::string entry = fs::Join(bundle.artifact_root, kEntryPath);
  if (!ProvedNode(bundle, launch) || !ProvedFileDigest(entry) ||
      !CopyClaudeRegistryPinnedFile(nullptr, bundle.artifact_root, files, kEntryPath,
                                    kClaudeEntryLimit))
    return errors::Fail(Fault("Claude reader launch is unavailable or indirect"));
  // The workspace.
  errors::Result<fs::FileInfo> dir = RegularDirect(launch.dir, true);
  if (!dir) return errors::Fail(Fault("Claude import workspace is unavailable or indirect"));
  // The SDK's package file, read once from its proved descriptor.
  const Error unlisted = Fault("Claude SDK file is not in the verified bundle");
  auto listed = files.find(std::string(kClaudeSDKManifestPath));
  if (listed == files.end()) return errors::Fail(unlisted);
  if (listed->second.size > static_cast<int64_t>(kClaudeMaxSDKPackage)) {
    // Listed but too large to read: proved first, then refused as unreadable.
    if (!CopyClaudeRegistryPinnedFile(nullptr, bundle.artifact_root, files, kClaudeSDKManifestPath,
                                      kClaudeSourceLimit))
      return errors::Fail(unlisted);
    return errors::Fail(Fault("Claude SDK metadata unavailable"));
  }
  std::string package;
  if (!CopyClaudeRegistryPinnedFile(&package, bundle.artifact_root, files, kClaudeSDKManifestPath,
                                    static_cast<int64_t>(kClaudeMaxSDKPackage)))
    return errors::Fail(unlisted);
  canonical::LenientOptions lenient;
  errors::Result<Value> decoded = canonical::DecodeLenient(package, lenient);
  const std::string_view version =
      bundle.claude_sdk_controls_proved || launch.claude_sdk306_controls_proved
          ? std::string_view(options.sdk306_version)
          : std::string_view(options.sdk_version);
  if (!decoded || !decoded->IsObject() || TextOr(Member(*decoded, "name")) != kSDKPackageName ||
      TextOr(Member(*decoded, "main")) != "sdk.mjs" || version.empty() ||
      TextOr(Member(*decoded, "version")) != version)
    return errors::Fail(Fault("unsupported Claude SDK history protocol"));
  // The SDK module itself.
  if (!CopyClaudeRegistryPinnedFile(nullptr, bundle.artifact_root, files, kClaudeSDKSourcePath,
                                    kClaudeSourceLimit))
    return errors::Fail(unlisted);
  // The environment.
  std::vector<std::string> env;
  if (launch.env && !launch.env->empty()) {
    env = *launch.env;
  } else {
    env = DZ_TRY(SafeACPEnvironment(daemon_env));
  }
  // The digests.
  canonical::Object home;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Lower(std::string_view(e).substr(0, eq));
    if (name == "home" || name == "appdata" || name == "userprofile" || name == "localappdata" ||
        name == "claude_config_dir")
      home.Set(name, Value(e.substr(eq + 1)));
  }
  canonical::Object fields{{"domain", Value("vantorel.claude.import.v1")},
                           {"profile", Value(launch.profile_id)},
                           {"semantic", Value(bundle.semantic_digest)},
                           {"home", Value(home)}};
  std::unique_ptr<ClaudeReadClient> client(new ClaudeReadClient());
  client->catalog_digest_ = Digest(Value(fields));
  fields.Set("workspace", Value(fs::Clean(launch.dir)));
  client->source_digest_ = Digest(Value(fields));
  // The client.
  client->node_ = node;
  client->sdk_ = fs::Join(bundle.artifact_root, kClaudeSDKSourcePath);
  client->cwd_ = launch.dir;
  client->env_ = std::move(env);
  client->timeout_ = options.timeout;
  return client;
}

errors::Result<Value> ClaudeReadClient::Exchange(const sync::Context& ctx,
                                                 canonical::Object request) const {
  const auto timeout = timeout_.count() > 0 ? timeout_ : kDefaultTimeout;
  auto [op_ctx, cancel] = sync::WithTimeout(ctx, timeout);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_ctx{cancel};
  request.Set("sdk", Value(sdk_));
  request.Set("cwd", Value(cwd_));
  std::string line;
  if (!jsonwriter::AppendValue(line, Value(std::move(request))) || line.size() > kClaudeMaxRequest)
    return errors::Fail(Fault("Claude import request exceeds limit"));
  ownedprocess::StartRequest start;
  start.argv = {node_, "--input-type=module", "--eval", std::string(kScript)};
  start.dir = cwd_;
  start.env = env_;
  start.pipe_stderr = true;
  errors::Result<std::unique_ptr<ownedprocess::Process>> started =
      ownedprocess::Start(op_ctx, std::move(start));
  if (!started) return errors::Fail(Fault("Claude history reader could not start"));
  std::shared_ptr<ownedprocess::Process> process = std::move(*started);
  // The streams' reads end with the operation, whatever happens to the process.
  sync::WithCancelResult streams = sync::WithCancel(sync::Background());
  const Error exceeded = Fault("Claude history output exceeded limit");
  struct Stream {
    std::string bytes;
    bool over = false;
  };
  Stream out, err;
  auto reader = [&](platform::process::Stream* s, Stream& into, size_t limit, bool keep) {
    if (s == nullptr) return;
    char chunk[65536];
    size_t total = 0;
    for (;;) {
      errors::Result<size_t> got = s->Read(streams.ctx, chunk, sizeof chunk);
      if (!got || *got == 0) return;
      total += *got;
      if (total > limit) {
        into.over = true;
        static_cast<void>(process->KillTree());
        return;
      }
      if (keep) into.bytes.append(chunk, *got);  // error output is only counted
    }
  };
  std::thread out_reader(reader, &process->Stdout(), std::ref(out), kClaudeMaxOutput, true);
  std::thread err_reader(reader, process->Stderr(), std::ref(err), kClaudeMaxStderr, false);
  // The watcher: the end of the operation's context kills the group.
  auto watcher = op_ctx.OnDone([process] { static_cast<void>(process->KillTree()); });
  auto finish = [&] {
    static_cast<void>(process->KillTree());
    streams.cancel();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    static_cast<void>(process->Wait(sync::Background()));
  };
  errors::Status written = process->Stdin().WriteAll(op_ctx, line);
  process->Stdin().Close();
  if (!written) {
    finish();
    if (errors::Status e = op_ctx.Err(); !e) return errors::Fail(e.error());
    if (out.over || err.over) return errors::Fail(exceeded);
    return errors::Fail(Fault("Claude history request could not be written"));
  }
  out_reader.join();
  err_reader.join();
  errors::Status exited = process->Wait(op_ctx);
  finish();
  if (errors::Status e = op_ctx.Err(); !e) return errors::Fail(e.error());
  if (out.over || err.over) return errors::Fail(exceeded);
  if (!exited) return errors::Fail(Fault("Claude history read failed"));
  canonical::LenientOptions lenient;
  errors::Result<Value> answer = canonical::DecodeLenient(out.bytes, lenient);
  if (!answer || !answer->IsObject())
    return errors::Fail(Fault("malformed Claude history response"));
  return std::move(*answer);
}

errors::Result<ClaudeCatalogPage> ClaudeReadClient::ListSessionsContext(
    const sync::Context& ctx, int limit, std::string_view cursor) const {
  if (limit < 1 || limit > 100) return errors::Fail(Fault("Claude import limit out of bounds"));
  const Cursor at = DZ_TRY(ParseCursor(cursor, source_digest_));
  const bool anchored = !at.anchor.empty();
  const int64_t ask = anchored ? limit + 1 : limit;
  const Value answer = DZ_TRY(
      Exchange(ctx, canonical::Object{{"operation", Value("list")},
                                      {"limit", Value(ask)},
                                      {"offset", Value(anchored ? at.offset - 1 : at.offset)}}));
  const Value* sessions = Member(answer, "sessions");
  if (sessions == nullptr || !sessions->IsArray() ||
      sessions->AsArray().size() > static_cast<size_t>(ask) + 1)
    return errors::Fail(Fault("malformed bounded Claude session list"));
  const canonical::ArrayView list = sessions->AsArray();
  size_t first = 0;
  if (anchored) {
    const Error changed = Fault("Claude catalog changed during pagination");
    if (list.empty()) return errors::Fail(changed);
    errors::Result<ClaudeSessionSummary> anchor = CatalogSummary(list[0]);
    if (!anchor || ClaudeSummaryDigest(*anchor) != at.anchor) return errors::Fail(changed);
    first = 1;
  }
  ClaudeCatalogPage page;
  std::set<std::string, std::less<>> seen;
  for (size_t i = first; i < list.size(); ++i) {
    ClaudeSessionSummary s = DZ_TRY(CatalogSummary(list[i]));
    if (!seen.insert(s.session_id).second)
      return errors::Fail(Fault("duplicate Claude session identity"));
    if (page.sessions.size() < static_cast<size_t>(limit)) page.sessions.push_back(std::move(s));
  }
  if (list.size() - first > static_cast<size_t>(limit))
    page.next_cursor =
        EncodeCursor(source_digest_, at.offset + limit, ClaudeSummaryDigest(page.sessions.back()));
  return page;
}

errors::Result<ClaudeSessionRead> ClaudeReadClient::ReadSessionContext(const sync::Context& ctx,
                                                                       std::string_view id) const {
  if (!SessionID(id)) return errors::Fail(Fault("invalid Claude session identity"));
  const Value answer =
      DZ_TRY(Exchange(ctx, canonical::Object{{"operation", Value("read")}, {"id", Value(id)}}));
  static const Value null_value{canonical::Null{}};
  const Value* before_v = Member(answer, "session");
  const Value* after_v = Member(answer, "after");
  const ClaudeSessionSummary before =
      DZ_TRY(Summary(before_v != nullptr ? *before_v : null_value, cwd_));
  ClaudeSessionSummary after = DZ_TRY(Summary(after_v != nullptr ? *after_v : null_value, cwd_));
  if (before.session_id != id || after.session_id != id)
    return errors::Fail(Fault("Claude returned a different session"));
  if (before.updated_at_ms != after.updated_at_ms)
    return errors::Fail(Fault("Claude session changed during import"));
  const Value* messages = Member(answer, "messages");
  const Value* truncated = Member(answer, "truncated");
  if (messages == nullptr || !messages->IsArray() ||
      messages->AsArray().size() > kClaudeMaxMessages || truncated == nullptr ||
      !truncated->IsBool())
    return errors::Fail(Fault("malformed bounded Claude history"));
  ClaudeSessionRead read;
  read.session = std::move(after);
  read.truncated = truncated->AsBool();
  std::set<std::string, std::less<>> seen;
  size_t total = 0;
  const Error malformed = Fault("malformed Claude public message");
  for (const Value& m : messages->AsArray()) {
    const Value* mid = Member(m, "id");
    const Value* sid = Member(m, "sessionId");
    const Value* role = Member(m, "role");
    const Value* text = Member(m, "text");
    if (!m.IsObject() || mid == nullptr || !mid->IsString() || !SessionID(mid->AsString()) ||
        seen.contains(mid->AsString()) || sid == nullptr || !sid->IsString() ||
        sid->AsString() != id || role == nullptr || !role->IsString() ||
        (role->AsString() != "user" && role->AsString() != "assistant") || text == nullptr ||
        !text->IsString() || HasNUL(text->AsString()))
      return errors::Fail(malformed);
    seen.emplace(mid->AsString());
    total += text->AsString().size();
    if (total > kClaudeMaxHistoryText)
      return errors::Fail(Fault("Claude public history exceeds limit"));
    ClaudeImportMessage out;
    out.id = std::string(mid->AsString());
    out.role = std::string(role->AsString());
    out.text = std::string(text->AsString());
    out.created_at_ms = DZ_TRY(Timestamp(Member(m, "timestamp")));
    const bool user = out.role == "user";
    out.model = std::string(TextOr(Member(m, "model")));
    if (out.model.size() > kMaxModel || HasNUL(out.model) || (user && !out.model.empty()))
      return errors::Fail(Fault("malformed Claude message model"));
    // A counter that is not a count keeps its own text; any other failure is the usage's.
    out.usage = DZ_TRY(Usage(Member(m, "usage")));
    if (user && out.usage) return errors::Fail(Fault("malformed Claude message usage"));
    read.messages.push_back(std::move(out));
  }
  return read;
}

}  // namespace darovidiz::acp
