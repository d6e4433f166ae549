#include "acp/route/framework_prompt.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

FrameworkInstructionOffer Offer(std::string text) {
  return {1, "fw-1", platform::crypto::SHA256Hex(text), std::move(text)};
}

Route ClaudeRoute(std::string adapter_version = "0.70.0") {
  Route r;
  r.provider = "claude";
  r.launch.argv = {"/opt/claude"};
  r.launch.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1";
  DurableRouteIdentity id;
  id.host = "claude_code";
  id.adapter_family = "claude-agent-acp";
  id.adapter_version = std::move(adapter_version);
  id.provider_runtime_family = "claude-code";
  id.provider_runtime_version = "2.1.7";
  id.adapter_artifact_digest = id.provider_runtime_artifact_digest = id.workspace_authority_digest =
      id.os_principal_authority_digest = id.provider_home_authority_digest =
          id.mcp_authority_digest = std::string(64, '1');
  id.launch_policy_revision = "launch-v1";
  id.auth_policy_revision = "auth-v1";
  r.identity = id;
  return r;
}

TEST(FrameworkOffer, Validation) {
  struct Case {
    const char* name;
    FrameworkInstructionOffer offer;
    std::string error;
  } cases[] = {
      {"8192 bytes", Offer(std::string(8192, 't')), ""},
      {"8193 bytes", Offer(std::string(8193, 't')), "acp: invalid framework instruction offer"},
      {"empty text", Offer(""), "acp: invalid framework instruction offer"},
      {"schema 2",
       {2, "fw-1", platform::crypto::SHA256Hex("t"), "t"},
       "acp: invalid framework instruction offer"},
      {"bad version",
       {1, "fw 1", platform::crypto::SHA256Hex("t"), "t"},
       "acp: invalid framework instruction offer"},
      {"upper-case digest",
       {1, "fw-1",
        [] {
          std::string d = platform::crypto::SHA256Hex("t");
          for (char& c : d) c = static_cast<char>(std::toupper(c));
          return d;
        }(),
        "t"},
       "acp: invalid framework instruction offer"},
      {"digest of another text",
       {1, "fw-1", platform::crypto::SHA256Hex("u"), "t"},
       "acp: framework instruction digest mismatch"},
  };
  for (const Case& c : cases) {
    errors::Status s = ValidateOffer(c.offer);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.name;
  }
  // An applied receipt does not match an invalid offer.
  FrameworkInstructionOffer bad{1, "fw-1", platform::crypto::SHA256Hex("u"), "t"};
  EXPECT_FALSE(ReceiptMatches({1, "fw-1", bad.sha256, "x", true}, bad, "x"));
  FrameworkInstructionOffer good = Offer("t");
  EXPECT_TRUE(ReceiptMatches({1, "fw-1", good.sha256, "x", true}, good, "x"));
  EXPECT_FALSE(ReceiptMatches({1, "fw-1", good.sha256, "y", true}, good, "x"));
  EXPECT_FALSE(ReceiptMatches({1, "fw-2", good.sha256, "x", true}, good, "x"));
  EXPECT_FALSE(ReceiptMatches({1, "fw-1", good.sha256, "x", false}, good, "x"));
}

TEST(FrameworkReceipt, ReadFromTheSessionResult) {
  const FrameworkInstructionOffer offer = Offer("rules");
  const std::string t = "claude-acp-0.70.0-addendum-v1";
  auto result = [&](std::string schema, std::string applied, std::string transport) {
    return canonical::Decode(R"({"sessionId":"s","_meta":{"vantorelFrameworkInstructions":{)"
                             R"("schemaVersion":)" +
                             schema + R"(,"version":"fw-1","sha256":")" + offer.sha256 +
                             R"(","transport":")" + transport + R"(","applied":)" + applied + "}}}")
        .value();
  };
  struct Case {
    const char* name;
    canonical::Value result;
    bool applied;
  } cases[] = {
      {"echo", result("1", "true", t), true},
      {"schema 1.0", result("1.0", "true", t), true},
      {"schema as text", result(R"("1")", "true", t), false},
      {"not applied", result("1", "false", t), false},
      {"applied as text", result("1", R"("true")", t), false},
      {"another transport", result("1", "true", "codex-acp-1.13.1-addendum-v1"), false},
      {"no _meta", canonical::Decode(R"({"sessionId":"s"})").value(), false},
  };
  for (const Case& c : cases) {
    FrameworkInstructionReceipt r = ParseFrameworkReceipt(c.result, offer, t);
    EXPECT_EQ(r.applied, c.applied) << c.name;
    EXPECT_EQ(r.schema_version, 1) << c.name;
    EXPECT_EQ(r.version, "fw-1") << c.name;
    EXPECT_EQ(r.transport, t) << c.name;
  }
}

TEST(FrameworkTransport, RoutesQualify) {
  EXPECT_EQ(FrameworkTransport(ClaudeRoute()), "claude-acp-0.70.0-addendum-v1");
  Route old = ClaudeRoute("0.69.0");
  EXPECT_EQ(FrameworkTransport(old), "");
  EXPECT_EQ(FrameworkSessionMeta(Offer("x"), old).error().Message(),
            "acp: native framework instructions are unsupported by this route; reconnect with a "
            "supported runtime");
  // Nothing to deliver is not an error on any route.
  auto none = FrameworkSessionMeta({}, old);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->meta.has_value());
  EXPECT_TRUE(ValidateFrameworkRoute({}, old).has_value());
  EXPECT_FALSE(ValidateFrameworkRoute(Offer("x"), old).has_value());
  Route bare = ClaudeRoute();
  bare.identity.reset();
  EXPECT_EQ(FrameworkTransport(bare), "");
  // A Codex route asking for the Claude transport gets none.
  Route codex = ClaudeRoute();
  codex.provider = "codex";
  EXPECT_EQ(FrameworkTransport(codex), "");
}

TEST(FrameworkTransport, StandardSystemPrompt) {
  Capability cap;
  EXPECT_EQ(StandardSystemPromptPayload(Offer("x"), cap).error().Message(),
            "acp: negotiated system prompt append transport unavailable");
  cap.supports_system_prompt_append = true;
  EXPECT_EQ(StandardSystemPromptPayload({}, cap).error().Message(),
            "acp: invalid framework instruction offer");
  auto payload = StandardSystemPromptPayload(Offer("x<y"), cap);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(DigestJSON(canonical::Value(*payload)).value(),
            R"({"content":[{"text":"x\u003cy","type":"text"}],"mode":"append"})");
}

}  // namespace
}  // namespace darovidiz::acp
