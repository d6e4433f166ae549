/*
 * Tests identity validation and digests, the JSON encoding under them, and route completion.
 * Expected digests come from Python scripts run through platform::oracle, which build and hash the
 * same JSON on their own, so those tests need a working Python. The validation test is a table:
 * each case changes a fresh valid identity and compares the refusals of Validate and ResolveRoute
 * with one exact text. A changed error message or limit in route.cpp therefore has to be changed
 * here too.
 */
#include "acp/route/route.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/artifacts/adapters.h"
#include "acp/connection/connection_testing.h"
#include "acp/route/route_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(const std::string& text) { return canonical::Decode(text).value(); }

// Limits are tested in pairs, the largest accepted value next to the first refused one, such as
// 160 and 161 characters or 16 and 17 methods. Cases with two faults fix which check comes first.
TEST(RouteIdentity, ValidationRefusalsInOrder) {
  using Change = std::function<void(DurableRouteIdentity&)>;
  // The entry's value is at depth 0; a scalar may sit four lists below it.
  const std::string nested4 = R"([[[[1,null,true,"x"]]]])";
  // Five lists put the 1 at depth 5, one past the limit.
  const std::string nested5 = R"([[[[[1]]]]])";
  struct Case {
    const char* name;
    Change change;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](DurableRouteIdentity&) {}, ""},
      {"schema 2", [](DurableRouteIdentity& i) { i.schema_version = 2; },
       "acp: durable route identity must use schema version 3"},
      // The schema is checked before anything else.
      {"schema 4 and a bad host",
       [](DurableRouteIdentity& i) {
         // The empty host alone would give the token message, so the schema message shows that the
         // token loop was not reached.
         i.schema_version = 4;
         i.host = "";
       },
       "acp: durable route identity must use schema version 3"},
      {"empty host", [](DurableRouteIdentity& i) { i.host = ""; },
       "acp: durable route contains an invalid semantic token"},
      {"version with a space", [](DurableRouteIdentity& i) { i.adapter_version = "1 0"; },
       "acp: durable route contains an invalid semantic token"},
      {"161-character revision",
       [](DurableRouteIdentity& i) { i.auth_policy_revision = std::string(161, 'r'); },
       "acp: durable route contains an invalid semantic token"},
      {"160-character revision",
       [](DurableRouteIdentity& i) { i.auth_policy_revision = std::string(160, 'r'); }, ""},
      // Tokens are checked before digests.
      {"bad token and bad digest",
       [](DurableRouteIdentity& i) {
         i.launch_policy_revision = "-x";
         i.mcp_authority_digest = "x";
       },
       "acp: durable route contains an invalid semantic token"},
      {"upper-case digest",
       [](DurableRouteIdentity& i) { i.adapter_artifact_digest = std::string(64, 'A'); },
       "acp: durable route contains an invalid authority digest"},
      {"short authority digest",
       [](DurableRouteIdentity& i) { i.provider_home_authority_digest = std::string(63, 'a'); },
       "acp: durable route contains an invalid authority digest"},
      {"17 methods",
       [](DurableRouteIdentity& i) {
         // The ids m0 to m16 are valid and distinct, so their number is the only fault.
         for (int n = 0; n < 17; ++n) i.auth_policy_allowlist.push_back("m" + std::to_string(n));
       },
       "acp: durable route authentication allowlist is too large"},
      {"16 methods",
       [](DurableRouteIdentity& i) {
         for (int n = 0; n < 16; ++n) i.auth_policy_allowlist.push_back("m" + std::to_string(n));
       },
       ""},
      {"bad method",
       [](DurableRouteIdentity& i) {
         i.auth_policy_allowlist = {"ok", "no way"};
       },
       "acp: durable route authentication method is invalid"},
      {"repeated method",
       [](DurableRouteIdentity& i) {
         // The repeat is not next to its first use, which a comparison of neighbours would miss.
         i.auth_policy_allowlist = {"a", "b", "a"};
       },
       "acp: durable route authentication method repeats"},
      {"33 entries",
       [](DurableRouteIdentity& i) {
         // The keys k0 to k32 are distinct, so that no entry replaces another and 33 remain.
         for (int n = 0; n < 33; ++n) i.immutable_session_config.Set("k" + std::to_string(n), 1);
       },
       "acp: durable route immutable configuration is too large"},
      {"32 entries",
       [](DurableRouteIdentity& i) {
         for (int n = 0; n < 32; ++n) i.immutable_session_config.Set("k" + std::to_string(n), 1);
       },
       ""},
      {"bad key", [](DurableRouteIdentity& i) { i.immutable_session_config.Set("_model", "x"); },
       "acp: durable route immutable configuration key is invalid"},
      {"nested 4 deep",
       [&](DurableRouteIdentity& i) { i.immutable_session_config.Set("v", JSON(nested4)); }, ""},
      {"nested 5 deep",
       [&](DurableRouteIdentity& i) { i.immutable_session_config.Set("v", JSON(nested5)); },
       "acp: durable authority value is too deeply nested"},
      {"five empty lists deep",
       [&](DurableRouteIdentity& i) { i.immutable_session_config.Set("v", JSON("[[[[[]]]]]")); },
       ""},
      {"integer 2000000000",
       [](DurableRouteIdentity& i) { i.immutable_session_config.Set("n", 2'000'000'000); }, ""},
      {"integer -2000000000",
       [](DurableRouteIdentity& i) { i.immutable_session_config.Set("n", -2'000'000'000); }, ""},
      {"integer 2000000001",
       [](DurableRouteIdentity& i) { i.immutable_session_config.Set("n", 2'000'000'001); },
       "acp: durable authority integer is out of range"},
      {"integer -2000000001",
       [](DurableRouteIdentity& i) { i.immutable_session_config.Set("n", -2'000'000'001); },
       "acp: durable authority integer is out of range"},
      {"integer beyond 64 bits",
       [&](DurableRouteIdentity& i) {
         // With 24 digits the number is past the signed 64-bit limit, about 9.2e18. It still
         // decodes as an integer, so the range message is expected and not the one for unsupported
         // types.
         i.immutable_session_config.Set("n", canonical::Decode("123456789012345678901234").value());
       },
       "acp: durable authority integer is out of range"},
      {"float", [](DurableRouteIdentity& i) { i.immutable_session_config.Set("f", 1.5); },
       "acp: durable authority value type is unsupported"},
      {"integral float",
       [&](DurableRouteIdentity& i) { i.immutable_session_config.Set("f", JSON("2.0")); },
       "acp: durable authority value type is unsupported"},
      {"object value",
       [&](DurableRouteIdentity& i) { i.immutable_session_config.Set("o", JSON(R"({"a":1})")); },
       "acp: durable authority value type is unsupported"},
      {"float inside a list",
       [&](DurableRouteIdentity& i) { i.immutable_session_config.Set("l", JSON("[1,[2.5]]")); },
       "acp: durable authority value type is unsupported"},
      {"string not a token",
       [](DurableRouteIdentity& i) { i.immutable_session_config.Set("s", "a b"); },
       "acp: durable authority string is invalid"},
      {"null, boolean and token",
       [](DurableRouteIdentity& i) {
         // Null and false are accepted at once by their type, while the model name has to pass as
         // a token with its hyphen, dot, @, + and colon.
         i.immutable_session_config.Set("z", canonical::Null{});
         i.immutable_session_config.Set("b", false);
         i.immutable_session_config.Set("model", "gpt-5.1@x+y:z");
       },
       ""},
      {"list of 32",
       [](DurableRouteIdentity& i) {
         canonical::Array a(32, canonical::Value(1));
         i.immutable_session_config.Set("l", a);
       },
       ""},
      {"list of 33",
       [](DurableRouteIdentity& i) {
         canonical::Array a(33, canonical::Value(1));
         i.immutable_session_config.Set("l", a);
       },
       "acp: durable authority array is too large"},
  };
  for (const Case& c : cases) {
    DurableRouteIdentity id = TestIdentity("codex");
    c.change(id);
    errors::Status s = id.Validate();
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.name;
    // Digest validates first, so it has a value exactly for the valid cases.
    EXPECT_EQ(id.Digest().has_value(), c.error.empty()) << c.name;
    Route r;
    r.provider = "codex";
    // An argv is set and the provider matches the identity's host, so in each case the identity is
    // the only thing left to refuse. ResolveRoute fills the empty launch provider itself.
    r.launch.argv = {"/bin/agent"};
    r.identity = id;
    auto resolved = ResolveRoute(r);
    EXPECT_EQ(resolved ? "" : resolved.error().Message(), c.error) << c.name;
  }
}

TEST(RouteIdentity, DigestMatchesAnIndependentEncoder) {
  DurableRouteIdentity id = TestIdentity("claude_code", "2.1.7", std::string(64, 'e'));
  // Not in sorted order, so the digests match only if api-key is moved ahead of oauth, as the
  // script does with sorted.
  id.auth_policy_allowlist = {"oauth", "api-key"};
  id.immutable_session_config.Set("model", "claude-opus-4.1@x+y:z");
  // The outer list is at depth 0, its inner list at 1, the next at 2 and -2000000000, the lowest
  // integer allowed, at 3.
  id.immutable_session_config.Set("limits", JSON(R"([12,["a","z",[-2000000000]],true,null])"));
  auto digest = id.Digest();
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();

  // The raw string hands the backslashes to Python untouched, where each doubled one becomes a
  // single backslash in the replacement. The replacements follow json.dumps because it leaves <,
  // >, & and, with ensure_ascii off, U+2028 and U+2029 as they are, while the digest text has them
  // escaped.
  const std::string script = R"(
import hashlib, json, sys
i = json.loads(sys.argv[1])
doc = {
  "schema_version": 3, "host": i["host"],
  "adapter": {"family": i["af"], "version": i["av"], "artifact_digest": i["ad"]},
  "provider_runtime": {"family": i["rf"], "version": i["rv"], "artifact_digest": i["rd"]},
  "authority": {"workspace_digest": i["w"], "os_principal_digest": i["o"],
                "provider_home_digest": i["p"], "mcp_digest": i["m"]},
  "policy": {"launch_revision": i["lr"], "auth_revision": i["ar"],
             "auth_allowlist": sorted(i["allow"])},
  "immutable_session_config": i["imm"],
}
text = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
             ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(a, b)
print(hashlib.sha256(text.encode()).hexdigest())
)";
  // The fields travel under short flat names, so the script builds the nested document itself and
  // a wrong key or level in Digest shows up as a different hash.
  canonical::Object in{{"host", id.host},
                       {"af", id.adapter_family},
                       {"av", id.adapter_version},
                       {"ad", id.adapter_artifact_digest},
                       {"rf", id.provider_runtime_family},
                       {"rv", id.provider_runtime_version},
                       {"rd", id.provider_runtime_artifact_digest},
                       {"w", id.workspace_authority_digest},
                       {"o", id.os_principal_authority_digest},
                       {"p", id.provider_home_authority_digest},
                       {"m", id.mcp_authority_digest},
                       {"lr", id.launch_policy_revision},
                       {"ar", id.auth_policy_revision},
                       {"allow", canonical::Array{"oauth", "api-key"}},
                       {"imm", id.immutable_session_config}};
  auto want =
      platform::oracle::RunPython(script, {canonical::Encode(canonical::Value(in)).value()});
  ASSERT_TRUE(want.has_value());
  // A SHA-256 in hex is 64 characters; the cut drops the newline that print adds.
  EXPECT_EQ(*digest, want->substr(0, 64));

  // The allow-list's order does not matter; every field does.
  DurableRouteIdentity reordered = id;
  reordered.auth_policy_allowlist = {"api-key", "oauth"};
  EXPECT_EQ(reordered.Digest().value(), *digest);
  using Change = std::function<void(DurableRouteIdentity&)>;
  // Each change has to leave the identity valid, or Digest would give no text to compare. Dropping
  // the last method, for example, leaves only oauth.
  const Change changes[] = {
      [](DurableRouteIdentity& i) { i.host = "codex"; },
      [](DurableRouteIdentity& i) { i.adapter_version = "1.0.1"; },
      [](DurableRouteIdentity& i) { i.provider_runtime_artifact_digest = std::string(64, 'f'); },
      [](DurableRouteIdentity& i) { i.mcp_authority_digest = std::string(64, '6'); },
      [](DurableRouteIdentity& i) { i.auth_policy_allowlist.pop_back(); },
      [](DurableRouteIdentity& i) { i.immutable_session_config.Set("model", "claude-x"); },
      [](DurableRouteIdentity& i) { i.launch_policy_revision = "launch-v2"; },
  };
  for (size_t n = 0; n < std::size(changes); ++n) {
    DurableRouteIdentity changed = id;
    changes[n](changed);
    EXPECT_NE(changed.Digest().value(), *digest) << n;
  }
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

// The digest text: sorted keys, no white space, named and \u00xx control escapes, the
// HTML-sensitive characters and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, checked
// against Python's json over the same value.
TEST(JSONDigest, EscapesLikeAnIndependentEncoder) {
  // The lone \xff is not valid UTF-8 and becomes U+FFFD in the expected text. The slash, é and
  // \x7f have no escape and stay as they are. A space follows the last hex escape of each run,
  // since a hex digit there would be read as part of it.
  const std::string tricky = std::string("<a href=\"x\">&amp;</a> \\ \b\f\n\r\t\x01\x1f\x7f ") +
                             "\xe2\x80\xa8 \xe2\x80\xa9 é / \xff end";
  // Given in the order z, a, <key>, which sorting turns into <key>, a, z. The < in a key has to be
  // escaped just as in a value.
  const canonical::Object doc{{"z", tricky},
                              {"a", canonical::Array{1, -2, true, canonical::Null{}}},
                              {"<key>", canonical::Object{}}};
  const std::string text = DigestJSON(canonical::Value(doc)).value();
  // The text goes over as hex because it holds control characters and a byte that is not UTF-8.
  // The script prints the JSON and then its hash, one line each, as newlines inside the text are
  // escaped.
  auto want = platform::oracle::RunPython(R"(
import hashlib, json, sys
tricky = bytes.fromhex(sys.argv[1]).decode("utf-8", errors="replace")
doc = {"z": tricky, "a": [1, -2, True, None], "<key>": {}}
text = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
             ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(a, b)
print(text)
print(hashlib.sha256(text.encode()).hexdigest())
)",
                                          {platform::crypto::HexEncode(tricky)});
  ASSERT_TRUE(want.has_value());
  const std::vector<std::string> lines = platform::oracle::Lines(*want);
  ASSERT_EQ(lines.size(), 2u);
  // Comparing the text as well as the hash shows where an encoding differs, which the hash alone
  // cannot.
  EXPECT_EQ(text, lines[0]);
  EXPECT_EQ(JSONDigest(canonical::Value(doc)).value(), lines[1]);
}

TEST(RouteIdentity, EmptyAllowlistIsNullAndAbsentConfigurationIsEmpty) {
  DurableRouteIdentity id = TestIdentity("opencode");
  // The expected document is spelled out in full, so this also fixes the values TestIdentity gives
  // for opencode. Only the allow-list varies, passed as JSON text. Nothing in the document needs
  // the HTML escapes, so there is no replacement step.
  auto python = [&](const std::string& allowlist) {
    auto out = platform::oracle::RunPython(R"(
import hashlib, json, sys
doc = {"schema_version": 3, "host": "opencode",
       "adapter": {"family": "adapter", "version": "1.0.0", "artifact_digest": "1"*64},
       "provider_runtime": {"family": "runtime", "version": "1.0.0", "artifact_digest": "a"*64},
       "authority": {"workspace_digest": "2"*64, "os_principal_digest": "3"*64,
                     "provider_home_digest": "4"*64, "mcp_digest": "5"*64},
       "policy": {"launch_revision": "launch-v1", "auth_revision": "auth-v1",
                  "auth_allowlist": json.loads(sys.argv[1])},
       "immutable_session_config": {}}
print(hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest())
)",
                                           {allowlist});
    // The fallback can never equal a digest, so a failed script fails the equality check below.
    return out ? out->substr(0, 64) : std::string("python3 failed");
  };
  const std::string digest = id.Digest().value();
  EXPECT_EQ(digest, python("null"));
  // Digesting an empty list as [] instead of null would change the digest of every identity
  // without methods.
  EXPECT_NE(digest, python("[]"));
  // The configuration left empty and set to {} are the same identity.
  DurableRouteIdentity with_empty = id;
  with_empty.immutable_session_config = canonical::Object{};
  EXPECT_EQ(with_empty.Digest().value(), digest);
}

TEST(Route, CompletionFromTheAdapter) {
  class Fixed : public Adapter {
   public:
    LaunchSpec Launch() const override {
      LaunchSpec s;
      s.argv = {"/opt/agent", "acp"};
      s.dir = "/adapter";
      return s;
    }
    std::string Provider() const override { return "goose"; }
  };
  Route r;
  r.adapter = std::make_shared<Fixed>();
  // This directory and the cancel flag are set so that a merge would show: neither may remain once
  // the adapter's spec replaces the launch.
  r.launch.dir = "/mine";
  r.launch.supports_cancel = true;
  // ResolveRoute works on a copy, so r stays incomplete, which the later calls rely on.
  Route done = ResolveRoute(r).value();
  EXPECT_EQ(done.provider, "goose");
  EXPECT_EQ(done.launch.provider, "goose");
  EXPECT_EQ(done.launch.dir, "/adapter");  // replaced whole, not merged
  EXPECT_FALSE(done.launch.supports_cancel);
  // A route with its own argv keeps its launch; only the provider comes from the adapter.
  r.launch.argv = {"/opt/mine"};
  done = ResolveRoute(r).value();
  EXPECT_EQ(done.launch.dir, "/mine");
  EXPECT_EQ(done.provider, "goose");
  // The route's own provider is still empty here, so ValidateRoute takes the path through
  // ResolveRoute.
  EXPECT_TRUE(ValidateRoute(r).has_value());
  // Without the adapter nothing can supply a provider. CheckCompleted looks at the provider before
  // it validates the launch, so this message is the one returned.
  r.adapter.reset();
  r.provider.clear();
  EXPECT_EQ(ValidateRoute(r).error().Message(), "acp: route provider is required");
}

}  // namespace
}  // namespace darovidiz::acp
