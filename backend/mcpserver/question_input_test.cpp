/*
 * Runs one table of JSON requests through the decoder and the question check, and compares each
 * outcome with the expected error text. The cases build on a minimal valid question, and several
 * stand on both sides of a limit. The helpers that build the bodies are local to the single test.
 */
#include "mcpserver/question_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::mcpserver {
namespace {

TEST(QuestionInputTest, Table) {
  const std::string q = R"({"id":"q1","question":"Which?"})";
  // The default id is exactly 8 bytes, the least allowed. Of the two ids passed in below, short
  // fails on length, while the eight spaces are long enough and fail as blank.
  auto body = [](const std::string& questions, std::string id = "req-0001") {
    return R"({"questions":[)" + questions + R"(],"request_id":")" + id + R"("})";
  };
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
  };
  // Gives o0 to o7, with a comma before each but the first. The ids differ, so the case that
  // appends o9 is refused for its nine options and not for a duplicate.
  const std::string opts8 = [] {
    std::string o;
    for (int i = 0; i < 8; ++i)
      o += std::string(i ? "," : "") + R"({"id":"o)" + std::to_string(i) + R"(","label":"L"})";
    return o;
  }();
  const std::vector<Case> cases = {
      {body(q), ""},
      {body(q + "," + R"({"id":"q2","question":"And?"})" + "," + R"({"id":"q3","question":"So?"})"),
       ""},
      {body(q + "," + q), "invalid question"},
      {body(""), "invalid question"},
      {body(q + "," +
            R"({"id":"q2","question":"a"},{"id":"q3","question":"b"},{"id":"q4","question":"c"})"),
       "invalid question"},
      {body(q, "short"), "invalid question"},
      {body(q, "        "), "invalid question"},
      {body(R"({"id":"q1","question":"tab\tand\nline"})"), ""},
      {body(R"({"id":"q1","question":"esc\u001b"})"), "invalid question"},
      // Tab, line feed and carriage return pass; every other C0 or C1 control and the
      // bidirectional overrides and isolates are refused.
      {body(R"({"id":"q1","question":"cr\r\nlf\ttab"})"), ""},
      {body(R"({"id":"q1","question":"bell\u0007"})"), "invalid question"},
      {body(R"({"id":"q1","question":"del\u007f"})"), "invalid question"},
      {body(R"({"id":"q1","question":"c1\u0085"})"), "invalid question"},
      {body(R"({"id":"q1","question":"rlo\u202e"})"), "invalid question"},
      {body(R"({"id":"q1","question":"lre\u202a"})"), "invalid question"},
      {body(R"({"id":"q1","question":"lri\u2066"})"), "invalid question"},
      {body(R"({"id":"q1","question":"pdi\u2069"})"), "invalid question"},
      {body(R"({"id":"q1","question":"ok\u2065\u206a"})"), ""},
      {body(R"({"id":"q1","header":")" + std::string(80, 'h') + R"(","question":"x"})"), ""},
      {body(R"({"id":"q1","question":"   "})"), "invalid question"},
      {body(R"({"id":"q1","header":"","question":"x"})"), ""},
      {body(R"({"id":"q1","header":")" + std::string(81, 'h') + R"(","question":"x"})"),
       "invalid question"},
      {body(R"({"id":"q1","question":"x","options":[)" + opts8 + "]}"), ""},
      {body(R"({"id":"q1","question":"x","options":[)" + opts8 + R"(,{"id":"o9","label":"L"}]})"),
       "invalid question"},
      {body(
           R"({"id":"q1","question":"x","options":[{"id":"a","label":"L"},{"id":"a","label":"M"}]})"),
       "invalid question"},
      {body(R"({"id":"q1","question":"x","allow_free_text":false})"), "question has no input"},
      {body(
           R"({"id":"q1","question":"x","allow_free_text":false,"options":[{"id":"a","label":"L"}]})"),
       ""},
      {body(R"({"id":"q1","question":"x","color":"red"})"), "invalid question"},
      {R"({"request_id":"req-0001","questions":[{"id":"q1","question":"x"}],"extra":1})",
       "invalid question"},
  };
  for (const Case& c : cases) {
    auto v = canonical::Decode(c.json);
    // Fatal, since the next step reads the value: a case that is not a JSON object ends the test
    // and leaves the later cases unrun.
    ASSERT_TRUE(v && v->IsObject()) << c.json;
    auto st = QuestionInput(canonical::Object(v->AsObject()));
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value()) << c.json;
    } else {
      // Fatal as well, because the error is there to read only in a failed status; a wrong message
      // still lets the next cases run.
      ASSERT_FALSE(st.has_value()) << c.json;
      EXPECT_EQ(st.error().Message(), c.message) << c.json;
    }
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
