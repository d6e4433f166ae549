/*
 * Checks the Claude candidate rules from the smallest piece up: ids and labels first, then the
 * whole record, the bounded JSON reader, and last the reading of a session result. Most tests are
 * tables of named cases that spoil one detail of an accepted input, so a failure points at the
 * rule concerned. The session result tests share CandidateFixture, whose registry header is
 * repeated in the text that Report builds. The two must agree, or reports would be refused for
 * their header and the refusal cases would pass for the wrong reason.
 */
#include "acp/connection/claude_candidates.h"

#include <gtest/gtest.h>

#include "acp/connection/launch.h"

namespace darovidiz::acp {
namespace {

// ClaudeCandidateBaseID runs on the refused ids too, because it must hand back text that isn't a
// valid explicit id untouched: gpt-5[1m] keeps its suffix although the bracket part alone is well
// formed. The last two rows sit on the length limit: the prefix claude- has 7 bytes, so 153
// letters make 160 and pass, while 154 make 161 and fail.
TEST(ClaudeCandidates, ExplicitIDsAndBaseIDs) {
  const struct {
    std::string id;
    bool valid;
    std::string base;
  } cases[] = {
      {"claude-opus-4-5", true, "claude-opus-4-5"},
      {"claude-opus-4-5[1m]", true, "claude-opus-4-5"},
      {"claude-sonnet[2M]", true, "claude-sonnet"},
      {"claude-opus[01m]", false, "claude-opus[01m]"},
      {"claude-opus[0m]", false, "claude-opus[0m]"},
      {"Claude-opus", false, "Claude-opus"},
      {"claude-_opus", false, "claude-_opus"},
      {"claude-.opus", false, "claude-.opus"},
      {"claude-opus[1m]x", false, "claude-opus[1m]x"},
      {"claude-Opus", true, "claude-Opus"},
      {"claude-", false, "claude-"},
      {"gpt-5[1m]", false, "gpt-5[1m]"},
      {"claude-" + std::string(153, 'a'), true, "claude-" + std::string(153, 'a')},
      {"claude-" + std::string(154, 'a'), false, "claude-" + std::string(154, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidClaudeExplicitModelID(c.id), c.valid) << c.id;
    EXPECT_EQ(ClaudeCandidateBaseID(c.id), c.base) << c.id;
  }
}

// The refused labels stand for different rules. U+0085 is a control character outside ASCII;
// U+200B, U+00AD, U+202E and U+FEFF are format characters, which a reader would not see as such on
// screen; the byte 0xFF never occurs in UTF-8; and the leading U+00A0 shows that white space means
// more than the ASCII space.
TEST(ClaudeCandidates, LabelTable) {
  const struct {
    std::string label;
    bool safe;
  } cases[] = {
      {"", true},
      {"Opus 4.5 (1M)", true},
      {"Ünïcode label", true},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {" Opus", false},
      {"Opus ", false},
      {"Op\tus", false},
      {"Op\x7fus", false},
      {"Op\u0085us", false},
      {"Op\u200bus", false},
      {"Op\u00adus", false},
      {"Op\u202eus", false},
      {"Op\ufeffus", false},
      {"Op\xffus", false},
      {"\u00a0Opus", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeClaudeCandidateLabel(c.label), c.safe) << c.label;
}

TEST(ClaudeCandidates, Validation) {
  // The second model has an empty display name, so the record that must pass also covers a model
  // without a label.
  ClaudeModelCandidates good{1,
                             "qualified_native_registry",
                             "2.1.232",
                             std::string(64, 'a'),
                             std::string(64, 'b'),
                             {{"claude-opus-4-5", "Opus"}, {"claude-haiku-4", ""}}};
  EXPECT_TRUE(ValidateClaudeModelCandidates(good));
  EXPECT_FALSE(ValidateClaudeModelCandidates(std::nullopt));
  // Each entry damages one member of a valid record and leaves the rest alone, so the refusal can
  // only come from that member.
  const std::vector<std::pair<std::string, std::function<void(ClaudeModelCandidates&)>>> broken = {
      {"schema 2", [](auto& c) { c.schema_version = 2; }},
      {"source", [](auto& c) { c.source = "registry"; }},
      {"runtime", [](auto& c) { c.runtime_version = "-2.1"; }},
      {"registry digest", [](auto& c) { c.source_registry_sha256 = std::string(64, 'A'); }},
      {"artifact digest", [](auto& c) { c.source_artifact_sha256 = "ab"; }},
      {"no models", [](auto& c) { c.models.clear(); }},
      {"257 models",
       [](auto& c) {
         // The list is rebuilt with the distinct, valid ids claude-m0 to claude-m256, which leaves
         // the count of 257 as the sole reason for refusal.
         c.models.clear();
         for (int i = 0; i < 257; ++i) c.models.push_back({"claude-m" + std::to_string(i), ""});
       }},
      {"repeated id",
       [](auto& c) {
         // Repeats the first model's id with a different label: uniqueness goes by id, not by the
         // whole entry.
         c.models.push_back({"claude-opus-4-5", ""});
       }},
      {"invalid id", [](auto& c) { c.models[1].model_id = "haiku"; }},
      {"unsafe label", [](auto& c) { c.models[0].display_name = "Opus\n"; }},
  };
  for (const auto& [name, mutate] : broken) {
    // Every case needs its own copy; otherwise the damage of one case would carry over and make
    // all later ones fail validation.
    ClaudeModelCandidates c = good;
    mutate(c);
    EXPECT_FALSE(ValidateClaudeModelCandidates(c)) << name;
  }
  ClaudeModelCandidates many = good;
  many.models.clear();
  for (int i = 0; i < 256; ++i) many.models.push_back({"claude-m" + std::to_string(i), ""});
  EXPECT_TRUE(ValidateClaudeModelCandidates(many));
}

// Depth counts from 0 at the top value. In [[[1]]] the number stands at depth 3 and is read; in
// [[[[1]]]] it stands at depth 4 and is refused. The innermost list of [[[[]]]] is itself at depth
// 3 and holds nothing deeper, so it passes.
TEST(ClaudeCandidates, BoundedReader) {
  auto list = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",1" : "1");
    return s + "]";
  };
  // object(2) gives {"k0":1,"k1":1}. The numbered keys stay distinct, so the case of 7 members
  // fails on the count and not on a repeated key.
  auto object = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return s + "}";
  };
  const struct {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"scalar", "1", true},
      {"depth 3 scalar", "[[[1]]]", true},
      {"depth 3 empty list", "[[[[]]]]", true},
      {"depth 4 scalar", "[[[[1]]]]", false},
      {"256 elements", list(256), true},
      {"257 elements", list(257), false},
      {"6 members", object(6), true},
      {"7 members", object(7), false},
      {"repeated key", R"({"a":1,"a":1})", false},
      {"second value", "{} {}", false},
      {"trailing white space", "{} \n", true},
      {"invalid UTF-8", "\"\xff\"", false},
      {"closing where a value starts", "]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadBoundedUniqueJSON(c.text, kClaudeCandidateBounds).has_value(), c.ok) << c.name;
  }
  // Bounds of zero still admit a scalar, since the top value is at depth 0 and has no elements or
  // members. The number has 23 digits, more than int64_t can hold, so IsInt shows that it stayed
  // an integer instead of becoming a floating-point value.
  std::optional<canonical::Value> v = ReadBoundedUniqueJSON("12345678901234567890123", {0, 0, 0});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->IsInt());
}

// A Claude launch of the reviewed addendum with proved SDK controls and a registry of three
// models, and the capability of an adapter offering the explicit path with one model of its own.
struct CandidateFixture {
  LaunchSpec spec;
  Capability cap;
  CandidateFixture() {
    // A report is taken only while provider, transport, proved controls and registry all hold; the
    // launches table further down undoes them one at a time.
    spec.provider = "claude";
    spec.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1";
    spec.claude_sdk306_controls_proved = true;
    spec.claude_model_registry = ClaudeModelCandidates{
        1,
        std::string(kClaudeCandidateSource),
        "2.1.3",
        std::string(64, 'a'),
        std::string(64, 'b'),
        {{"claude-opus-4-5", "Opus"}, {"claude-sonnet-4-5[1m]", ""}, {"claude-haiku-4", "Haiku"}}};
    cap.provider = "claude";
    cap.supports_claude_explicit_model = true;
    Model own;
    own.id = "claude-haiku-4[1m]";  // its base id covers the registry's haiku
    cap.models = {own};
  }
  // A session result reporting header members and entries (JSON member texts).
  static std::string Report(const std::string& entries, const std::string& more = "") {
    // The report object already has the six members that kClaudeCandidateBounds admits, so a
    // member passed in more is a seventh. The three closing braces end the report, _meta and the
    // result, in that order; the padding in the size test relies on the last two.
    return R"({"sessionId":"s-1","_meta":{"vantorel_claude_model_candidates_v1":{"schema_version":1,)"
           R"("source":"qualified_native_registry","runtime_version":"2.1.3","source_registry_sha256":")" +
           std::string(64, 'a') + R"(","source_artifact_sha256":")" + std::string(64, 'b') +
           R"(","models":[)" + entries + "]" + more + "}}}";
  }
};

TEST(ClaudeCandidates, AReportIsTakenOnlyWhenItIsThePinnedRegistry) {
  const std::string opus = R"({"model_id":"claude-opus-4-5","display_name":"Opus"})";
  // Has no display_name because the registry's name for this model is empty, and an empty name is
  // left out of the JSON form.
  const std::string sonnet = R"({"model_id":"claude-sonnet-4-5[1m]"})";
  const std::string haiku = R"({"model_id":"claude-haiku-4","display_name":"Haiku"})";
  CandidateFixture f;
  // Reverse order kept; the model the runtime already offers left out.
  auto got = ParseClaudeModelCandidates(CandidateFixture::Report(haiku + "," + sonnet + "," + opus),
                                        f.spec, f.cap);
  ASSERT_TRUE(got.has_value());
  // Sonnet keeps its [1m] here: base ids serve only to compare models and are not what comes back.
  EXPECT_EQ(got->models, (std::vector<ClaudeModelCandidate>{{"claude-sonnet-4-5[1m]", ""},
                                                            {"claude-opus-4-5", "Opus"}}));
  EXPECT_EQ(got->runtime_version, "2.1.3");
  // One entry or header value that differs from the registry refuses the whole report. Schema 1.0
  // equals 1 in value but is not written as an integer, so it is refused as well. The schema and
  // runtime version cases spell out the JSON because Report has a fixed header.
  const struct {
    const char* name;
    std::string raw;
  } refused[] = {
      {"a model the registry lacks", CandidateFixture::Report(R"({"model_id":"claude-x"})")},
      {"another display name",
       CandidateFixture::Report(R"({"model_id":"claude-opus-4-5","display_name":"Opus 4.5"})")},
      {"a name where the registry has none",
       CandidateFixture::Report(R"({"model_id":"claude-sonnet-4-5[1m]","display_name":"S"})")},
      {"a repeated model", CandidateFixture::Report(opus + "," + opus)},
      {"a second member other than the name",
       CandidateFixture::Report(R"({"model_id":"claude-opus-4-5","x":"Opus"})")},
      {"a seventh member", CandidateFixture::Report(opus, R"(,"x":1)")},
      {"a repeated key",
       CandidateFixture::Report(opus, R"(,"source":"qualified_native_registry")")},
      {"no models", CandidateFixture::Report("")},
      {"schema 1.0",
       R"({"_meta":{"vantorel_claude_model_candidates_v1":{"schema_version":1.0,"source":"qualified_native_registry","runtime_version":"2.1.3","source_registry_sha256":")" +
           std::string(64, 'a') + R"(","source_artifact_sha256":")" + std::string(64, 'b') +
           R"(","models":[)" + opus + "]}}}"},
      {"another runtime version",
       R"({"_meta":{"vantorel_claude_model_candidates_v1":{"schema_version":1,"source":"qualified_native_registry","runtime_version":"2.1.4","source_registry_sha256":")" +
           std::string(64, 'a') + R"(","source_artifact_sha256":")" + std::string(64, 'b') +
           R"(","models":[)" + opus + "]}}}"},
      {"a label with a zero-width space",
       CandidateFixture::Report(
           "{\"model_id\":\"claude-opus-4-5\",\"display_name\":\"Op\xe2\x80\x8bus\"}")},
      {"no report", R"({"sessionId":"s-1","_meta":{}})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseClaudeModelCandidates(c.raw, f.spec, f.cap).has_value());
  }
  // Every candidate already offered: none.
  Model opus_own;
  // Its base id claude-opus-4-5 covers the reported opus, and the fixture's own model covers
  // haiku. With nothing left the result is nullopt, not a record with an empty list.
  opus_own.id = "claude-opus-4-5[1m]";
  CandidateFixture all;
  all.cap.models.push_back(opus_own);
  EXPECT_FALSE(
      ParseClaudeModelCandidates(CandidateFixture::Report(opus + "," + haiku), all.spec, all.cap));
  // The launch and capability must offer the path.
  const struct {
    const char* name;
    void (*change)(CandidateFixture&);
  } launches[] = {
      {"SDK controls unproved",
       [](CandidateFixture& x) { x.spec.claude_sdk306_controls_proved = false; }},
      {"another transport", [](CandidateFixture& x) { x.spec.framework_prompt_transport = "x"; }},
      {"no explicit path",
       [](CandidateFixture& x) { x.cap.supports_claude_explicit_model = false; }},
      {"no registry", [](CandidateFixture& x) { x.spec.claude_model_registry.reset(); }},
      {"another provider", [](CandidateFixture& x) { x.spec.provider = "codex"; }},
  };
  for (const auto& c : launches) {
    SCOPED_TRACE(c.name);
    CandidateFixture x;
    c.change(x);
    EXPECT_FALSE(ParseClaudeModelCandidates(CandidateFixture::Report(opus), x.spec, x.cap));
  }
}

// The session result is read up to 2 MiB and its report up to 128 KiB, white space included.
TEST(ClaudeCandidates, TheResultAndItsReportAreBounded) {
  const std::string opus = R"({"model_id":"claude-opus-4-5","display_name":"Opus"})";
  const std::string base = CandidateFixture::Report(opus);
  // Offset of the report's opening brace. The key has to be found first, because the braces of the
  // result and of _meta come earlier in the text.
  const size_t report_at = base.find('{', base.find("candidates_v1\":"));
  // The result with the report object padded to report bytes, then the whole to result bytes.
  auto padded = [&](size_t report, size_t result) {
    std::string raw = base;
    // Counts from the report's opening brace through its closing one; the last two bytes of the
    // text close _meta and the result.
    const size_t report_size = raw.size() - 2 - report_at;
    // Spaces put right after the report's brace count towards both sizes, those put at offset 1
    // towards the result alone. The report must be padded first, since the second insert shifts it
    // away from report_at. A size of 0 adds nothing.
    if (report > report_size) raw.insert(report_at + 1, report - report_size, ' ');
    if (result > raw.size()) raw.insert(1, result - raw.size(), ' ');
    return raw;
  };
  const struct {
    const char* name;
    size_t report, result;
    bool taken;
  } cases[] = {
      {"a report of 128 KiB", 131072, 0, true},
      {"a report of 128 KiB and a byte", 131073, 0, false},
      {"a result of 2 MiB", 0, 2097152, true},
      {"a result of 2 MiB and a byte", 0, 2097153, false},
  };
  CandidateFixture f;
  for (const auto& c : cases) {
    const std::string raw = padded(c.report, c.result);
    // Confirms that the padding hit the wanted size exactly; a miss by one byte would put the case
    // on the other side of the limit.
    if (c.result > 0) {
      ASSERT_EQ(raw.size(), c.result) << c.name;
    }
    if (c.report > 0) {
      // report_at still holds here, because the cases that set a report size leave result at 0 and
      // nothing is inserted in front of the report.
      ASSERT_EQ(raw.size() - 2 - report_at, c.report) << c.name;
    }
    EXPECT_EQ(ParseClaudeModelCandidates(raw, f.spec, f.cap).has_value(), c.taken) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::acp
