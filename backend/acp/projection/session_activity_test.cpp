/*
 * Drives a whole PublicTaskProjector with JSON session updates and checks the session events that
 * come out: titles, compaction phases and file counts. The builders near the top write the update
 * texts, New opens a turn for session "s", and Session boils the projected events down to words
 * such as "files:1/0". Table cases take a fresh projector each, while tests of limits and lasting
 * state keep one through many updates.
 */
#include "acp/projection/session_activity.h"

#include <gtest/gtest.h>

#include "acp/projection/projector.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

// Goes through the canonical encoder so that quotes and line breaks in a title or path, as in
// "Two\n  lines", arrive as valid JSON escapes.
std::string Quoted(std::string_view s) {
  canonical::Value v{std::string(s)};
  return canonical::Encode(v).value();
}

std::string TitleUpdate(std::string_view title) {
  return R"({"sessionUpdate":"session_info_update","title":)" + Quoted(title) + "}";
}

// The comma after the id is always written, so rest must hold at least one member. The id and rest
// go in unescaped.
std::string Tool(std::string_view kind_of_update, std::string_view id, std::string_view rest) {
  return R"({"sessionUpdate":")" + std::string(kind_of_update) + R"(","toolCallId":")" +
         std::string(id) + "\"," + std::string(rest) + "}";
}

std::string Read(std::string_view id, std::string_view path, std::string_view status) {
  return Tool("tool_call", id,
              R"("kind":"read","status":")" + std::string(status) + R"(","locations":[{"path":)" +
                  Quoted(path) + "}]");
}

// The last argument is the metadata key under which CanonicalCallsCountNoFiles puts its tool
// description, so the two must agree.
std::unique_ptr<PublicTaskProjector> New(std::string_view profile = "p") {
  auto p = std::move(PublicTaskProjector::New("", profile, 0, nullptr, "x/tool").value());
  p->BeginTurn("s");
  return p;
}

// The session events an update yields, as type:detail words.
std::vector<std::string> Session(PublicTaskProjector& p, std::string_view update) {
  // Events of other types, such as tool_activity, are dropped here, so an empty result means no
  // session event rather than no event at all.
  std::vector<std::string> out;
  for (const PublicEvent& e : p.Project("s", JSON(update))) {
    if (e.type == "session_title") out.push_back("title:" + e.title);
    if (e.type == "session_phase") out.push_back("phase:" + e.activity);
    if (e.type == "session_activity") {
      out.push_back("files:" + std::to_string(e.files_read) + "/" + std::to_string(e.files_edited));
    }
  }
  return out;
}

// A title of 512 characters is taken and cut to 256, while one of 513 is refused whole. The
// accepted "Session binding not found" shows that words like those of a failure report pass when
// the tool is not named.
TEST(SessionTitle, AcceptedAndRefusedTitles) {
  struct Case {
    std::string title;
    std::string want;  // "" for no event
  } cases[] = {
      {"Fix the parser", "Fix the parser"},
      {std::string(512, 'a'), std::string(256, 'a')},
      {std::string(513, 'a'), ""},
      {"", ""},
      {"  VANTOREL Chat Title Request!  ", ""},
      {"Vantorel chat title request.", ""},
      {"The vantorel_get_session_binding tool was not found", ""},
      {"vantorel_get_session_binding: Absent", ""},
      {"Session binding not found", "Session binding not found"},
      {"Notes on <VANTOREL_CORE_BINDING>", ""},
      {"Subagent task", ""},
      {"Read /Users/me/notes", ""},
      {"Two\n  lines", "Two lines"},
  };
  for (const Case& c : cases) {
    auto p = New();
    std::vector<std::string> got = Session(*p, TitleUpdate(c.title));
    EXPECT_EQ(got, c.want.empty() ? std::vector<std::string>{}
                                  : std::vector<std::string>{"title:" + c.want})
        << c.title;
  }
  auto p = New();
  EXPECT_TRUE(Session(*p, R"({"sessionUpdate":"session_info_update","title":7})").empty());
}

// The title kept is the last one accepted. It outlives EndTurn, and Clear drops it.
TEST(SessionTitle, RememberedAcrossTurnsUntilCleared) {
  auto p = New();
  EXPECT_TRUE(p->SessionTitle("s").empty());
  Session(*p, TitleUpdate("First"));
  Session(*p, TitleUpdate("Second"));
  static_cast<void>(p->EndTurn("s"));
  p->BeginTurn("s");
  std::vector<PublicEvent> again = p->SessionTitle("s");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, "session_title");
  EXPECT_EQ(again[0].title, "Second");
  EXPECT_GT(again[0].sequence, 0u);
  p->Clear("s");
  EXPECT_TRUE(p->SessionTitle("s").empty());

  // The 129th session's title is shown but not remembered.
  for (int i = 0; i < 128; ++i) {
    // "s" was just cleared, so these 128 sessions take every place there is for remembered titles.
    ASSERT_EQ(p->Project("t" + std::to_string(i), JSON(TitleUpdate("T"))).size(), 1u);
  }
  EXPECT_EQ(p->Project("late", JSON(TitleUpdate("Late"))).size(), 1u);
  EXPECT_TRUE(p->SessionTitle("late").empty());
  // A remembered session may still change its title.
  Session(*p, TitleUpdate("x"));
  // "s" lost its place with Clear and the others fill the table, so "x" is not kept, whereas "t0"
  // still has its place.
  EXPECT_TRUE(p->SessionTitle("s").empty());
  p->Project("t0", JSON(TitleUpdate("Renamed")));
  EXPECT_EQ(p->SessionTitle("t0")[0].title, "Renamed");
}

// Counts are running totals of distinct paths in the turn, written read/edited, and an event comes
// only when something changed: of the reads of x, x and y, the second gives none. In the edit case
// the object without a path and the bare 7 are skipped, which leaves "a" and "b", hence 0/2.
TEST(SessionActivity, FilesReadAndEdited) {
  struct Case {
    std::string name;
    std::vector<std::string> updates;
    std::vector<std::string> want;
  } cases[] = {
      {"a path read twice counts once",
       {Read("a", "src/x.cc", "completed"), Read("b", "src/x.cc", "completed"),
        Read("c", "src/y.cc", "completed")},
       {"files:1/0", "files:2/0"}},
      {"a failed read counts nothing", {Read("a", "src/x.cc", "failed")}, {}},
      {"an edit that completes twice counts once",
       {Tool("tool_call", "e",
             R"("kind":"edit","locations":[{"path":"a"},{"path":"b"},{"line":1},7])"),
        Tool("tool_call_update", "e", R"("status":"completed")"),
        Tool("tool_call_update", "e", R"("status":"completed")")},
       {"files:0/2"}},
      {"locations given late are used",
       {Tool("tool_call", "e", R"("kind":"read")"),
        Tool("tool_call_update", "e", R"("status":"completed","locations":[{"path":"z"}])")},
       {"files:1/0"}},
      {"compaction phases",
       {Tool("tool_call", "k", R"("kind":"other","title":"Compacting context","status":"pending")"),
        Tool("tool_call_update", "k", R"("status":"in_progress")"),
        Tool("tool_call_update", "k", R"("status":"completed")"),
        Tool("tool_call_update", "k", R"("status":"in_progress")")},
       {"phase:compacting_context", "phase:running"}},
      {"an update never creates an entry",
       {Tool("tool_call_update", "u",
             R"("kind":"read","status":"completed","locations":[{"path":"a"}])")},
       {}},
      {"a subagent's call counts nothing",
       {Tool(
           "tool_call", "s1",
           R"("kind":"read","status":"completed","locations":[{"path":"a"}],"_meta":{"claudeCode":{"toolName":"Task"}})")},
       {}},
      {"an unknown _meta keeps the call private",
       {Tool("tool_call", "p1",
             R"("kind":"read","status":"completed","locations":[{"path":"a"}],"_meta":{"v":1})")},
       {}},
  };
  // Each case needs its own projector, since call ids such as "a" and "e" recur and counted files
  // last through the turn.
  for (const Case& c : cases) {
    auto p = New();
    std::vector<std::string> got;
    for (const std::string& u : c.updates) {
      for (std::string& w : Session(*p, u)) got.push_back(std::move(w));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SessionActivity, ToolEventsComeBeforeSessionEvents) {
  auto p = New();
  std::vector<PublicEvent> events = p->Project("s", JSON(Read("a", "f", "completed")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "tool_activity");
  EXPECT_EQ(events[1].type, "session_activity");
  EXPECT_EQ(events[1].files_read, 1);
  EXPECT_EQ(events[0].sequence + 1, events[1].sequence);
}

TEST(SessionActivity, FileSetsAreBounded) {
  auto p = New();
  std::string locations;
  for (int i = 0; i < 512; ++i) {
    locations += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + "\"}";
  }
  // The array holds exactly 512 paths, f0 to f511, so f512 from the next call is a 513th path and
  // changes nothing.
  std::vector<std::string> got =
      Session(*p, Tool("tool_call", "a",
                       R"("kind":"read","status":"completed","locations":[)" + locations + "]"));
  EXPECT_EQ(got, (std::vector<std::string>{"files:512/0"}));
  EXPECT_TRUE(Session(*p, Read("b", "f512", "completed")).empty());
  // A longer locations array is ignored whole.
  auto q = New();
  EXPECT_TRUE(Session(*q, Tool("tool_call", "a",
                               R"("kind":"read","status":"completed","locations":[)" + locations +
                                   R"(,{"path":"extra"}])"))
                  .empty());
}

// The Grok native profile is needed for the metadata to be taken as canonical; under another
// profile the call would be hidden and the count would be empty for a different reason.
TEST(SessionActivity, CanonicalCallsCountNoFiles) {
  auto p = New("grok:native:" + std::string(64, 'd'));
  const std::string meta =
      R"("_meta":{"x/tool":{"version":1,"name":"edit","kind":"edit","namespace":"grok_build","label":"Edit","read_only":false}})";
  std::vector<std::string> got =
      Session(*p, Tool("tool_call", "g",
                       R"("kind":"edit","status":"completed","locations":[{"path":"a"}],)" + meta));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace darovidiz::acp
