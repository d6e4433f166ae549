/*
 * Runs Accept over a table of components and versions, and checks both the message and the typed
 * detail behind each refusal. The rows depend on the ranges in the registry, so raising a
 * component's minimum or current version means changing its rows here too.
 */
#include "internal/contract/contract.h"

#include <gtest/gtest.h>

namespace darovidiz::contract {
namespace {

TEST(Contract, AcceptAnswersPerRow) {
  struct Case {
    std::string component;
    int64_t version;
    std::string reason;  // empty: accepted
    std::string text;
  } cases[] = {
      {"core.resume_manifest", 1, "", ""},
      {"core.resume_manifest", 2, "newer_than_reader",
       "core.resume_manifest version 2 is newer than the supported version 1"},
      {"core.resume_manifest", 0, "retired",
       "core.resume_manifest version 0 is below the supported floor 1"},
      {"core.resume_manifest", -5, "retired",
       "core.resume_manifest version -5 is below the supported floor 1"},
      {"session_host.acp_session_journal", 2, "retired",
       "session_host.acp_session_journal version 2 is below the supported floor 3"},
      {"session_host.acp_session_journal", 3, "", ""},
      {"session_host.acp_route_identity", 2, "", ""},
      {"core.unknown\n", 1, "unknown_component",
       "unregistered contract component \"core.unknown\\n\""},
      {"Core.resume_manifest", 1, "unknown_component",
       "unregistered contract component \"Core.resume_manifest\""},
  };
  for (const auto& c : cases) {
    auto err = Accept(c.component, c.version);
    // An accepted version has no error to look into, so the row ends here.
    if (c.reason.empty()) {
      EXPECT_FALSE(err.has_value()) << c.component << " " << c.version;
      continue;
    }
    ASSERT_TRUE(err.has_value()) << c.component << " " << c.version;
    EXPECT_EQ(err->Message(), c.text);
    const auto* detail = errors::As<UnsupportedVersionError>(*err);
    // The fields are read through this pointer next, so a missing detail must stop the test.
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->reason, c.reason);
    EXPECT_EQ(detail->version, c.version);
    if (c.reason == "unknown_component") {
      // An unregistered name has no row to copy, so Support keeps its defaults; the requested name
      // is found only in the message and in the detail's own component.
      EXPECT_TRUE(detail->supported.component.empty());
      EXPECT_EQ(detail->supported.current, 0);
    } else {
      EXPECT_EQ(detail->supported.component, c.component);
    }
  }
}

}  // namespace
}  // namespace darovidiz::contract
