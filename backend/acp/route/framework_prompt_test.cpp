/*
 * Checks how a framework instruction offer is validated, matched to a receipt, tied to a route and
 * turned into session metadata. Offer builds an offer whose digest fits its text, and ClaudeRoute
 * builds a route that qualifies for the Claude transport; the tests then vary these starting
 * points. Refusals are compared by message, with an empty string standing for success, so both the
 * wording and the order of the checks are pinned. The route table works differently: it compares
 * two ways of reaching a verdict instead of listing the expected message.
 */
#include "acp/route/framework_prompt.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

FrameworkInstructionOffer Offer(std::string text) {
  // A braced list is evaluated from left to right, so the digest is taken while text still holds
  // its content. Moving text in an earlier element would hash a moved-from string.
  return {1, "fw-1", platform::crypto::SHA256Hex(text), std::move(text)};
}

Route ClaudeRoute(std::string adapter_version = "0.70.0") {
  Route r;
  r.provider = "claude";
  r.launch.argv = {"/opt/claude"};
  // The name alone does not qualify a route: RoutesQualify keeps it and changes the adapter
  // version, the identity or the provider, and each time expects no transport.
  r.launch.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1";
  DurableRouteIdentity id;
  id.host = "claude_code";
  id.adapter_family = "claude-agent-acp";
  id.adapter_version = std::move(adapter_version);
  id.provider_runtime_family = "claude-code";
  id.provider_runtime_version = "2.1.7";
  // The six digests share one value, so a pin of 64 '1' equals whichever of them it is compared
  // with and a pin of 64 '2' equals none.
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
          // Changing the case keeps the length and the numeric value, so the row fails on the
          // letter case alone, and with the general message rather than the mismatch one.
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
  // A status is true on success, and error() may be read only when it is false, hence the
  // conditional. The 8192 and 8193 byte rows sit on either side of the size limit.
  for (const Case& c : cases) {
    errors::Status s = ValidateOffer(c.offer);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.name;
  }
  // An applied receipt does not match an invalid offer.
  FrameworkInstructionOffer bad{1, "fw-1", platform::crypto::SHA256Hex("u"), "t"};
  // The receipt agrees with this offer in version, digest and transport and says applied. It is
  // still refused, because the offer's digest belongs to "u" while its text is "t".
  EXPECT_FALSE(ReceiptMatches({1, "fw-1", bad.sha256, "x", true}, bad, "x"));
  FrameworkInstructionOffer good = Offer("t");
  EXPECT_TRUE(ReceiptMatches({1, "fw-1", good.sha256, "x", true}, good, "x"));
  // From here one field at a time departs from the matching receipt above: the transport, then the
  // version, then the applied flag.
  EXPECT_FALSE(ReceiptMatches({1, "fw-1", good.sha256, "y", true}, good, "x"));
  EXPECT_FALSE(ReceiptMatches({1, "fw-2", good.sha256, "x", true}, good, "x"));
  EXPECT_FALSE(ReceiptMatches({1, "fw-1", good.sha256, "x", false}, good, "x"));
}

TEST(FrameworkReceipt, ReadFromTheSessionResult) {
  const FrameworkInstructionOffer offer = Offer("rules");
  const std::string t = "claude-acp-0.70.0-addendum-v1";
  // schema and applied are pasted in as raw JSON tokens, so a row chooses the type as well as the
  // value: 1 gives a number, "1" with its quotes gives a string. transport is pasted between
  // quotes and is always a string.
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
  // Only applied depends on the row. The other fields hold the expected values even when the
  // result names another transport or has no _meta, so they cannot be used to tell whether the
  // agent confirmed the instructions.
  for (const Case& c : cases) {
    FrameworkInstructionReceipt r = ParseFrameworkReceipt(c.result, offer, t);
    EXPECT_EQ(r.applied, c.applied) << c.name;
    EXPECT_EQ(r.schema_version, 1) << c.name;
    EXPECT_EQ(r.version, "fw-1") << c.name;
    EXPECT_EQ(r.transport, t) << c.name;
  }
}

// The route checks of a route that needs no completion are made on the route itself; they must
// give exactly what checking the completed copy gives, refusals included and in the same order.
TEST(RouteChecks, AsOnTheCompletedRoute) {
  const FrameworkInstructionOffer offer = Offer("x");
  // The same value as the identity digests set by ClaudeRoute, which is what makes the pinned grok
  // row its own resolution.
  const std::string pin(64, '1');
  struct Case {
    const char* name;
    // Applied to a route that is already complete, so a row shows the effect of its own change
    // only.
    std::function<void(Route&)> change;
    bool itself;  // ResolveRoute gives it back unchanged when it accepts it
  };
  const Case cases[] = {
      {"complete", [](Route&) {}, true},
      {"no launch provider", [](Route& r) { r.launch.provider.clear(); }, false},
      {"no launch provider, empty MCP lists omitted on the OpenClaw bridge",
       [](Route& r) {
         r.provider = "openclaw";
         r.launch.provider.clear();
         r.launch.omit_empty_mcp_servers = true;
         r.identity->host = "openclaw";
       },
       false},
      {"no provider", [](Route& r) { r.provider.clear(); }, true},
      {"no argv", [](Route& r) { r.launch.argv.clear(); }, true},
      {"a relative executable", [](Route& r) { r.launch.argv = {"claude"}; }, true},
      {"empty MCP lists omitted", [](Route& r) { r.launch.omit_empty_mcp_servers = true; }, true},
      {"a bad executable digest", [](Route& r) { r.launch.executable_sha256 = "abc"; }, true},
      {"an invalid identity", [](Route& r) { r.identity->host = "Claude Code"; }, true},
      {"another provider", [](Route& r) { r.provider = r.launch.provider = "codex"; }, true},
      {"an unknown provider", [](Route& r) { r.provider = r.launch.provider = "nobody"; }, true},
      {"no identity", [](Route& r) { r.identity.reset(); }, true},
      {"an unreviewed adapter", [](Route& r) { r.identity->adapter_version = "0.69.0"; }, true},
      {"grok without a pin",
       [](Route& r) {
         // executable_sha256 stays unset here, and a grok route without it does not resolve to
         // itself. The qwen row below expects the same.
         r.provider = r.launch.provider = "grok";
         r.identity->host = "grok_build";
       },
       false},
      {"grok pinned to its identity",
       [&](Route& r) {
         r.provider = r.launch.provider = "grok";
         r.identity->host = "grok_build";
         r.launch.executable_sha256 = pin;
       },
       true},
      {"grok pinned elsewhere",
       [](Route& r) {
         // A pin is present but differs from the identity digests, so its presence alone does not
         // make the route its own resolution.
         r.provider = r.launch.provider = "grok";
         r.identity->host = "grok_build";
         r.launch.executable_sha256 = std::string(64, '2');
       },
       false},
      {"qwen without a pin",
       [](Route& r) {
         r.provider = r.launch.provider = "qwen";
         r.identity->host = "qwen_code";
       },
       false},
  };
  // Maps success to an empty string, so an acceptance and a refusal can be compared with one
  // EXPECT_EQ.
  auto text = [](const errors::Status& s) { return s ? std::string() : s.error().Message(); };
  for (const Case& c : cases) {
    Route r = ClaudeRoute();
    // ClaudeRoute leaves the launch provider unset. It has to be filled in before the change runs,
    // or the rows that clear it would not differ from "complete".
    r.launch.provider = "claude";
    c.change(r);
    auto resolved = ResolveRoute(r);
    EXPECT_EQ(text(ValidateRoute(r)), resolved ? "" : resolved.error().Message()) << c.name;
    // The expected verdict of the framework check: the resolve error if there is one, otherwise
    // the error of building the metadata on the resolved copy. ValidateFrameworkRoute gets the
    // unresolved route and has to report the same one first.
    std::string framed = resolved ? "" : resolved.error().Message();
    if (resolved) {
      auto meta = FrameworkSessionMeta(offer, *resolved);
      if (!meta) framed = meta.error().Message();
    }
    EXPECT_EQ(text(ValidateFrameworkRoute(offer, r)), framed) << c.name;
    EXPECT_EQ(ResolvesToItself(r), c.itself) << c.name;
    // A refused route has no resolved copy to compare, so for it only the ResolvesToItself answer
    // above is tested.
    if (resolved && c.itself) {
      EXPECT_EQ(resolved->provider, r.provider) << c.name;
      EXPECT_EQ(resolved->launch, r.launch) << c.name;
      // The row that removes the identity has nothing to dereference, so the comparison is skipped
      // there.
      EXPECT_TRUE(!r.identity || resolved->identity->SameAs(*r.identity)) << c.name;
    }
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
  // Stops the test before none is dereferenced. The success value here carries no metadata, which
  // is how "nothing to send" differs from a refusal.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->meta.has_value());
  EXPECT_TRUE(ValidateFrameworkRoute({}, old).has_value());
  EXPECT_FALSE(ValidateFrameworkRoute(Offer("x"), old).has_value());
  Route bare = ClaudeRoute();
  bare.identity.reset();
  EXPECT_EQ(FrameworkTransport(bare), "");
  // A Codex route asking for the Claude transport gets none.
  Route codex = ClaudeRoute();
  // Only the provider changes; the launch settings and the identity still describe Claude.
  codex.provider = "codex";
  EXPECT_EQ(FrameworkTransport(codex), "");
}

TEST(FrameworkTransport, StandardSystemPrompt) {
  Capability cap;
  // The offer is valid, so the refusal comes from the capability, whose append support is off by
  // default.
  EXPECT_EQ(StandardSystemPromptPayload(Offer("x"), cap).error().Message(),
            "acp: negotiated system prompt append transport unavailable");
  cap.supports_system_prompt_append = true;
  // An empty offer is an error here, unlike in FrameworkSessionMeta, where it means there is
  // nothing to deliver.
  EXPECT_EQ(StandardSystemPromptPayload({}, cap).error().Message(),
            "acp: invalid framework instruction offer");
  auto payload = StandardSystemPromptPayload(Offer("x<y"), cap);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(DigestJSON(canonical::Value(*payload)).value(),
            R"({"content":[{"text":"x\u003cy","type":"text"}],"mode":"append"})");
}

}  // namespace
}  // namespace darovidiz::acp
