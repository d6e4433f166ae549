// The codec against outside references: the JSONTestSuite parsing corpus, and Python's json and
// hashlib (canonical_oracle.py) on generated documents and on the corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::canonical {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteDir = fs::path(DAROVIDIZ_SOURCE_DIR) / "backend" / "internal" / "canonical" /
                           "testdata" / "JSONTestSuite" / "test_parsing";
const fs::path kOracle =
    fs::path(DAROVIDIZ_SOURCE_DIR) / "backend" / "internal" / "canonical" / "canonical_oracle.py";

// Decodes, encodes, and checks that the text decodes again to the same text.
testing::AssertionResult RoundTrips(const Value& v, std::string* text_out = nullptr) {
  auto text = Encode(v);
  if (!text) return testing::AssertionFailure() << "encode: " << text.error().Message();
  auto again = Decode(*text);
  if (!again)
    return testing::AssertionFailure() << "decode of " << *text << ": " << again.error().Message();
  auto text2 = Encode(*again);
  if (!text2 || *text2 != *text) {
    return testing::AssertionFailure()
           << "unstable: " << *text << " then " << (text2 ? *text2 : text2.error().Message());
  }
  if (text_out != nullptr) *text_out = *text;
  return testing::AssertionSuccess();
}

// Files that RFC 8259 accepts but the canonical decoder refuses by design.
const std::map<std::string, std::string> kRefusedByDesign = {
    {"y_object_duplicated_key.json", "duplicate JSON object key \"a\""},
    {"y_object_duplicated_key_and_value.json", "duplicate JSON object key \"a\""},
};

TEST(JSONTestSuite, EveryFile) {
  ASSERT_TRUE(fs::is_directory(kSuiteDir)) << kSuiteDir;
  int accepted = 0, refused = 0, either = 0;
  for (const auto& entry : fs::directory_iterator(kSuiteDir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    const std::string data = testutil::ReadFile(entry.path());
    auto v = Decode(data);
    if (name.starts_with("y_")) {
      ++accepted;
      if (auto it = kRefusedByDesign.find(name); it != kRefusedByDesign.end()) {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().Message(), it->second);
        continue;
      }
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_TRUE(RoundTrips(*v));
    } else if (name.starts_with("n_")) {
      ++refused;
      EXPECT_FALSE(v) << "accepted: " << (v ? Encode(*v).value_or("?") : "");
    } else {
      ++either;
      // Either answer, but whatever is accepted must encode and stay stable.
      if (v) {
        EXPECT_TRUE(RoundTrips(*v));
      }
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
  EXPECT_GT(either, 30);
}

// Reads <length>:<bytes>\n records.
std::vector<std::string> ReadRecords(const std::string& data) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t colon = data.find(':', pos);
    if (colon == std::string::npos) break;
    const size_t len = std::stoul(data.substr(pos, colon - pos));
    out.push_back(data.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  return out;
}

std::string RunOracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", kOracle.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::string> out = platform::oracle::RunCommand(argv);
  if (!out) ADD_FAILURE() << "the python3 oracle failed";
  return out.value_or("");
}

void CheckAgainstOracle(const std::vector<std::string>& records, bool first_is_document) {
  ASSERT_EQ(records.size() % 3, 0u);
  for (size_t i = 0; i < records.size(); i += 3) {
    const std::string& first = records[i];
    const std::string& want_text = records[i + 1];
    const std::string& want_sum = records[i + 2];
    SCOPED_TRACE(first_is_document ? "document " + std::to_string(i / 3) + ": " + first : first);
    const std::string doc = first_is_document ? first : testutil::ReadFile(kSuiteDir / first);
    auto v = Decode(doc);
    ASSERT_TRUE(v) << v.error().Message();
    auto text = Encode(*v);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, want_text);
    auto sum = Sum(*v);
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, want_sum);
    EXPECT_TRUE(RoundTrips(*v));
  }
}

TEST(PythonOracle, GeneratedDocuments) {
  for (int seed : {1, 20240305}) {
    const auto records = RunOracle({"generate", std::to_string(seed), "2000"});
    const auto parsed = ReadRecords(records);
    ASSERT_EQ(parsed.size(), 3u * 2000u);
    CheckAgainstOracle(parsed, true);
  }
}

TEST(PythonOracle, SuiteFilesPythonReadsAlike) {
  const auto parsed = ReadRecords(RunOracle({"suite", kSuiteDir.string()}));
  EXPECT_GT(parsed.size(), 3u * 80u);
  CheckAgainstOracle(parsed, false);
}

// The syntax check against Python's json on every suite file both judge alike (the oracle leaves
// out what they judge differently by design), and, for the files Python leaves out, the check
// against the suite's own verdict where the file has one.
TEST(PythonOracle, SyntaxCheckJudgesSuiteFilesAsPythonDoes) {
  const auto parsed = ReadRecords(RunOracle({"syntax", kSuiteDir.string()}));
  ASSERT_EQ(parsed.size() % 2, 0u);
  EXPECT_GT(parsed.size(), 2u * 250u);
  std::map<std::string, bool> python;
  for (size_t i = 0; i < parsed.size(); i += 2) python[parsed[i]] = parsed[i + 1] == "1";
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(kSuiteDir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    const bool ours = IsJSONText(testutil::ReadFile(entry.path()));
    if (auto it = python.find(name); it != python.end()) {
      ++compared;
      EXPECT_EQ(ours, it->second);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ours);
    } else if (name.starts_with("y_")) {
      EXPECT_TRUE(ours);
    }
  }
  EXPECT_EQ(compared * 2, static_cast<int>(parsed.size()));
}

// Every generated document is well formed, whatever its escapes and white space.
TEST(PythonOracle, SyntaxCheckAcceptsGeneratedDocuments) {
  const auto parsed = ReadRecords(RunOracle({"generate", "7", "2000"}));
  ASSERT_EQ(parsed.size(), 3u * 2000u);
  for (size_t i = 0; i < parsed.size(); i += 3) EXPECT_TRUE(IsJSONText(parsed[i])) << parsed[i];
}

}  // namespace
}  // namespace darovidiz::canonical
