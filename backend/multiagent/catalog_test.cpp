/*
 * Checks the search normalisation, and Find and Resolve against a fake runtime whose "codex" host
 * mixes accepted capabilities with ones that each break a rule. The fixture fills the fake before
 * each test, and the catalog reads it through a pointer. The tests cover what is listed and in
 * which order, which error wins, and how duplicates and efforts are settled.
 */
#include "multiagent/catalog.h"

#include "multiagent/catalog_testing.h"

#include <gtest/gtest.h>

namespace darovidiz::multiagent {
namespace {

using sessionhost::host::ModelCapability;
const Context kCtx;

// Reduces models to their selectors, so that an expectation shows order and duplicates at once.
std::vector<std::string> Selectors(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const Model& m : models) out.push_back(m.selector);
  return out;
}

// Of the nine "codex" capabilities only m1, m2 and ok-long are accepted. "claude" reports z9 twice
// with different efforts, and "offline" is allowed but has no entry, so the fake fails for it.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> efforts17;
    // Seventeen distinct efforts with a listed default, so the count, one over kMaxEfforts, is the
    // sole reason for rejection.
    for (int i = 0; i < 17; ++i) efforts17.push_back("e" + std::to_string(i));
    runtime_.hosts["codex"] = {
        Cap("m2", "GPT Five_Mini-Fast"),
        Cap("m1", "Alpha"),
        Cap("bad-17", "Seventeen", efforts17, "e0"),
        Cap("bad-repeat", "Repeat", {"low", "low"}),
        Cap("bad-default", "Default", {"low"}, "high"),
        Cap("bad-space", "Trailing "),
        Cap("bad-long", std::string(241, 'l')),
        Cap("ok-long", std::string(240, 'l')),
        Cap("bad/slash", "Slash"),
    };
    runtime_.hosts["claude"] = {Cap("z9", "Zed"), Cap("z9", "Zed second", {"max"}, "max")};
  }
  // Declared before the catalog that holds its address, so it is built first and destroyed last.
  FakeRuntimeCatalog runtime_;
  Catalog catalog_{&runtime_};
  // The hosts are deliberately out of order here, so the ascending order of the calls can only
  // come from Find.
  Policy policy_{1, true, {"codex", "claude", "offline"}};
};

TEST(NormalizedSearchTest, Normalises) {
  EXPECT_EQ(NormalizedSearch("  GPT five_mini-FAST \t"), "gpt five mini fast");
  // U+0085 and U+00A0 take two bytes each in UTF-8 and count as white space, so the pair collapses
  // to one space.
  EXPECT_EQ(NormalizedSearch("a\u0085\u00a0b"), "a b");
  EXPECT_EQ(NormalizedSearch(" _- "), "");
  EXPECT_EQ(NormalizedSearch("Ä"), "ä");
}

TEST_F(CatalogTest, FindsTheVerifiedModelsOfAllowedHostsSortedThenCut) {
  auto all = catalog_.Find(kCtx, policy_, "", 100);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Selectors(*all), (std::vector<std::string>{"claude/z9", "claude/z9", "codex/m1",
                                                       "codex/m2", "codex/ok-long"}));
  // Hosts asked once each in ascending order; the one without an answer left out.
  EXPECT_EQ(runtime_.asked, (std::vector<std::string>{"claude", "codex", "offline"}));
  EXPECT_EQ((*all)[2],
            (Model{"codex", "codex", "m1", "Alpha", "codex/m1", "low", {"low", "high"}}));

  // The cut follows the sort: "claude/z9" wins although the policy names "codex" first.
  auto first = catalog_.Find(kCtx, policy_, "", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(Selectors(*first), std::vector<std::string>{"claude/z9"});

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"   ", {"claude/z9", "claude/z9", "codex/m1", "codex/m2", "codex/ok-long"}},
           {"_-", {"claude/z9", "claude/z9", "codex/m1", "codex/m2", "codex/ok-long"}},
           {" FIVE_mini-fast ", {"codex/m2"}},
           {"codex/m", {"codex/m1", "codex/m2"}},
           {"z9 zed", {"claude/z9", "claude/z9"}},
           {"nothing", {}},
       }) {
    auto got = catalog_.Find(kCtx, policy_, c.query, 100);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(Selectors(*got), c.want) << c.query;
  }
}

TEST_F(CatalogTest, FindRefusals) {
  struct Case {
    std::string label;
    Policy policy;
    std::string query;
    int64_t limit;
    const Error* want;
  };
  // Each row breaks one rule, except the disabled policy with limit 0, which shows that
  // kErrDisabled is decided before the arguments are checked. The NUL query passes its length
  // because the literal would otherwise end at "a".
  for (const Case& c : std::vector<Case>{
           {"limit 0", policy_, "", 0, &kErrInvalid},
           {"limit 101", policy_, "", 101, &kErrInvalid},
           {"1025-byte query", policy_, std::string(1025, 'q'), 10, &kErrInvalid},
           {"query with NUL", policy_, std::string("a\0b", 3), 10, &kErrInvalid},
           {"disabled before malformed", Policy{1, false, {"codex"}}, "", 0, &kErrDisabled},
           {"invalid policy", Policy{1, true, {"codex", "codex"}}, "", 10, &kErrDisabled},
       }) {
    auto got = catalog_.Find(kCtx, c.policy, c.query, c.limit);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().SameAs(*c.want)) << c.label;
  }
  // Both bounds are inclusive, and a query that matches nothing still succeeds, with an empty
  // list.
  EXPECT_TRUE(catalog_.Find(kCtx, policy_, std::string(1024, 'q'), 100));
  Catalog none;
  auto got = none.Find(kCtx, policy_, "", 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrDisabled));
}

TEST_F(CatalogTest, Resolves) {
  struct Case {
    std::string label;
    std::string selector;
    std::string effort;
    std::string want;  // the chosen effort, or "" for unavailable
  };
  // The first z9 offers low and high and the second only max, so asking for max fails and the
  // default is low.
  for (const Case& c : std::vector<Case>{
           {"default effort", "codex/m1", "", "low"},
           {"named effort", "codex/m1", "high", "high"},
           {"effort not offered", "codex/m1", "max", ""},
           {"first capability decides", "claude/z9", "max", ""},
           {"first capability's default", "claude/z9", "", "low"},
           {"rejected capability", "codex/bad-default", "", ""},
           {"two slashes", "codex/m1/x", "", ""},
           {"empty model", "codex/", "", ""},
           {"empty host", "/m1", "", ""},
           {"host not allowed", "gemini/m1", "", ""},
           {"host not connected", "offline/m1", "", ""},
           {"unknown model", "codex/m3", "", ""},
       }) {
    // The runtime does know this model, so the refusal must come from the policy's host list.
    if (c.selector.starts_with("gemini")) runtime_.hosts["gemini"] = {Cap("m1", "G")};
    auto got = catalog_.Resolve(kCtx, policy_, c.selector, c.effort);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_TRUE(got.error().SameAs(kErrUnavailable)) << c.label << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(got->default_effort, c.want) << c.label;
      EXPECT_EQ(got->selector, c.selector) << c.label;
    }
  }
  // A policy that is off gives kErrDisabled, not the kErrUnavailable used for selectors that do
  // not resolve.
  auto off = catalog_.Resolve(kCtx, Policy{1, false, {"codex"}}, "codex/m1", "");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().SameAs(kErrDisabled));
}

}  // namespace
}  // namespace darovidiz::multiagent
