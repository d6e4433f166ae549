/*
 * Exercises the metadata form, the catalog checks, the operation error checks and the in-place
 * rewrite. Small builders make a valid request and catalog, and tables of cases then change one
 * thing at a time and compare the exact refusal message. Since the checks stop at the first
 * failure, those messages also fix the order of the checks. Digests of valid catalogs come from
 * Python, so the C++ canonical text is compared with an independent encoder. The error tests first
 * pass a catalog through OperationMetadata, because an error is accepted only against the state
 * that call returns.
 */
#include "mcpbridge/computer_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpbridge {
namespace {

namespace oracle = platform::oracle;

// Text that does not decode marks the test as failed but does not stop it; a default value is
// returned so that the caller can go on.
canonical::Value JSON(std::string_view text) {
  auto v = canonical::Decode(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : canonical::Value();
}

// Python's own reading of the tools: sorted keys, no white space, SHA-256 (floats left out of
// these fixtures, whose forms Python writes otherwise).
std::string PythonDigest(std::string_view tools) {
  // The text is passed as an argument and printed back without a newline, so the output can be
  // compared with the digest as it stands. ensure_ascii=False keeps characters beyond ASCII as
  // they are instead of escaping them.
  auto out = oracle::RunPython(
      "import hashlib,json,sys\n"
      "t=json.dumps(json.loads(sys.argv[1]),sort_keys=True,separators=(',',':'),"
      "ensure_ascii=False)\n"
      "print(hashlib.sha256(t.encode()).hexdigest(),end='')\n",
      {std::string(tools)});
  EXPECT_TRUE(out);
  return out.value_or("");
}

const std::string kScope(64, '5');
// Has to be 64 lower-case hex digits, because the installation digest is checked for that form.
// The scope token above is only compared with the request's.
const std::string kInstall(64, '7');
// Names in ascending order, as the catalog check demands. Only the first operation has a
// description, which covers both the present and the omitted case.
const std::string kTools =
    R"([{"name":"browser_click","description":"Click","inputSchema":{"type":"object",)"
    R"("properties":{"ref":{"type":"string"}},"required":["ref"]}},)"
    R"({"name":"browser_snapshot","inputSchema":{"type":"object"}}])";

// The defaults describe an observation, the one kind that may report a catalog. Error tests ask
// for an "action" with the tool that failed.
ComputerRequestRecord Request(std::string kind = "observe", std::string tool = "browser_snapshot") {
  ComputerRequestRecord r;
  r.route = "playwright";
  r.kind = std::move(kind);
  r.tool = std::move(tool);
  r.scope_token = kScope;
  return r;
}

// Without a digest the matching one is computed by Python. A given digest is taken as it is, for
// catalogs that must mismatch, that hold floats, or that are refused before the digest is
// compared.
ComputerCatalogRecord Catalog(const std::string& tools, std::string digest = "") {
  ComputerCatalogRecord c;
  c.schema_version = 1;
  c.digest = digest.empty() ? PythonDigest(tools) : digest;
  c.installation_digest = kInstall;
  c.scope_token = kScope;
  c.tools = JSON(tools);
  return c;
}

// The refusal's message, or empty text when the call is accepted, so accepted and refused cases
// fit the same comparison.
std::string Refusal(const ComputerRequestRecord& r,
                    const std::optional<ComputerCatalogState>& state, std::string_view status,
                    const std::optional<ComputerCatalogRecord>& c,
                    const std::optional<ComputerErrorRecord>& e = std::nullopt) {
  auto got = OperationMetadata(r, state, status, c, e);
  return got ? "" : got.error().Message();
}

TEST(ComputerMetadata, TheCanonicalFormOfNumbersAndTheAcceptableValues) {
  struct Case {
    std::string in, out;  // out empty: refused
    int depth = 0;
  };
  // The innermost array 33 (32) levels below the top one.
  const std::string deep33 = std::string(34, '[') + std::string(34, ']');
  const std::string deep32 = std::string(33, '[') + std::string(33, ']');
  std::string values10000 = "[", values10001 = "[";
  // 9,999 zeros and the array around them make 10,000 values, the full budget.
  for (int i = 0; i < 9999; ++i) values10000 += i ? ",0" : "0";
  // Taken before the closing bracket is added below; one more zero makes the 10,001st value.
  values10001 = values10000 + ",0]";
  values10000 += "]";
  // Pairs on either side of a limit: 0.000001 stays plain while 1e-7 takes an exponent, 2^53 - 1
  // passes while 2^53 does not, and keys and strings are tried at their longest and one byte over.
  // 1e20 is refused as an integral float beyond the safe range, though -2.5e-300 passes because it
  // has a fraction. The second deep32 case starts at depth 1, so its innermost array lands on 33.
  const std::vector<Case> cases = {
      {R"({"b":1.0E2,"a":2.50})", R"({"a":2.5,"b":100})"},
      {"0.00000015", "1.5e-7"},
      {"-0.0", "0"},
      {"1e20", ""},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"-2.5e-300", "-2.5e-300"},
      {"1.5e21", ""},  // integral beyond 2^53 - 1
      {"1e21", ""},
      {"9007199254740991", "9007199254740991"},
      {"9007199254740992", ""},
      {"123456.789e-20", "1.23456789e-15"},
      {R"({"k": [ true , null ]})", R"({"k":[true,null]})"},
      {"{\"" + std::string(256, 'k') + "\":1}", "{\"" + std::string(256, 'k') + "\":1}"},
      {"{\"" + std::string(257, 'k') + "\":1}", ""},
      {R"({"a\tb":1})", ""},
      {R"({"é":1})", ""},
      {R"({"":1})", ""},
      {"\"" + std::string(8192, 's') + "\"", "\"" + std::string(8192, 's') + "\""},
      {"\"" + std::string(8193, 's') + "\"", ""},
      {deep32, deep32},
      {deep33, ""},
      {deep32, "", 1},
      {values10000, values10000},
      {values10001, ""},
  };
  for (const Case& c : cases) {
    auto got = ComputerMetadataCanonical(JSON(c.in), c.depth);
    if (c.out.empty()) {
      // The input is cut to 40 characters because some cases are thousands of bytes long.
      ASSERT_FALSE(got) << c.in.substr(0, 40);
      EXPECT_EQ(got.error().Message(), "invalid computer catalog data");
    } else {
      ASSERT_TRUE(got) << c.in.substr(0, 40) << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.in.substr(0, 40);
    }
  }
}

TEST(ComputerMetadata, CatalogChecks) {
  // Accepted as it stands; the refused cases below are mostly copies of it with one member
  // changed.
  const ComputerCatalogRecord good = Catalog(kTools);
  auto state = OperationMetadata(Request(), std::nullopt, "completed", good, std::nullopt);
  ASSERT_TRUE(state) << state.error().Message();
  // The outer check is for success, this one for a state being present: a call without catalog or
  // error also succeeds, with whatever state it was given.
  ASSERT_TRUE(*state);
  EXPECT_EQ((*state)->schemas.size(), 2u);

  // Members reordered and white space added: the same digest.
  const std::string reordered =
      R"([ {"inputSchema":{"required":["ref"],"properties":{"ref":{"type":"string"}},)"
      R"("type":"object"},"description":"Click","name":"browser_click"},)"
      R"({"inputSchema":{"type":"object"},"name":"browser_snapshot"} ])";
  // The digest of the original text is passed on purpose. Had it been computed from the reordered
  // text, the case would say less about the two sharing one digest.
  EXPECT_EQ(Refusal(Request(), std::nullopt, "completed", Catalog(reordered, good.digest)), "");

  // Works on a copy and leaves the digest alone unless the change sets it, so the cases do not
  // affect each other.
  auto with = [&](auto change) {
    ComputerCatalogRecord c = good;
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    ComputerRequestRecord request;
    std::optional<ComputerCatalogState> state;
    std::string status;
    ComputerCatalogRecord catalog;
    std::string error;
  };
  // "browser_snapshot" sorts after "browser_click", so the second name fails the ascending order.
  const std::string unsorted =
      R"([{"name":"browser_snapshot","inputSchema":{}},{"name":"browser_click","inputSchema":{}}])";
  // Equal neighbours fail the same comparison, which is strict.
  const std::string repeated =
      R"([{"name":"browser_click","inputSchema":{}},{"name":"browser_click","inputSchema":{}}])";
  // A well-formed name with a valid schema, so only the check of the name against the request's
  // route can refuse it.
  const std::string windows = R"([{"name":"Click","inputSchema":{}}])";
  // Stopped in the loop over the keys, hence the "catalog" message and not the "schema" one.
  const std::string extra = R"([{"name":"browser_click","inputSchema":{},"title":"x"}])";
  const std::string not_object = R"([{"name":"browser_click","inputSchema":[]}])";
  // One byte more than the 2,048 a description may have.
  const std::string long_text = R"([{"name":"browser_click","description":")" +
                                std::string(2049, 'd') + R"(","inputSchema":{}}])";
  // Same catalog digest, different installation: shows that both must match, with the tools sent
  // and without them.
  ComputerCatalogState other = **state;
  other.installation = std::string(64, '8');
  // Each row fails at a known stage: scope, size, shape, schema, digest, then change against the
  // state. The row with 1e21 reports the size message because the walk over the whole record
  // refuses the number before the tools are looked at alone.
  const std::vector<Case> cases = {
      {"for an action", Request("action", "browser_click"), std::nullopt, "failed", good,
       "invalid computer catalog scope"},
      {"failed observation", Request(), std::nullopt, "failed", good,
       "invalid computer catalog scope"},
      {"schema version 2", Request(), std::nullopt, "completed",
       with([](auto& c) { c.schema_version = 2; }), "invalid computer catalog scope"},
      {"other scope", Request(), std::nullopt, "completed",
       with([](auto& c) { c.scope_token = std::string(64, '6'); }),
       "invalid computer catalog scope"},
      {"upper-case digest", Request(), std::nullopt, "completed",
       with([](auto& c) { c.installation_digest = std::string(64, 'A'); }),
       "invalid computer catalog scope"},
      {"unsorted", Request(), std::nullopt, "completed", Catalog(unsorted),
       "invalid computer operation schema"},
      {"repeated", Request(), std::nullopt, "completed", Catalog(repeated),
       "invalid computer operation schema"},
      {"Click on playwright", Request(), std::nullopt, "completed", Catalog(windows),
       "invalid computer operation schema"},
      {"schema not an object", Request(), std::nullopt, "completed", Catalog(not_object),
       "invalid computer operation schema"},
      {"long description", Request(), std::nullopt, "completed", Catalog(long_text),
       "invalid computer operation schema"},
      {"unknown key", Request(), std::nullopt, "completed", Catalog(extra),
       "invalid computer operation catalog"},
      {"not a list", Request(), std::nullopt, "completed", Catalog(R"({"name":"x"})"),
       "invalid computer operation catalog"},
      {"digest of other tools", Request(), std::nullopt, "completed",
       with([](auto& c) { c.digest = std::string(64, '0'); }), "computer catalog digest mismatch"},
      {"float beyond the safe integers", Request(), std::nullopt, "completed",
       Catalog(R"([{"name":"browser_click","inputSchema":{"max":1e21}}])", std::string(64, '0')),
       "computer catalog exceeds bound"},  // the whole record is measured first
      {"changed installation", Request(), other, "completed", good,
       "computer catalog changed within turn scope"},
      {"by digest alone, unacknowledged", Request(), std::nullopt, "completed",
       with([](auto& c) { c.tools = canonical::Value(); }), "computer catalog is unacknowledged"},
      {"by digest alone, other installation", Request(), other, "completed",
       with([](auto& c) { c.tools = canonical::Value(); }), "computer catalog is unacknowledged"},
      // Only a catalog without tools names the acknowledged one: an empty list or null is a
      // catalog of no operations.
      {"empty list, acknowledged digests", Request(), **state, "completed",
       with([](auto& c) { c.tools = JSON("[]"); }), "invalid computer operation catalog"},
      {"null, acknowledged digests", Request(), **state, "completed",
       with([](auto& c) { c.tools = JSON("null"); }), "invalid computer operation catalog"},
      {"empty list, first observation", Request(), std::nullopt, "completed",
       with([](auto& c) { c.tools = JSON("[]"); }), "invalid computer operation catalog"},
  };
  // The state is passed in with each row and never carried over, so the order of the rows does not
  // matter.
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.request, c.state, c.status, c.catalog), c.error) << c.name;
  }
  // A later observation of the scope may name the acknowledged catalog by its digests alone.
  auto again = OperationMetadata(Request(), *state, "completed",
                                 with([](auto& c) { c.tools = canonical::Value(); }), std::nullopt);
  ASSERT_TRUE(again && *again);
  // The state comes back with its schemas although this record sent no tools.
  EXPECT_EQ((*again)->digest, good.digest);
}

TEST(ComputerMetadata, OperationErrorsCiteTheAcknowledgedSchema) {
  // The state an accepted catalog leaves behind; the rows below pass it in, apart from the one for
  // a scope without a catalog.
  auto state =
      *OperationMetadata(Request(), std::nullopt, "completed", Catalog(kTools), std::nullopt);
  // Defaults to the one code that is accepted, so a row names a code only to have it refused.
  auto error = [](std::string tool, std::string_view schema,
                  std::string code = "computer_driver_arguments_invalid") {
    return ComputerErrorRecord{std::move(code), std::move(tool), JSON(schema)};
  };
  const std::string schema =
      R"({"type":"object","properties":{"ref":{"type":"string"}},"required":["ref"]})";
  // Same members in another order. It must be accepted, as the cited schema is compared by value
  // and not as text.
  const std::string reordered =
      R"({"required":["ref"],"type":"object","properties":{"ref":{"type":"string"}}})";
  const ComputerRequestRecord click = Request("action", "browser_click");
  struct Case {
    std::string name;
    ComputerRequestRecord request;
    std::optional<ComputerCatalogState> state;
    std::string status;
    ComputerErrorRecord error;
    std::string refusal;
  };
  // Two messages separate the stages. The wrong kind, status, code or tool, or a missing state, is
  // a scope refusal and is found before the schema is read; a schema that differs from the
  // recorded one, or is no object, is "unverified".
  const std::vector<Case> cases = {
      {"reordered", click, state, "failed", error("browser_click", reordered), ""},
      {"another value", click, state, "failed",
       error("browser_click", R"({"type":"object","properties":{"ref":{"type":"number"}},)"
                              R"("required":["ref"]})"),
       "unverified computer operation error schema"},
      {"not an object", click, state, "failed", error("browser_click", "[]"),
       "unverified computer operation error schema"},
      {"another tool", click, state, "failed", error("browser_type", schema),
       "invalid computer operation error scope"},
      {"another code", click, state, "failed", error("browser_click", schema, "other"),
       "invalid computer operation error scope"},
      {"completed", click, state, "completed", error("browser_click", schema),
       "invalid computer operation error scope"},
      {"no catalog", click, std::nullopt, "failed", error("browser_click", schema),
       "invalid computer operation error scope"},
      {"for an observation", Request(), state, "failed", error("browser_snapshot", "{}"),
       "invalid computer operation error scope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.request, c.state, c.status, std::nullopt, c.error), c.refusal) << c.name;
  }
  // Catalog and error together, each well formed alone. The catalog's message shows that the
  // catalog branch runs first.
  ComputerCatalogRecord with_tools = Catalog(kTools);
  EXPECT_EQ(Refusal(click, state, "failed", with_tools, error("browser_click", schema)),
            "invalid computer catalog scope");
}

TEST(ComputerMetadata, CopiesKeepTheCanonicalForm) {
  // The digest need not match the tools, since the rewrite does not check it. That lets the
  // fixture hold floats, which Python would write differently.
  std::optional<ComputerCatalogRecord> c = Catalog(R"([{"name":"browser_click","inputSchema":)"
                                                   R"({"min":1.0E2,"step":0.00000015}}])",
                                                   std::string(64, '0'));
  std::optional<ComputerErrorRecord> e = ComputerErrorRecord{"computer_driver_arguments_invalid",
                                                             "browser_click", JSON("{\"b\":2.50}")};
  ASSERT_TRUE(ComputerMetadataCopy(c, e));
  // 1.0E2 has become 100 and 0.00000015 has become 1.5e-7, and the keys come out sorted.
  EXPECT_EQ(*canonical::Encode(c->tools),
            R"([{"inputSchema":{"min":100,"step":1.5e-7},"name":"browser_click"}])");
  // The record keeps its own member order, code, tool, inputSchema, which is not the sorted one;
  // only the float inside the schema has changed, from 2.50 to 2.5.
  EXPECT_EQ(*ComputerErrorJSON(*e),
            R"({"code":"computer_driver_arguments_invalid","tool":"browser_click",)"
            R"("inputSchema":{"b":2.5}})");
}

}  // namespace
}  // namespace darovidiz::mcpbridge
