#include "sessionhost/provider/handle.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::provider {
namespace {

namespace oracle = platform::oracle;

const std::string kRoute = std::string(60, 'a') + "0f9e";
const std::string kSHA = std::string(64, 'c');

// The handle text Python writes for members given in order as a JSON list of [name, value]:
// compact JSON with HTML-safe escaping, URL-safe base64 without padding, behind "acph_".
std::string PythonText(const std::string& members) {
  static const char* kScript = R"(
import base64, json, sys
pairs = json.loads(sys.argv[1])
text = json.dumps(dict(pairs), separators=(",", ":"), ensure_ascii=False)
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
sys.stdout.write("acph_" + base64.urlsafe_b64encode(text.encode()).decode().rstrip("="))
)";
  return oracle::RunPython(kScript, {members}).value_or("python3 failed");
}

std::string JSONOf(const std::string& text) {
  return platform::crypto::Base64URLDecode(text.substr(5)).value_or("not base64");
}

// One golden text per version: our text is Python's, and it reads back field by field.
TEST(Handle, GoldenTextsOfEachVersion) {
  ACPHandle v1{1, "codex", "s<1>&\"\xc3\xa9", kRoute};
  ACPHandle v2{2, "grok_build", "g-1", kRoute};
  v2.grok_requested_mode = "always-approve";
  v2.framework_version = "vantorel-framework-5";
  v2.framework_sha256 = kSHA;
  v2.framework_transport = "grok-rules-v1";
  v2.framework_applied = true;
  ACPHandle v3{3, "claude_code", "c-1", kRoute};
  v3.vantorel_link_receipt_sha256 = std::string(64, 'd');
  struct Case {
    ACPHandle handle;
    std::string members;  // for Python, in the order the text must have them
    std::string json;     // the JSON the text carries
  };
  const Case cases[] = {
      {v1, R"([["v",1],["host","codex"],["route",")" + kRoute + R"("],["session","s<1>&\"é"]])",
       R"({"v":1,"host":"codex","route":")" + kRoute + R"(","session":"s\u003c1\u003e\u0026\"é"})"},
      {v2,
       R"([["gp","always-approve"],["v",2],["host","grok_build"],["route",")" + kRoute +
           R"("],["session","g-1"],["framework_version","vantorel-framework-5"],)"
           R"(["framework_sha256",")" +
           kSHA + R"("],["framework_transport","grok-rules-v1"],["framework_applied",true]])",
       R"({"gp":"always-approve","v":2,"host":"grok_build","route":")" + kRoute +
           R"(","session":"g-1","framework_version":"vantorel-framework-5","framework_sha256":")" +
           kSHA + R"(","framework_transport":"grok-rules-v1","framework_applied":true})"},
      {v3,
       R"([["ml",")" + std::string(64, 'd') + R"("],["v",3],["host","claude_code"],["route",")" +
           kRoute + R"("],["session","c-1"]])",
       R"({"ml":")" + std::string(64, 'd') + R"(","v":3,"host":"claude_code","route":")" + kRoute +
           R"(","session":"c-1"})"},
  };
  for (const Case& c : cases) {
    auto text = EncodeACPHandle(c.handle);
    ASSERT_TRUE(text) << c.json << ": " << text.error().Message();
    EXPECT_EQ(*text, PythonText(c.members));
    EXPECT_EQ(JSONOf(*text), c.json);
    EXPECT_TRUE(Matches(Patterns().provider_handle, *text)) << *text;
    auto back = DecodeACPHandle(*text);
    ASSERT_TRUE(back) << c.json << ": " << back.error().Message();
    EXPECT_EQ(back->schema_version, c.handle.schema_version);
    EXPECT_EQ(back->host_id, c.handle.host_id);
    EXPECT_EQ(back->route_digest, c.handle.route_digest);
    EXPECT_EQ(back->session_id, c.handle.session_id);
    EXPECT_EQ(back->grok_requested_mode, c.handle.grok_requested_mode);
    EXPECT_EQ(back->framework_version, c.handle.framework_version);
    EXPECT_EQ(back->framework_sha256, c.handle.framework_sha256);
    EXPECT_EQ(back->framework_transport, c.handle.framework_transport);
    EXPECT_EQ(back->framework_applied, c.handle.framework_applied);
    EXPECT_EQ(back->vantorel_link_receipt_sha256, c.handle.vantorel_link_receipt_sha256);
  }
}

// Every rule, written and read: a record the encoder refuses is refused with the same message
// when its text is made by hand and decoded.
TEST(Handle, RulesOfTheRecord) {
  const ACPHandle base{1, "codex", "s-1", kRoute};
  // A version-2 record whose session id makes its JSON exactly n bytes long.
  auto sized = [](size_t n) {
    ACPHandle h{2, "codex", "x", kRoute};
    h.framework_version = "vantorel-framework-5";
    h.framework_sha256 = kSHA;
    h.framework_transport = "codex-acp-v1";
    const size_t rest = domain::TaggedJSON(h).value().size() - 1;
    h.session_id = std::string(n - rest, 's');
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(ACPHandle&)> edit;
    const char* message;  // nullptr: valid
    // When reading refuses the text before its record: a text longer than a handle fails the
    // handle pattern.
    const char* read_message = nullptr;
  };
  const std::vector<Case> cases = {
      {"version 1", [](ACPHandle&) {}, nullptr},
      {"JSON of 380 bytes", [&](ACPHandle& h) { h = sized(380); }, nullptr},
      {"JSON of 381 bytes", [&](ACPHandle& h) { h = sized(381); },
       "ACP retained handle exceeds its bound", "invalid ACP retained handle"},
      {"session of 255 bytes", [](ACPHandle& h) { h.session_id = std::string(255, 's'); }, nullptr},
      {"session of 256 bytes", [](ACPHandle& h) { h.session_id = std::string(256, 's'); },
       "invalid ACP retained handle"},
      {"session with NUL", [](ACPHandle& h) { h.session_id = std::string("a\0b", 3); },
       "invalid ACP retained handle"},
      {"empty session", [](ACPHandle& h) { h.session_id = ""; }, "invalid ACP retained handle"},
      {"upper-case route digest",
       [](ACPHandle& h) { h.route_digest = std::string(60, 'a') + "0F9E"; },
       "invalid ACP retained handle"},
      {"host not a host id", [](ACPHandle& h) { h.host_id = "Codex"; },
       "invalid ACP retained handle"},
      {"version 0", [](ACPHandle& h) { h.schema_version = 0; }, "invalid ACP retained handle"},
      {"version 4", [](ACPHandle& h) { h.schema_version = 4; }, "invalid ACP retained handle"},
      {"Grok mode plan",
       [](ACPHandle& h) {
         h.host_id = "grok_build";
         h.grok_requested_mode = "plan";
       },
       "invalid Grok retained permission policy"},
      {"Grok mode always-approve",
       [](ACPHandle& h) {
         h.host_id = "grok_build";
         h.grok_requested_mode = "always-approve";
       },
       nullptr},
      {"auto on codex", [](ACPHandle& h) { h.grok_requested_mode = "auto"; },
       "invalid Grok retained permission policy"},
      {"version 1 with framework applied", [](ACPHandle& h) { h.framework_applied = true; },
       "legacy ACP retained handle contains framework metadata"},
      {"version 1 with a framework version",
       [](ACPHandle& h) { h.framework_version = "vantorel-framework-5"; },
       "legacy ACP retained handle contains framework metadata"},
      {"version 2 applied without transport",
       [](ACPHandle& h) {
         h.schema_version = 2;
         h.framework_version = "vantorel-framework-5";
         h.framework_sha256 = kSHA;
         h.framework_applied = true;
       },
       "ACP retained handle framework metadata is invalid"},
      {"version 2 applied with transport",
       [](ACPHandle& h) {
         h.schema_version = 2;
         h.framework_version = "vantorel-framework-5";
         h.framework_sha256 = kSHA;
         h.framework_transport = "codex-acp-v1";
         h.framework_applied = true;
       },
       nullptr},
      {"version 2 without framework", [](ACPHandle& h) { h.schema_version = 2; },
       "ACP retained handle framework metadata is invalid"},
      {"version 2 with a transport not an identifier",
       [](ACPHandle& h) {
         h.schema_version = 2;
         h.framework_version = "vantorel-framework-5";
         h.framework_sha256 = kSHA;
         h.framework_transport = "a b";
       },
       "ACP retained handle framework metadata is invalid"},
      {"version 2 with a link receipt",
       [](ACPHandle& h) {
         h.schema_version = 2;
         h.framework_version = "vantorel-framework-5";
         h.framework_sha256 = kSHA;
         h.vantorel_link_receipt_sha256 = std::string(64, 'd');
       },
       "ACP retained VantorelLink receipt is invalid"},
      {"version 3 without a receipt", [](ACPHandle& h) { h.schema_version = 3; },
       "ACP retained VantorelLink receipt is invalid"},
      {"version 3 with a 63-character receipt",
       [](ACPHandle& h) {
         h.schema_version = 3;
         h.vantorel_link_receipt_sha256 = std::string(63, 'd');
       },
       "ACP retained VantorelLink receipt is invalid"},
      {"version 3 with a receipt and a framework",
       [](ACPHandle& h) {
         h.schema_version = 3;
         h.vantorel_link_receipt_sha256 = std::string(64, 'd');
         h.framework_transport = "codex-acp-v1";
       },
       "ACP retained VantorelLink receipt is invalid"},
  };
  for (const Case& c : cases) {
    ACPHandle h = base;
    c.edit(h);
    auto text = EncodeACPHandle(h);
    const std::string by_hand =
        "acph_" + platform::crypto::Base64URLEncode(domain::TaggedJSON(h).value());
    auto read = DecodeACPHandle(by_hand);
    if (c.message == nullptr) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
      EXPECT_EQ(*text, by_hand) << c.name;
      ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
      EXPECT_EQ(*read, h) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().Message(), c.message) << c.name;
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().Message(), c.read_message ? c.read_message : c.message) << c.name;
    }
  }
  EXPECT_EQ(EncodeACPHandle(sized(380)).value_or("").size(), 512u);
  EXPECT_EQ(
      JSONOf("acph_" + platform::crypto::Base64URLEncode(domain::TaggedJSON(sized(381)).value()))
          .size(),
      381u);
}

// Texts no encoder writes.
TEST(Handle, RefusedTexts) {
  const std::string good = EncodeACPHandle({1, "codex", "s-1", kRoute}).value();
  auto with = [](const std::string& j) { return "acph_" + platform::crypto::Base64URLEncode(j); };
  const std::string members = R"("v":1,"host":"codex","route":")" + kRoute + R"(","session":"s-1")";
  ASSERT_TRUE(DecodeACPHandle(with("{" + members + "}")));
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // nullptr: the reader's own error
  };
  const Case cases[] = {
      {"no prefix", good.substr(5), "invalid ACP retained handle"},
      {"other prefix", "acpx_" + good.substr(5), "invalid ACP retained handle"},
      {"\"=\" padding", with("{" + members + ",\"x\":\"\"}") + "=", "invalid ACP retained handle"},
      {"standard base64", "acph_" + platform::crypto::Base64Encode("{" + members + "}"),
       "invalid ACP retained handle"},
      {"not base64", "acph_a", nullptr},
      {"not JSON", with("hello"), nullptr},
      {"an unknown member", with("{" + members + R"(,"extra":1})"), nullptr},
      {"the version a text", with(R"({"v":"1",)" + members.substr(6) + "}"), nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecodeACPHandle(c.text);
    ASSERT_FALSE(got) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  // A padded text of a JSON whose length needs no padding is the same refusal.
  EXPECT_FALSE(DecodeACPHandle(good + "=="));
}

// Handles written before the short member names keep reading, each only in its exact text.
TEST(Handle, EarlierTextsStayReadable) {
  auto with = [](const std::string& j) { return "acph_" + platform::crypto::Base64URLEncode(j); };
  const std::string grok =
      R"({"framework_applied":true,"framework_sha256":")" + kSHA +
      R"(","framework_transport":"grok-rules-v1","framework_version":"vantorel-framework-5",)"
      R"("grok_requested_mode":"always-approve","host_id":"grok_build","route_digest":")" +
      kRoute + R"(","schema_version":2,"session_id":"g-1"})";
  auto read = DecodeACPHandle(with(grok));
  ASSERT_TRUE(read) << read.error().Message();
  ACPHandle want{2, "grok_build", "g-1", kRoute};
  want.framework_version = "vantorel-framework-5";
  want.framework_sha256 = kSHA;
  want.framework_transport = "grok-rules-v1";
  want.framework_applied = true;
  want.grok_requested_mode = "always-approve";
  EXPECT_EQ(*read, want);
  // Now written in the short form.
  EXPECT_EQ(JSONOf(EncodeACPHandle(want).value_or("acph_")),
            R"({"gp":"always-approve","v":2,"host":"grok_build","route":")" + kRoute +
                R"(","session":"g-1","framework_version":"vantorel-framework-5",)"
                R"("framework_sha256":")" +
                kSHA + R"(","framework_transport":"grok-rules-v1","framework_applied":true})");
  // A target session's version-2 handle without framework members, and a version 1.
  const std::string target = R"({"host_id":"grok_build","route_digest":")" + kRoute +
                             R"(","schema_version":2,"session_id":"t-1"})";
  EXPECT_EQ(DecodeACPHandle(with(target)).value_or(ACPHandle{}),
            (ACPHandle{2, "grok_build", "t-1", kRoute}));
  const std::string v1 = R"({"host_id":"opencode","route_digest":")" + kRoute +
                         R"(","schema_version":1,"session_id":"s-1"})";
  EXPECT_EQ(DecodeACPHandle(with(v1)).value_or(ACPHandle{}),
            (ACPHandle{1, "opencode", "s-1", kRoute}));
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"spaces", R"({ "host_id":"opencode","route_digest":")" + kRoute +
                     R"(","schema_version":1,"session_id":"s-1"})"},
      {"schema 4", R"({"host_id":"opencode","route_digest":")" + kRoute +
                       R"(","schema_version":4,"session_id":"s-1"})"},
      {"members out of order",
       R"({"route_digest":")" + kRoute +
           R"(","host_id":"opencode","schema_version":1,"session_id":"s-1"})"},
      {"an unknown member", R"({"extra":1,"host_id":"opencode","route_digest":")" + kRoute +
                                R"(","schema_version":1,"session_id":"s-1"})"},
      {"Grok mode on opencode", R"({"grok_requested_mode":"auto","host_id":"opencode",)"
                                R"("route_digest":")" +
                                    kRoute + R"(","schema_version":1,"session_id":"s-1"})"},
  };
  for (const auto& [name, json] : refused) EXPECT_FALSE(DecodeACPHandle(with(json))) << name;
  // An earlier text passes every check a handle of the short form passes.
  const std::vector<std::pair<std::string, std::string>> checked = {
      {R"({"framework_applied":true,"framework_transport":"codex-acp-v1","host_id":"codex",)"
       R"("route_digest":")" +
           kRoute + R"(","schema_version":1,"session_id":"s-1"})",
       "legacy ACP retained handle contains framework metadata"},
      {R"({"framework_sha256":"abc","framework_version":"vantorel-framework-5","host_id":"codex",)"
       R"("route_digest":")" +
           kRoute + R"(","schema_version":2,"session_id":"s-1"})",
       "ACP retained handle framework metadata is invalid"},
      {R"({"host_id":"Codex","route_digest":")" + kRoute +
           R"(","schema_version":1,"session_id":"s-1"})",
       "invalid ACP retained handle"},
      {R"({"host_id":"codex","route_digest":")" + kRoute +
           R"(","schema_version":1,"session_id":")" + std::string(256, 's') + R"("})",
       "invalid ACP retained handle"},
      {R"({"host_id":"codex","route_digest":")" + kRoute +
           R"(","schema_version":3,"session_id":"s-1"})",
       "ACP retained VantorelLink receipt is invalid"},
  };
  for (const auto& [json, want] : checked) {
    auto read = DecodeACPHandle(with(json));
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error().Message(), want) << json;
  }
}

vantorellink::DeliveryReceipt ReceiptFor(const vantorellink::Offer& offer) {
  return {1,
          offer.version,
          offer.sha256,
          offer.invocation_sha256,
          offer.transport,
          std::string(64, 'e'),
          true,
          true};
}

// The handle a turn leaves, per request and result.
TEST(Handle, TheHandleOfATurn) {
  host::ProviderRequest framed;
  framed.host_id = "codex";
  framed.framework = {1, "vantorel-framework-5", kSHA, "the instructions"};
  acp::TurnResult result;
  result.session_id = "s-9";
  result.framework = {1, "vantorel-framework-5", kSHA, "codex-acp-v1", true};
  ACPHandle v2 = NewACPResultHandle(kRoute, framed, result);
  EXPECT_EQ(v2, (ACPHandle{2, "codex", "s-9", kRoute, "vantorel-framework-5", kSHA, "codex-acp-v1",
                           true}));
  EXPECT_TRUE(EncodeACPHandle(v2));

  host::ProviderRequest grok;
  grok.host_id = "grok_build";
  for (const auto& [mode, kept] : std::vector<std::pair<std::string, std::string>>{
           {"auto", "auto"}, {"always-approve", "always-approve"}, {"plan", ""}, {"", ""}}) {
    grok.mode = mode;
    ACPHandle h = NewACPResultHandle(kRoute, grok, result);
    EXPECT_EQ(h.schema_version, 1) << mode;
    EXPECT_EQ(h.grok_requested_mode, kept) << mode;
    EXPECT_TRUE(h.framework_transport.empty()) << mode;
    EXPECT_TRUE(EncodeACPHandle(h)) << mode;
  }
  grok.mode = "auto";
  grok.host_id = "codex";
  EXPECT_EQ(NewACPResultHandle(kRoute, grok, result).grok_requested_mode, "");

  host::ProviderRequest link;
  link.host_id = "claude_code";
  link.vantorel_link = vantorellink::CurrentOffer();
  acp::TurnResult delivered;
  delivered.session_id = "c-1";
  delivered.vantorel_link = ReceiptFor(link.vantorel_link);
  ACPHandle v3 = NewACPResultHandle(kRoute, link, delivered);
  EXPECT_EQ(v3.schema_version, 3);
  EXPECT_EQ(v3.vantorel_link_receipt_sha256, VantorelLinkReceiptDigest(delivered.vantorel_link));
  EXPECT_TRUE(EncodeACPHandle(v3));
  // A receipt that does not prove the offer leaves a record nothing encodes.
  acp::TurnResult undelivered = delivered;
  undelivered.vantorel_link.descriptor_accepted = false;
  auto refused = EncodeACPHandle(NewACPResultHandle(kRoute, link, undelivered));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid ACP retained handle");
}

TEST(Handle, LinkReceiptDigestAgreesWithPython) {
  vantorellink::DeliveryReceipt r = ReceiptFor(vantorellink::CurrentOffer());
  r.invocation_configured = false;
  const std::string want =
      oracle::RunPython(
          R"(
import hashlib, json, sys
keys = ["schema_version", "version", "sha256", "invocation_sha256", "transport", "mcp_digest",
        "descriptor_accepted", "invocation_configured"]
vals = json.loads(sys.argv[1])
text = json.dumps(dict(zip(keys, vals)), separators=(",", ":"), ensure_ascii=False)
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
sys.stdout.write(hashlib.sha256(text.encode()).hexdigest())
)",
          {R"([1,")" + r.version + R"(",")" + r.sha256 + R"(",")" + r.invocation_sha256 + R"(",")" +
           r.transport + R"(",")" + r.mcp_digest + R"(",true,false])"})
          .value_or("python3 failed");
  EXPECT_EQ(VantorelLinkReceiptDigest(r), want);
  EXPECT_EQ(VantorelLinkReceiptDigest(ReceiptFor(vantorellink::CurrentOffer())).size(), 64u);
}

Segment GrokSegment(int64_t ordinal, const std::string& host, const std::string& mode,
                    std::optional<std::string> reason = std::nullopt) {
  Segment s;
  s.ordinal = ordinal;
  s.host_id = host;
  s.reason_code = std::move(reason);
  ACPHandle h{1, host, "native-" + std::to_string(ordinal), std::string(64, 'e')};
  h.grok_requested_mode = mode;
  s.provider_handle = EncodeACPHandle(h).value_or("");
  return s;
}

TEST(GrokRequestedMode, TheSegmentTheSessionRunsOn) {
  struct Case {
    const char* name;
    Session session;
    std::string mode;
  };
  Session active_codex;
  active_codex.active = GrokSegment(3, "codex", "");
  active_codex.history = {GrokSegment(1, "grok_build", "auto"),
                          GrokSegment(2, "grok_build", "auto")};
  Session active_grok;
  active_grok.active = GrokSegment(2, "grok_build", "always-approve");
  Session no_mode;
  no_mode.active = GrokSegment(1, "grok_build", "");
  // Segments 1 and 3 on Grok, 2 on Codex; segment 4 is pending after an MCP reconfiguration.
  Session reconfigured;
  reconfigured.pending = GrokSegment(4, "grok_build", "", "mcp_reconfiguration");
  reconfigured.history = {GrokSegment(1, "grok_build", "auto"), GrokSegment(2, "codex", ""),
                          GrokSegment(3, "grok_build", "always-approve")};
  Session other_reason = reconfigured;
  other_reason.pending->reason_code = "harness_switch";
  Session switching;
  switching.pending = GrokSegment(3, "codex", "");
  switching.history = {GrokSegment(1, "grok_build", "auto"), GrokSegment(2, "grok_build", "")};
  Transition t;
  t.from_ordinal = 1;
  t.from_host_id = "grok_build";
  switching.transition = t;
  Session broken;
  broken.active = GrokSegment(1, "grok_build", "auto");
  broken.active->provider_handle += "x";
  Session foreign;  // a grok_build segment holding another host's handle
  foreign.active = GrokSegment(1, "opencode", "");
  foreign.active->host_id = "grok_build";
  const Case cases[] = {
      {"active codex segment", active_codex, ""},
      {"active grok segment", active_grok, "always-approve"},
      {"a grok handle without a mode", no_mode, "default"},
      {"pending after a reconfiguration", reconfigured, "always-approve"},
      {"pending for another reason", other_reason, ""},
      {"an open transition from grok", switching, "auto"},
      {"an undecodable handle", broken, ""},
      {"another host's handle", foreign, ""},
      {"no segment", Session{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GrokRequestedModeForSession(c.session), c.mode) << c.name;
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
