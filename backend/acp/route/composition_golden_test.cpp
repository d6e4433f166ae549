// Golden files of prompt composition: each fixture (a route, servers, an offer, a turn request)
// goes through route completion, the identity digest, the session MCP payload, the framework
// _meta of session/new, the Qwen launch and the prompt blocks; the report must equal the golden
// file byte for byte. The digests and the mcpServers arrays of the golden files are computed by
// testdata/composition/golden.py with Python's json and hashlib, never by this code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "acp/artifacts/adapters.h"
#include "acp/route/codex_direct_binding.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

namespace fs = std::filesystem;
using canonical::Object;
using canonical::Value;

const fs::path kDir = fs::path(DAROVIDIZ_SOURCE_DIR) / "backend/acp/route/testdata/composition";

// Readers of the fixture's members; a missing member reads as the type's zero.
const Value* Member(const Value& o, std::string_view key) {
  return o.IsObject() ? o.AsObject().Find(key) : nullptr;
}
std::string Str(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : "";
}
bool Bool(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->IsBool() && v->AsBool();
}
int64_t Int(const Value& o, std::string_view key, int64_t def = 0) {
  const Value* v = Member(o, key);
  return v != nullptr && v->IsInt() ? v->AsInt().Int64().first : def;
}
std::vector<std::string> Strings(const Value& o, std::string_view key) {
  std::vector<std::string> out;
  if (const Value* v = Member(o, key); v != nullptr && v->IsArray()) {
    for (const Value& s : v->AsArray()) out.emplace_back(s.AsString());
  }
  return out;
}
const Value& Obj(const Value& o, std::string_view key) {
  static const Value kNone = canonical::Null{};
  const Value* v = Member(o, key);
  return v != nullptr ? *v : kNone;
}

LaunchSpec LaunchOf(const Value& v) {
  LaunchSpec s;
  s.provider = Str(v, "provider");
  s.profile_id = Str(v, "profile_id");
  s.argv = Strings(v, "argv");
  s.dir = Str(v, "dir");
  if (Member(v, "env") != nullptr) s.env = Strings(v, "env");
  s.omit_empty_mcp_servers = Bool(v, "omit_empty_mcp_servers");
  s.automatic_auth_method_ids = Strings(v, "automatic_auth_method_ids");
  s.executable_sha256 = Str(v, "executable_sha256");
  s.framework_prompt_transport = Str(v, "framework_prompt_transport");
  return s;
}

Value LaunchJSON(const LaunchSpec& s) {
  Object o{{"provider", s.provider},
           {"profile_id", s.profile_id},
           {"argv", canonical::Array(s.argv.begin(), s.argv.end())},
           {"dir", s.dir},
           {"omit_empty_mcp_servers", s.omit_empty_mcp_servers},
           {"executable_sha256", s.executable_sha256},
           {"framework_prompt_transport", s.framework_prompt_transport}};
  if (s.env) o.Set("env", canonical::Array(s.env->begin(), s.env->end()));
  return o;
}

class FixtureAdapter : public Adapter {
 public:
  FixtureAdapter(std::string provider, LaunchSpec launch)
      : provider_(std::move(provider)), launch_(std::move(launch)) {}
  LaunchSpec Launch() const override { return launch_; }
  std::string Provider() const override { return provider_; }

 private:
  std::string provider_;
  LaunchSpec launch_;
};

DurableRouteIdentity IdentityOf(const Value& v) {
  DurableRouteIdentity id;
  id.schema_version = Int(v, "schema_version");
  id.host = Str(v, "host");
  id.adapter_family = Str(v, "adapter_family");
  id.adapter_version = Str(v, "adapter_version");
  id.adapter_artifact_digest = Str(v, "adapter_artifact_digest");
  id.provider_runtime_family = Str(v, "provider_runtime_family");
  id.provider_runtime_version = Str(v, "provider_runtime_version");
  id.provider_runtime_artifact_digest = Str(v, "provider_runtime_artifact_digest");
  id.workspace_authority_digest = Str(v, "workspace_authority_digest");
  id.os_principal_authority_digest = Str(v, "os_principal_authority_digest");
  id.provider_home_authority_digest = Str(v, "provider_home_authority_digest");
  id.mcp_authority_digest = Str(v, "mcp_authority_digest");
  id.launch_policy_revision = Str(v, "launch_policy_revision");
  id.auth_policy_revision = Str(v, "auth_policy_revision");
  id.auth_policy_allowlist = Strings(v, "auth_policy_allowlist");
  if (const Value* c = Member(v, "immutable_session_config"); c != nullptr && c->IsObject()) {
    id.immutable_session_config = canonical::Object(c->AsObject());
  }
  return id;
}

Route RouteOf(const Value& v) {
  Route r;
  r.provider = Str(v, "provider");
  if (Member(v, "launch") != nullptr) r.launch = LaunchOf(Obj(v, "launch"));
  if (const Value* a = Member(v, "adapter")) {
    r.adapter = std::make_shared<FixtureAdapter>(Str(*a, "provider"), LaunchOf(Obj(*a, "launch")));
  }
  if (const Value* i = Member(v, "identity")) r.identity = IdentityOf(*i);
  return r;
}

std::vector<MCPServerStdio> ServersOf(const Value& v) {
  std::vector<MCPServerStdio> out;
  for (const Value& s : v.AsArray()) {
    MCPServerStdio m{
        Str(s, "name"), Str(s, "command"), Strings(s, "args"), {}, Str(s, "authority_digest")};
    if (const Value* e = Member(s, "env"); e != nullptr && e->IsArray()) {
      for (const Value& kv : e->AsArray()) m.env.push_back({Str(kv, "name"), Str(kv, "value")});
    }
    out.push_back(std::move(m));
  }
  return out;
}

FrameworkInstructionOffer OfferOf(const Value& v) {
  FrameworkInstructionOffer o{Int(v, "schema_version"), Str(v, "version"), Str(v, "sha256"),
                              Str(v, "text")};
  if (Bool(v, "sha256_of_text")) o.sha256 = platform::crypto::SHA256Hex(o.text);
  return o;
}

Attachment AttachmentOf(const Value& v) {
  Attachment a{Str(v, "type"), Str(v, "name"), Str(v, "mime_type"), Str(v, "data"), Str(v, "text")};
  if (const Value* hex = Member(v, "data_hex")) {
    a.data = platform::crypto::Base64Encode(platform::crypto::HexDecode(hex->AsString()).value());
  }
  return a;
}

PromptRequest RequestOf(const Value& v, const Route& route,
                        const FrameworkInstructionOffer& offer) {
  PromptRequest r;
  r.prompt = Str(v, "prompt");
  r.route = route;
  r.framework = offer;
  if (Bool(v, "link")) r.vantorel_link = vantorellink::CurrentOffer();
  if (const Value* a = Member(v, "attachments")) {
    for (const Value& x : a->AsArray()) r.attachments.push_back(AttachmentOf(x));
  }
  if (const Value* c = Member(v, "context")) {
    PromptContext ctx;
    ctx.user_text = Str(*c, "user_text");
    if (const Value* items = Member(*c, "intents")) {
      for (const Value& i : items->AsArray()) {
        ctx.computer_use_intents.push_back({Str(i, "service"), Str(i, "app_id"), Str(i, "label")});
      }
    }
    if (const Value* t = Member(*c, "title_token")) {
      ctx.session_title_request = SessionTitleRequest{std::string(t->AsString())};
    }
    if (const Value* refs = Member(*c, "references")) {
      ReadOnlyContext item;
      item.kind = "session_references";
      for (const Value& x : refs->AsArray()) {
        item.references.push_back(
            {Str(x, "session_id"), Str(x, "title"), Str(x, "lane"), Str(x, "context")});
      }
      ctx.read_only.push_back(std::move(item));
    }
    if (const Value* t = Member(*c, "own_thread")) {
      OwnThreadContext thread;
      thread.session_id = Str(*t, "session_id");
      thread.host_id = Str(*t, "host_id");
      thread.segment_ordinal = Int(*t, "segment_ordinal");
      thread.generation = Int(*t, "generation");
      thread.handoff_id = Str(*t, "handoff_id");
      thread.status = Str(*t, "status");
      thread.coverage = Str(*t, "coverage");
      if (const Value* turns = Member(*t, "turns")) {
        for (const Value& x : turns->AsArray()) {
          OwnThreadTurn turn;
          turn.turn_id = Str(x, "turn_id");
          turn.host_id = Str(x, "host_id");
          turn.segment_ordinal = Int(x, "segment_ordinal");
          turn.generation = Int(x, "generation");
          turn.status = Str(x, "status");
          turn.outcome_verified = Bool(x, "outcome_verified");
          turn.content_status = Str(x, "content_status");
          turn.assistant_report = Str(x, "assistant_report");
          if (Member(x, "user_request") != nullptr) turn.user_request = Str(x, "user_request");
          thread.turns.push_back(std::move(turn));
        }
      }
      ReadOnlyContext own;
      own.kind = "own_thread";
      own.thread = std::move(thread);
      ctx.read_only.insert(ctx.read_only.begin(), std::move(own));
    }
    r.context = std::move(ctx);
  }
  return r;
}

std::string JSON(const Value& v) { return DigestJSON(v).value(); }

// The report of one fixture, one "key: value" line per result.
std::string Report(const Value& fx) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += value;
    out += '\n';
  };
  Route route = RouteOf(Obj(fx, "route"));
  errors::Result<Route> resolved = ResolveRoute(route);
  if (!resolved) {
    line("route error", resolved.error().Message());
  } else {
    route = *resolved;
    line("route", JSON(Object{{"provider", route.provider}, {"launch", LaunchJSON(route.launch)}}));
    line("host", HostForRoute(route));
    if (route.identity) line("identity_digest", route.identity->Digest().value());
    line("framework_transport", FrameworkTransport(route));
  }

  std::vector<MCPServerStdio> servers;
  if (const Value* s = Member(fx, "servers")) {
    servers = ServersOf(*s);
    errors::Result<MCPPayload> payload = MCPServerPayloadForRoute(servers, route);
    if (!payload) {
      line("mcp error", payload.error().Message());
    } else if (std::optional<canonical::Array> wire = payload->Wire()) {
      line("mcp_servers", JSON(*wire));
      line("mcp_digest", payload->digest);
    } else {
      line("mcp_servers", "none");
      line("mcp_digest", "");
    }
  }

  FrameworkInstructionOffer offer;
  if (const Value* o = Member(fx, "offer")) offer = OfferOf(*o);
  if (Member(fx, "offer") != nullptr || Member(fx, "servers") != nullptr) {
    errors::Result<SessionFrameworkMeta> meta = FrameworkSessionMeta(offer, route);
    errors::Result<std::optional<canonical::Object>> with_binding =
        meta ? AppendCodexDirectBindingMeta(meta->meta, servers, route)
             : errors::Result<std::optional<canonical::Object>>(std::unexpected(meta.error()));
    if (!with_binding) {
      line("session_new_meta error", with_binding.error().Message());
    } else {
      line("session_new_meta", *with_binding ? JSON(**with_binding) : "none");
    }
    if (route.provider == "qwen") {
      errors::Result<Route> qwen = QwenLaunchWithFramework(offer, route);
      if (!qwen) {
        line("qwen error", qwen.error().Message());
      } else {
        line("qwen_argv",
             JSON(canonical::Array(qwen->launch.argv.begin(), qwen->launch.argv.end())));
      }
    }
  }

  if (const Value* req = Member(fx, "request")) {
    PromptRequest request = RequestOf(*req, route, offer);
    const std::string transport = FrameworkTransport(route);
    FrameworkInstructionReceipt receipt;
    if (const Value* r = Member(fx, "receipt")) {
      receipt = {Int(*r, "schema_version"), Str(*r, "version"), Str(*r, "sha256"),
                 Str(*r, "transport"), Bool(*r, "applied")};
      if (Bool(*r, "of_offer")) receipt = {1, offer.version, offer.sha256, transport, true};
    }
    errors::Status valid = ValidateAttachments(request.attachments);
    if (valid && request.context) {
      valid = ValidateSessionTitleRequest(request.context->session_title_request);
      if (valid) valid = ValidateComputerUseIntents(request.context->computer_use_intents);
      if (valid) valid = ValidateReadOnlyContext(request.context->read_only);
    }
    // The blocks never fail, so they are shown also for inputs the validators refuse.
    line("prompt_inputs", valid ? "ok" : valid.error().Message());
    PromptSession session{"sess-1", receipt, Bool(fx, "supports_image"), route};
    const size_t bound = static_cast<size_t>(Int(fx, "max_frame_bytes", 1 << 20));
    errors::Status fits = ValidatePromptAttachments(session, bound, request);
    line("prompt_frame", fits ? "ok" : fits.error().Message());
    line("prompt_blocks", JSON(PromptBlocks(receipt, request, transport)));
  }
  return out;
}

std::vector<fs::path> Fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDir)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CompositionGolden, ReportsMatchGoldenFiles) {
  const bool update = std::getenv("DAROVIDIZ_UPDATE_GOLDEN") != nullptr;
  const std::vector<fs::path> fixtures = Fixtures();
  ASSERT_FALSE(fixtures.empty());
  for (const fs::path& f : fixtures) {
    SCOPED_TRACE(f.filename().string());
    errors::Result<Value> fx = canonical::Decode(testutil::ReadFile(f));
    ASSERT_TRUE(fx.has_value()) << fx.error().Message();
    const std::string got = Report(*fx);
    fs::path golden = f;
    golden.replace_extension(".golden");
    if (update) {
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, testutil::ReadFile(golden));
  }
}

// The digest and mcpServers lines of the golden files are Python's.
TEST(CompositionGolden, GoldenDigestsAreIndependent) {
  std::optional<std::string> out =
      platform::oracle::RunCommand({"python3", (kDir / "golden.py").string(), "--check"});
  if (!out && !platform::oracle::RunCommand({"python3", "-c", "pass"})) {
    GTEST_SKIP() << "python3 is not available";
  }
  ASSERT_TRUE(out.has_value()) << "golden.py --check failed";
  EXPECT_NE(out->find("checked"), std::string::npos) << *out;
}

}  // namespace
}  // namespace darovidiz::acp
