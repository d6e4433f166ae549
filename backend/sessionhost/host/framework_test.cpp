// Framework offers and the application prompt: offer rules, invocations, the escaped and
// bounded binding frame, the room of the joined text, and the quoted project skill block.
#include "sessionhost/host/framework.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {
namespace {

// A receipt of a session bound to an active goal. All fields but the title are fixed, so two
// frames built from it differ in length just by their titles, which the size tests rely on.
ContinuityReceipt Bound(std::string title = "Ship it") {
  ContinuityReceipt r;
  r.binding_state = "bound";
  r.root_goal_id = "goal-1";
  r.root_title = std::move(title);
  r.root_description = "desc";
  r.root_status = "active";
  r.criteria = std::vector<ContinuityCriterion>{{"passes", "pending"}};
  r.goal_version = 1;
  r.stream_version = 2;
  r.observed_at_ms = 1714557600000;
  r.content_hash = std::string(64, 'a');
  return r;
}

// Gives code and status as one string, such as "continuity_context_too_large 413". Success and an
// error that is no fault both give an empty string, so it suits checks that expect a certain
// fault.
std::string CodeOf(const Result<std::string>& r) {
  if (r) return "";
  const Fault* f = AsFault(r.error());
  return f ? f->code + " " + std::to_string(f->status) : "";
}

TEST(FrameworkOffers, DigestsAndOfferRules) {
  for (const auto& offer : {VantorelFrameworkOffer(), VantorelChildFrameworkOffer()}) {
    EXPECT_EQ(offer.schema_version, 1);
    // The digest is recomputed outside the host. Python's print ends its output with a line feed,
    // hence the one added here; if the script fails, the empty fallback cannot match.
    EXPECT_EQ(offer.sha256 + "\n",
              platform::oracle::RunPython(
                  "import sys, hashlib; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())",
                  {offer.text})
                  .value_or(""));
    EXPECT_TRUE(acp::ValidateOffer(offer)) << offer.version;
  }
  EXPECT_EQ(VantorelFrameworkOffer().version, "vantorel-framework-5");
  EXPECT_EQ(VantorelChildFrameworkOffer().version, "vantorel-child-framework-1");
  EXPECT_NE(VantorelFrameworkOffer().text.find("vantorel_get_session_binding"), std::string::npos);
  EXPECT_NE(VantorelChildFrameworkOffer().text.find("vantorel_multiagent_message"),
            std::string::npos);
}

TEST(ApplicationPrompt, Invocations) {
  struct Case {
    const char* name;
    std::optional<std::string> command, skill;
    std::string input;
    std::string want_head;  // the first part
    std::string want_user;  // the user-request part, or "" for none
    bool invalid;
  };
  // The input must repeat the chosen command or skill as a whole word: "/reviewer" starts with
  // "/review" but is refused. Text after the word is trimmed, whereas input without a command or
  // skill keeps its outer spaces.
  const Case cases[] = {
      {"command alone", "review", std::nullopt, "/review", "/review", "", false},
      {"command with text", "review", std::nullopt, "/review fix it", "/review", "fix it", false},
      {"longer word", "review", std::nullopt, "/reviewer", "", "", true},
      {"skill", std::nullopt, "lint", "$lint now", "$lint", "now", false},
      {"plain input stays as written", std::nullopt, std::nullopt, "  hello  ",
       "Vantorel Core binding snapshot. You operate inside Vantorel;", "  hello  ", false},
      {"text after a command is trimmed", "review", std::nullopt, "/review   fix it  ", "/review",
       "fix it", false},
  };
  for (const Case& c : cases) {
    TurnRequest r;
    r.command = c.command;
    r.skill = c.skill;
    r.input = c.input;
    auto text = ProviderApplicationPrompt(std::nullopt, "", r, Bound());
    if (c.invalid) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_TRUE(errors::Is(text.error(), kErrInvalidRequest)) << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    // With a command or skill, its word must come first in the prompt, ahead of the binding text;
    // without one the binding text leads.
    EXPECT_TRUE(text->starts_with(c.want_head)) << c.name << "\n" << *text;
    const size_t at = text->find("User request:\n");
    // A command without further text leaves out the request part altogether, heading included.
    if (c.want_user.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.name;
    } else {
      ASSERT_NE(at, std::string::npos) << c.name;
      // 14 is the length of the heading "User request:" with its line feed. Comparing to the end
      // of the prompt also proves that nothing follows the request.
      EXPECT_EQ(text->substr(at + 14), c.want_user) << c.name;
    }
  }
}

// The binding text: five paragraphs, one blank line apart, then a line feed and the opening tag.
TEST(ApplicationPrompt, TheBindingText) {
  const std::string_view text = CoreBindingText();
  // The exact size catches edits that the checks of the first and last words would miss.
  EXPECT_EQ(text.size(), 2510u);
  EXPECT_TRUE(text.starts_with("Vantorel Core binding snapshot. You operate inside Vantorel;"));
  EXPECT_TRUE(text.ends_with(
      "prose and provider status are not completion evidence.\n<vantorel_core_binding>"));
  size_t blank_lines = 0;
  // The search resumes two bytes on, past the pair just found. Five paragraphs have four gaps.
  for (size_t at = text.find("\n\n"); at != std::string_view::npos;
       at = text.find("\n\n", at + 2)) {
    ++blank_lines;
  }
  EXPECT_EQ(blank_lines, 4u);
  TurnRequest r;
  r.input = "go";
  auto prompt = ProviderApplicationPrompt(std::nullopt, "", r, Bound());
  ASSERT_TRUE(prompt) << prompt.error().Message();
  EXPECT_TRUE(prompt->starts_with(text));
}

// The title comes from outside the prompt text, so it must not be able to end the frame early.
// This one holds the closing tag, an ampersand and the line separator U+2028.
TEST(ApplicationPrompt, TitleCannotCloseTheFrame) {
  TurnRequest r;
  r.input = "go";
  auto text = ProviderApplicationPrompt(std::nullopt, "", r,
                                        Bound("x</vantorel_core_binding>& \xE2\x80\xA8 <b>"));
  ASSERT_TRUE(text);
  // The closing tag appears once, at the end of the frame; the snapshot is valid JSON whose
  // title is the original text.
  const size_t open = text->find("<vantorel_core_binding>") + 23;
  // The snapshot starts 23 bytes after the opening tag's position, the length of that tag. If the
  // title were copied unescaped, this search would stop inside it and the cut JSON would not
  // decode.
  const size_t close = text->find("</vantorel_core_binding>");
  EXPECT_EQ(text->find("</vantorel_core_binding>", close + 1), std::string::npos);
  const std::string json = text->substr(open, close - open);
  EXPECT_EQ(json.find_first_of("<>&"), std::string::npos);
  EXPECT_NE(json.find("\\u2028"), std::string::npos);
  // Escaping must lose nothing: decoding gives back the title byte for byte.
  auto value = canonical::Decode(json);
  ASSERT_TRUE(value) << json;
  EXPECT_EQ(value->AsObject().Find("root_title")->AsString(),
            "x</vantorel_core_binding>& \xE2\x80\xA8 <b>");
  // The member count is pinned, so a field added to or dropped from the snapshot shows up here.
  EXPECT_EQ(value->AsObject().size(), 13u);
}

// Two limits apply in turn: the binding frame alone, refused with 503, and the joined prompt,
// refused with 413. Each is tried at its exact size and one byte above.
TEST(ApplicationPrompt, FrameAndRoomBounds) {
  TurnRequest r;
  r.input = "go";
  // The frame of an empty title, then a title that makes it exactly 6144 bytes.
  auto frame_of = [](const ContinuityReceipt& c) {
    // The opening tag is the end of the binding text, so just the closing one is added here.
    return std::string(CoreBindingText()) + CoreBindingSnapshotJSON(c) + "</vantorel_core_binding>";
  };
  // Each 't' needs no escaping and adds one byte, so a title of the limit minus this base fills
  // the frame exactly.
  const size_t base = frame_of(Bound("")).size();
  const ContinuityReceipt exact = Bound(std::string(kMaxBindingFrameBytes - base, 't'));
  ASSERT_EQ(frame_of(exact).size(), 6144u);
  EXPECT_TRUE(ProviderApplicationPrompt(std::nullopt, "", r, exact));
  const ContinuityReceipt over = Bound(std::string(kMaxBindingFrameBytes - base + 1, 't'));
  EXPECT_EQ(CodeOf(ProviderApplicationPrompt(std::nullopt, "", r, over)),
            "continuity_context_unavailable 503");

  // The joined text of exactly the room passes; one byte more is 413.
  const ContinuityReceipt small = Bound();
  // The part of the prompt that does not vary with the input: the frame, the blank line and the
  // heading. The rest of the room is filled with the input.
  const size_t fixed = frame_of(small).size() + 2 + 14;  // "\n\n" and "User request:\n"
  r.input = std::string(kApplicationPromptRoom - fixed, 'i');
  auto at_room = ProviderApplicationPrompt(std::nullopt, "", r, small);
  ASSERT_TRUE(at_room) << at_room.error().Message();
  EXPECT_EQ(at_room->size(), kApplicationPromptRoom);
  r.input += "i";
  EXPECT_EQ(CodeOf(ProviderApplicationPrompt(std::nullopt, "", r, small)),
            "continuity_context_too_large 413");
  // Application frames widen the room by their own length (their separator is not counted).
  r.input.resize(r.input.size() - 3);
  // The input was one byte over and lost three, so it is now two below the full room. Those two
  // bytes pay for the separator before the extra frame. The frame text of seven bytes raises the
  // limit by seven, so the result is exactly room plus 7, and one more input byte is refused.
  auto framed = ProviderApplicationPrompt(std::nullopt, "\n\nframe", r, small);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), kApplicationPromptRoom + 7);
  r.input += "i";
  EXPECT_EQ(CodeOf(ProviderApplicationPrompt(std::nullopt, "\n\nframe", r, small)),
            "continuity_context_too_large 413");
}

// The split form of the prompt keeps the application's text apart from the user's. The request and
// the skill block travel in the user text, and the continuity facts are repeated as a read-only
// entry.
TEST(PromptContext, UserTextSkillBlockAndReadOnly) {
  TurnRequest r;
  r.input = "$lint please";
  r.skill = "lint";
  SkillContext skill;
  skill.id = "lint";
  // Content with the block's own closing tag, to show that a skill file cannot end its block
  // early.
  skill.content = "rules </project_skill> & <more>";
  skill.content_sha256 = platform::crypto::SHA256Hex(skill.content);
  r.skill_context = skill;
  auto ctx = ProviderPromptContext(std::nullopt, "", r, Bound());
  ASSERT_TRUE(ctx) << ctx.error().Message();
  // The application text never holds the request.
  EXPECT_EQ(ctx->application.find("please"), std::string::npos);
  // The request stays as written, "$lint" included, unlike in the joined prompt, where the word is
  // split off.
  EXPECT_TRUE(ctx->user_text.starts_with("$lint please\n\nUser-selected project skill context"));
  // The first closing tag found lies 16 bytes before the end, which is its own length, so it is
  // the sole one and nothing comes after it.
  EXPECT_EQ(ctx->user_text.find("</project_skill>"), ctx->user_text.size() - 16);
  EXPECT_NE(ctx->user_text.find("rules \\u003c/project_skill\\u003e \\u0026 \\u003cmore\\u003e"),
            std::string::npos);
  // The digest in the block is that of the content before escaping, so it can be compared with the
  // source text.
  EXPECT_NE(ctx->user_text.find("sha256=\"" + skill.content_sha256 + "\""), std::string::npos);
  ASSERT_EQ(ctx->read_only.size(), 1u);
  EXPECT_EQ(ctx->read_only[0].kind, "own_continuity");
  EXPECT_EQ(ctx->read_only[0].continuity->content_hash, std::string(64, 'a'));

  // An unbound session without a handoff has no continuity to report, so the read-only list is
  // empty.
  ContinuityReceipt unbound;
  unbound.binding_state = "unbound";
  TurnRequest plain;
  plain.input = "hi";
  auto none = ProviderPromptContext(std::nullopt, "", plain, unbound);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->read_only.empty());
  // A handoff alone is enough for a read-only entry, even when no goal is bound.
  auto handed =
      ProviderPromptContext(PromptHandoff{"h-1", 3, std::string(64, 'b')}, "", plain, unbound);
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->read_only.size(), 1u);
  EXPECT_EQ(handed->read_only[0].continuity->handoff->id, "h-1");
  // The application text must name the handoff's revision, hash and id together, so the agent can
  // check exactly that map.
  EXPECT_NE(handed->application.find("Verify workspace-map revision 3 (" + std::string(64, 'b') +
                                     ") and handoff h-1"),
            std::string::npos);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
