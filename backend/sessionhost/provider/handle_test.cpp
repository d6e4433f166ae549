#include "sessionhost/provider/handle.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::provider {
namespace {

TEST(Handle, RoundTripAndTheHostsPattern) {
  const ACPHandle h{1, "opencode", "s-1", std::string(64, 'a')};
  auto text = EncodeACPHandle(h);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->starts_with("acph_"));
  EXPECT_TRUE(Matches(Patterns().provider_handle, *text)) << *text;
  auto back = DecodeACPHandle(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, h);
}

TEST(Handle, RefusedTexts) {
  const std::string json = R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                           R"(","schema_version":1,"session_id":"s-1"})";
  const std::string good = "acph_" + platform::crypto::Base64URLEncode(json);
  ASSERT_TRUE(DecodeACPHandle(good)) << good;
  auto with = [](const std::string& j) { return "acph_" + platform::crypto::Base64URLEncode(j); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no prefix", good.substr(5)},
      {"other prefix", "acpx_" + good.substr(5)},
      {"not base64", "acph_***"},
      {"not JSON", with("hello")},
      {"not canonical (spaces)", with(R"({ "host_id":"opencode"})")},
      {"schema 4", with(R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                        R"(","schema_version":4,"session_id":"s-1"})")},
      {"digest not hex",
       with(
           R"({"host_id":"opencode","route_digest":"xyz","schema_version":1,"session_id":"s-1"})")},
      {"unknown member",
       with(R"({"extra":1,"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
            R"(","schema_version":1,"session_id":"s-1"})")},
      {"empty session", with(R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                             R"(","schema_version":1,"session_id":""})")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(DecodeACPHandle(text)) << name;
  // A session id that makes the text longer than a handle may be is refused when encoding.
  EXPECT_FALSE(EncodeACPHandle({1, "opencode", std::string(256, 's'), std::string(64, 'a')}));
}

// A handle with a Grok mode or a framework receipt keeps them; older texts without them stay
// exactly as they were written.
TEST(Handle, OptionalMembersAndTheirRules) {
  ACPHandle grok{2, "grok_build", "g-1", std::string(64, 'b')};
  grok.framework_version = "vantorel-framework-5";
  grok.framework_sha256 = std::string(64, 'c');
  grok.framework_transport = "grok-rules-v1";
  grok.framework_applied = true;
  grok.grok_requested_mode = "always-approve";
  auto text = EncodeACPHandle(grok);
  ASSERT_TRUE(text) << text.error().Message();
  auto json = platform::crypto::Base64URLDecode(text->substr(5));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"framework_applied":true,"framework_sha256":")" + std::string(64, 'c') +
                       R"(","framework_transport":"grok-rules-v1",)"
                       R"("framework_version":"vantorel-framework-5","grok_requested_mode":)"
                       R"("always-approve","host_id":"grok_build","route_digest":")" +
                       std::string(64, 'b') + R"(","schema_version":2,"session_id":"g-1"})");
  EXPECT_EQ(DecodeACPHandle(*text).value_or(ACPHandle{}), grok);
  const ACPHandle plain{1, "opencode", "s-1", std::string(64, 'a')};
  EXPECT_EQ(platform::crypto::Base64URLDecode(EncodeACPHandle(plain).value_or("acph_").substr(5)),
            R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                R"(","schema_version":1,"session_id":"s-1"})");

  struct Case {
    const char* name;
    std::string host, mode;
    bool applied;
    std::string transport;
    const char* message;  // nullptr: encodes
  };
  const Case cases[] = {
      {"auto on grok_build", "grok_build", "auto", false, "", nullptr},
      {"plan on grok_build", "grok_build", "plan", false, "",
       "invalid Grok retained permission policy"},
      {"auto on codex", "codex", "auto", false, "", "invalid Grok retained permission policy"},
      {"applied without a transport", "codex", "", true, "",
       "ACP retained handle framework metadata is invalid"},
      {"applied with a transport", "codex", "", true, "codex-acp-v1", nullptr},
  };
  for (const Case& c : cases) {
    ACPHandle h{2, c.host, "s-2", std::string(64, 'd')};
    h.grok_requested_mode = c.mode;
    h.framework_applied = c.applied;
    h.framework_transport = c.transport;
    auto got = EncodeACPHandle(h);
    if (c.message == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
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
