/*
 * Checks single diff blocks against the candidate rules and then whole updates against the
 * reduction. Results are compared as encoded text whose members come out in alphabetical order, so
 * the expected literals are written that way. The reduction test is one long sequence over a
 * shared set of calls: each step relies on the ids that earlier steps did or did not add.
 */
#include "acp/projection/edit_update.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// Numbers read as floats, as the connection reads session updates: a deep copy keeps them so.
canonical::Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

// Returns a complete _meta object. The added count is spliced in raw so that it can be 2.5, and
// extra must start with a comma, as it lands inside diffStats after removed.
std::string Vendor(std::string_view added, std::string_view extra = "") {
  return R"({"vantorelVendor":{"desktop":{"version":1,"diffStats":{"version":1,"added":)" +
         std::string(added) + R"(,"removed":0)" + std::string(extra) + "}}}}";
}
// Here extra also starts with a comma and becomes a further member of the edit metadata itself,
// after newPath.
std::string Edit(std::string_view kind, std::string_view old_path, std::string_view new_path,
                 std::string_view extra = "") {
  return R"({"vantorelEdit":{"schemaVersion":1,"kind":")" + std::string(kind) + R"(","oldPath":")" +
         std::string(old_path) + R"(","newPath":")" + std::string(new_path) + "\"" +
         std::string(extra) + "}}";
}

TEST(EditDiffCandidate, Blocks) {
  // The object is left open on purpose; block() appends members and closes it. The row that puts
  // kind beside the vendor data cuts the opening brace and name off the Vendor text, and the brace
  // left at its end closes _meta.
  const std::string base = R"({"type":"diff","path":"a","oldText":null,"newText":"n")";
  auto block = [&](std::string_view more) { return base + std::string(more) + "}"; };
  struct Case {
    std::string name, block;
    std::string want;  // encoded candidate, "" for none
  } cases[] = {
      {"bare", block(""), R"({"newText":"n","oldText":null,"path":"a","type":"diff"})"},
      {"public channel", block(R"(,"channel":"public","phase":null)"),
       R"({"newText":"n","oldText":null,"path":"a","type":"diff"})"},
      {"private channel", block(R"(,"channel":"private")"), ""},
      {"text of another type", R"({"type":"diff","path":"a","newText":5})", ""},
      {"kind kept, vendor checked and dropped",
       block(R"(,"_meta":{"kind":"add","vantorelVendor":)" +
             Vendor("3").substr(std::string_view(R"({"vantorelVendor":)").size())),
       R"({"_meta":{"kind":"add"},"newText":"n","oldText":null,"path":"a","type":"diff"})"},
      {"kind outside", block(R"(,"_meta":{"kind":"rename"})"), ""},
      {"added 2^30", block(R"(,"_meta":)" + Vendor("1073741824")),
       R"({"newText":"n","oldText":null,"path":"a","type":"diff"})"},
      {"added 2^30+1", block(R"(,"_meta":)" + Vendor("1073741825")), ""},
      {"added 2.5", block(R"(,"_meta":)" + Vendor("2.5")), ""},
      {"diff stats with a fourth member", block(R"(,"_meta":)" + Vendor("1", R"(,"x":1)")), ""},
      {"edit metadata copied", block(R"(,"_meta":)" + Edit("rename", "old", "a")),
       R"({"_meta":{"vantorelEdit":{"kind":"rename","newPath":"a","oldPath":"old","schemaVersion":1.0}},"newText":"n","oldText":null,"path":"a","type":"diff"})"},
      {"oldPath 1024 bytes", block(R"(,"_meta":)" + Edit("rename", std::string(1024, 'o'), "a")),
       "ok"},
      {"oldPath 1025 bytes", block(R"(,"_meta":)" + Edit("rename", std::string(1025, 'o'), "a")),
       ""},
      {"edit metadata with a fifth member",
       block(R"(,"_meta":)" + Edit("add", "", "a", R"(,"x":1)")), ""},
      {"unknown _meta member", block(R"(,"_meta":{"other":{}})"), ""},
      {"_meta not an object", block(R"(,"_meta":"x")"), ""},
  };
  for (const Case& c : cases) {
    std::optional<canonical::Value> got = PrivateEditDiffCandidate(JSON(c.block));
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else if (c.want == "ok") {
      // For the path of exactly 1024 bytes it is enough that a candidate exists; with one byte
      // more there must be none.
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // Values are copied as they were read, so a schemaVersion written as 1 in the block is
      // expected as 1.0.
      EXPECT_EQ(canonical::Encode(*got).value(), c.want) << c.name;
    }
  }
}

TEST(EditUpdateReduction, CallsAndShapes) {
  std::set<std::string> calls;
  auto reduce = [&](std::string_view update) {
    std::optional<canonical::Value> got = ReduceEditUpdate(JSON(update), calls);
    return got ? canonical::Encode(*got).value() : std::string("<none>");
  };
  // The second block is no diff. It must vanish from the output without causing a rejection.
  const std::string diff = R"([{"type":"diff","path":"a","newText":"n"},{"type":"content"}])";
  // The diff does not help a call of kind "read": it is ignored and its id is not stored, which
  // the count of 128 below relies on.
  EXPECT_EQ(reduce(R"({"sessionUpdate":"tool_call","toolCallId":"r","kind":"read","content":)" +
                   diff + "}"),
            "<none>");
  EXPECT_EQ(reduce(R"({"sessionUpdate":"tool_call_update","toolCallId":"u","status":"completed"})"),
            "<none>");
  // From here on "e" is a known call, and the steps below build on that.
  EXPECT_EQ(
      reduce(R"({"sessionUpdate":"tool_call","toolCallId":"e","kind":"edit","content":)" + diff +
             "}"),
      R"({"content":[{"newText":"n","path":"a","type":"diff"}],"kind":"edit","sessionUpdate":"tool_call","toolCallId":"e"})");
  // Ill-shaped updates of a known call are rejections.
  for (std::string_view bad : {R"("status":"cancelled")", R"("kind":"read")", R"("_meta":{"x":1})",
                               R"("phase":"draft")", R"("content":{})"}) {
    // The answer stays the same for all five, so a rejection does not remove the call from the
    // set. The kind is missing from it because only a rejected tool_call repeats its kind.
    EXPECT_EQ(
        reduce(R"({"sessionUpdate":"tool_call_update","toolCallId":"e",)" + std::string(bad) + "}"),
        R"({"_meta":{"vantorelEditRejected":true},"sessionUpdate":"tool_call_update","toolCallId":"e"})")
        << bad;
  }
  // An empty _meta is accepted and left out. The update passes although the same call was rejected
  // five times before, since the set holds ids and no verdicts.
  EXPECT_EQ(
      reduce(
          R"({"sessionUpdate":"tool_call_update","toolCallId":"e","_meta":{},"status":"declined"})"),
      R"({"sessionUpdate":"tool_call_update","status":"declined","toolCallId":"e"})");
  // 127 more calls fill the set; the 129th is rejected and not remembered.
  for (int i = 0; i < 127; ++i) {
    reduce(R"({"sessionUpdate":"tool_call","toolCallId":"c)" + std::to_string(i) +
           R"(","kind":"delete","content":)" + diff + "}");
  }
  // "e" and c0 to c126 make 1 + 127 = 128.
  EXPECT_EQ(calls.size(), 128u);
  EXPECT_EQ(
      reduce(R"({"sessionUpdate":"tool_call","toolCallId":"late","kind":"edit","content":)" + diff +
             "}"),
      R"({"_meta":{"vantorelEditRejected":true},"kind":"edit","sessionUpdate":"tool_call","toolCallId":"late"})");
  EXPECT_FALSE(calls.contains("late"));
  // As "late" was not stored, its completion looks like one of an unrelated call and gives
  // nothing, not even a second rejection.
  EXPECT_EQ(
      reduce(R"({"sessionUpdate":"tool_call_update","toolCallId":"late","status":"completed"})"),
      "<none>");
}

}  // namespace
}  // namespace darovidiz::acp
