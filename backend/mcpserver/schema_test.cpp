/*
 * Checks the frozen tool schemas from two sides. The compiled document is compared with its
 * generator's output, its digests are recomputed here and in Python, and its shared definitions
 * are compared across tools. The loader is then fed small documents, built by ToolEntry and
 * Document or written by hand, to fix its refusals and their messages. The tests on the compiled
 * document need the source tree and python3 at run time.
 */
#include "mcpserver/schema.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Array;
using canonical::Object;
using canonical::Value;

// A text that does not decode marks the test as failed but still yields a null value, so the
// caller runs on. The error is read only in that case, because gtest evaluates the streamed
// message on failure alone.
Value Parse(std::string_view text) {
  auto v = canonical::Decode(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : Value(canonical::Null{});
}

std::string Enc(const Value& v) {
  auto t = canonical::Encode(v);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

// A tool entry whose digests are those of its schemas unless given.
Value ToolEntry(std::string name, Value input, Value output, std::string input_sum = "",
                std::string output_sum = "") {
  // The sums have to be taken before the schemas are moved into the object below, since a
  // moved-from value need not give the same digest.
  if (input_sum.empty()) input_sum = *canonical::Sum(input);
  if (output_sum.empty()) output_sum = *canonical::Sum(output);
  return Object{{"name", std::move(name)},
                {"classification", "required"},
                {"input_schema", std::move(input)},
                {"input_schema_sha256", input_sum},
                {"output_schema", std::move(output)},
                {"output_schema_sha256", output_sum}};
}

// Each element of surfaces is the tools array of one surface; two elements make two surfaces. All
// get the same surface name, which the loader does not read.
std::string Document(int64_t version, Array surfaces) {
  Array s;
  for (Value& tools : surfaces) {
    s.emplace_back(Object{{"surface", "s"}, {"tools", std::move(tools)}});
  }
  return Enc(Object{{"schema_version", version}, {"mcp", Object{{"surfaces", std::move(s)}}}});
}

TEST(FrozenSchemasTest, CompiledDocumentIsWhatTheGeneratorWrites) {
  const std::string script =
      std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/mcpserver/contract_surface.py";
  auto out = platform::oracle::RunCommand({"python3", script, "--stdout"});
  ASSERT_TRUE(out) << "python3 could not run the generator";
  // Compared inside EXPECT_TRUE so that a mismatch prints the short hint and not both documents in
  // full.
  EXPECT_TRUE(*out == ContractSurfaceDocument())
      << "contract_surface.json is stale: run python3 backend/mcpserver/contract_surface.py";
}

TEST(FrozenSchemasTest, CompiledDocumentLoadsEveryToolOnce) {
  auto schemas = FrozenSchemas();
  ASSERT_TRUE(schemas) << schemas.error().Message();
  // Counts distinct names, since a tool listed in several surfaces has one entry. Adding a tool to
  // the document or removing one means changing this number.
  EXPECT_EQ(schemas->size(), 29u);
  for (const auto& [name, tool] : *schemas) {
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(name.rfind("vantorel_", 0), 0u) << name;
    // Digests recomputed by Python's hashlib over Python's canonical form agree with ours.
    EXPECT_EQ(tool.input_sum, *canonical::Sum(tool.input_value)) << name;
    EXPECT_EQ(tool.output_sum, *canonical::Sum(tool.output_value)) << name;
  }
  // An independent computation: sorted keys, no white space and unescaped non-ASCII text have to
  // give the same bytes as the canonical encoder. It prints one line per schema and surface, so a
  // tool in two surfaces is checked twice.
  auto python = platform::oracle::RunPython(
      "import hashlib,json,sys\n"
      "d=json.loads(open(sys.argv[1]).read())\n"
      "for s in d['mcp']['surfaces']:\n"
      "  for t in s['tools']:\n"
      "    for k in ('input_schema','output_schema'):\n"
      "      c=json.dumps(t[k],sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
      "      print(t['name'],k,hashlib.sha256(c.encode()).hexdigest())\n",
      {std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/mcpserver/contract_surface.json"});
  ASSERT_TRUE(python);
  for (const std::string& line : platform::oracle::Lines(*python)) {
    // A line holds name, kind and digest separated by single spaces. For vantorel_get_goal and
    // input_schema, a is 17 and b is 30, so the kind is the 12 characters from position 18.
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    const std::string name = line.substr(0, a);
    const std::string kind = line.substr(a + 1, b - a - 1);
    const std::string sum = line.substr(b + 1);
    // Stops the test here for an unknown name, because at() below would throw.
    ASSERT_TRUE(schemas->contains(name)) << name;
    const FrozenTool& t = schemas->at(name);
    EXPECT_EQ(kind == "input_schema" ? t.input_sum : t.output_sum, sum) << line;
  }
}

// Every definition that several schemas carry is the same in all of them, and each schema
// carries exactly the definitions it reaches.
TEST(FrozenSchemasTest, SharedDefinitionsAgreeAndAreAllReached) {
  auto schemas = FrozenSchemas();
  ASSERT_TRUE(schemas);
  // Maps a definition's name to the canonical text of its first appearance, across all tools and
  // both directions.
  std::map<std::string, std::string> seen;
  int shared = 0;
  for (const auto& [name, tool] : *schemas) {
    for (const Value* schema : {&tool.input_value, &tool.output_value}) {
      const Value* defs = schema->AsObject().Find("$defs");
      if (defs == nullptr) continue;
      std::set<std::string> refs;
      // A std::function because the walk calls itself. It starts at the schema's root and also
      // enters $defs, so a reference made inside one definition counts as reaching another.
      std::function<void(const Value&)> walk = [&](const Value& v) {
        if (v.IsArray()) {
          for (const Value& e : v.AsArray()) walk(e);
        } else if (v.IsObject()) {
          for (const auto& [k, m] : v.AsObject()) {
            // The first 8 characters are the prefix "#/$defs/", so "#/$defs/DomainErrorPayload"
            // gives "DomainErrorPayload". Members called discriminator are not entered: a
            // definition needs a $ref elsewhere to count as reached.
            if (k == "$ref" && m.IsString())
              refs.emplace(m.AsString().substr(8));
            else if (k == "discriminator")
              continue;
            else
              walk(m);
          }
        }
      };
      walk(*schema);
      for (const auto& [def, body] : defs->AsObject()) {
        EXPECT_TRUE(refs.contains(std::string(def)))
            << name << " carries " << def << " that nothing reaches";
        const std::string text = Enc(body);
        // An existing entry is left as it is, so every later copy is compared with the first one
        // seen and counted in shared.
        auto [it, fresh] = seen.emplace(def, text);
        if (!fresh) {
          ++shared;
          EXPECT_EQ(it->second, text) << def << " differs in " << name;
        }
      }
      // The opposite direction: no reference may point to a definition that the schema does not
      // carry itself.
      for (const std::string& r : refs) {
        EXPECT_TRUE(defs->AsObject().Contains(r)) << name << " refers to missing " << r;
      }
    }
  }
  // Keeps the comparison above from passing on nothing, which would happen if hardly any
  // definitions were repeated.
  EXPECT_GT(shared, 100);
  // The error record is in every Core tool output, with its status bound.
  const Value& goal_out = schemas->at("vantorel_get_goal").output_value;
  const Value* status = goal_out.AsObject()
                            .Find("$defs")
                            ->AsObject()
                            .Find("DomainErrorPayload")
                            ->AsObject()
                            .Find("properties")
                            ->AsObject()
                            .Find("status");
  // The canonical text has its members sorted by name, so one comparison fixes both bounds and
  // also excludes further members.
  EXPECT_EQ(Enc(*status), R"({"maximum":599,"minimum":400,"title":"Status","type":"integer"})");
}

TEST(FrozenSchemasTest, LoaderRefusals) {
  const Value in = Parse(R"({"type":"object","title":"A"})");
  const Value out = Parse(R"({"type":"object"})");
  const Value other = Parse(R"({"type":"object","title":"B"})");
  // The right digest in the wrong case. The loader compares digests as text, so this has to be
  // refused although it denotes the same bytes.
  const std::string upper = [&] {
    std::string s = *canonical::Sum(in);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    std::string name;
    std::string document;
    std::string error;  // empty: loads
  };
  const std::string good = Document(2, {Array{ToolEntry("vantorel_get_goal", in, out)}});
  // A missing version is reported as 0, the value the loader starts from. The mismatch cases pair
  // a schema with the valid digest of a different one. The duplicated-key document carries no
  // digests at all: decoding the whole text fails before any digest is looked at.
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"version 1", Document(1, {Array{ToolEntry("vantorel_get_goal", in, out)}}),
       "mcpserver: unsupported inventory schema 1"},
      {"version absent", R"({"mcp":{"surfaces":[]}})", "mcpserver: unsupported inventory schema 0"},
      {"changed bound without digest",
       Document(2, {Array{ToolEntry("vantorel_get_goal", in, out, *canonical::Sum(other))}}),
       "mcpserver: frozen schema digest mismatch for vantorel_get_goal"},
      {"output digest of another schema",
       Document(2, {Array{ToolEntry("vantorel_list_goals", in, out, "", *canonical::Sum(in))}}),
       "mcpserver: frozen schema digest mismatch for vantorel_list_goals"},
      {"upper-case hex", Document(2, {Array{ToolEntry("vantorel_get_goal", in, out, upper)}}),
       "mcpserver: frozen schema digest mismatch for vantorel_get_goal"},
      {"two schemas for one tool",
       Document(2, {Array{ToolEntry("vantorel_get_goal", in, out)},
                    Array{ToolEntry("vantorel_get_goal", other, out)}}),
       "mcpserver: inconsistent schema for vantorel_get_goal"},
      {"same schema in two surfaces",
       Document(2, {Array{ToolEntry("vantorel_get_goal", in, out)},
                    Array{ToolEntry("vantorel_get_goal", in, out)}}),
       ""},
      {"duplicated key inside a schema",
       R"({"schema_version":2,"mcp":{"surfaces":[{"tools":[{"name":"t","input_schema":{"type":"object","type":"object"}}]}]}})",
       "duplicate JSON object key \"type\""},
      {"not JSON", "{", "canonical JSON: unexpected end of input"},
  };
  for (const Case& c : cases) {
    auto r = FrozenSchemasFrom(c.document);
    if (c.error.empty()) {
      // The error is read only when loading failed, so a loaded result is never asked for one.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

// The digest is taken over the canonical form: member order and white space do not count.
TEST(FrozenSchemasTest, DigestIgnoresMemberOrderAndWhiteSpace) {
  const Value in = Parse(R"({"type":"object","title":"A"})");
  const std::string sum = *canonical::Sum(in);
  const std::string out_sum = *canonical::Sum(Parse(R"({"type":"object"})"));
  // Written by hand because Enc would sort the members and drop the spaces, the very differences
  // this test is about.
  const std::string doc = R"({ "schema_version" : 2, "mcp": {"surfaces": [ {"tools": [
      {"name": "vantorel_get_goal", "input_schema": { "title" : "A",  "type": "object" },
       "input_schema_sha256": ")" +
                          sum + R"(", "output_schema": {"type":"object"},
       "output_schema_sha256": ")" +
                          out_sum + R"("} ] } ] } })";
  auto r = FrozenSchemasFrom(doc);
  ASSERT_TRUE(r) << r.error().Message();
  // The loader keeps the re-encoded text, not the document's spelling: the spaces are gone and
  // title stands before type.
  EXPECT_EQ(r->at("vantorel_get_goal").input, R"({"title":"A","type":"object"})");
}

// Member order and spaces do not matter, but the integer 1 and the float 1.0 differ. The last two
// cases are false because a text does not decode, even though the two empty texts are identical.
TEST(EqualJSONTest, Cases) {
  EXPECT_TRUE(EqualJSON(R"({"a":1,"b":[true]})", R"({ "b":[true], "a":1 })"));
  EXPECT_FALSE(EqualJSON(R"({"a":1})", R"({"a":1.0})"));
  EXPECT_FALSE(EqualJSON(R"({"a":1})", R"({"a":1,"a":1})"));
  EXPECT_FALSE(EqualJSON("", ""));
}

}  // namespace
}  // namespace darovidiz::mcpserver
