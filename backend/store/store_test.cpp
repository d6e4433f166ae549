#include "store/store.h"

#include <gtest/gtest.h>

namespace darovidiz::store {
namespace {

TEST(AdmissionTest, EveryFieldMustBeNonEmpty) {
  const Admission full{"ws", "CreateGoal", "key-1", "hash"};
  struct Case {
    const char* name;
    Admission admission;
    bool valid;
  };
  const Case cases[] = {
      {"full", full, true},
      {"white space only", {" ", "\t", "\n", " "}, true},
      {"no workspace", {"", "CreateGoal", "key-1", "hash"}, false},
      {"no operation", {"ws", "", "key-1", "hash"}, false},
      {"no key", {"ws", "CreateGoal", "", "hash"}, false},
      {"no request hash", {"ws", "CreateGoal", "key-1", ""}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    Status got = c.admission.Validate();
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), kErrInvalidCommandAdmission)) << c.name;
      EXPECT_EQ(got.error().Message(), "invalid command admission") << c.name;
    }
  }
}

TEST(VersionConflictErrorTest, TextLeavesCurrentOutAndUnwrapsToTheSentinel) {
  Error err = AsError(VersionConflictError(kVersionTargetGoal, "g1", 3, 5));
  EXPECT_EQ(err.Message(), "goal \"g1\" expected version 3");
  EXPECT_TRUE(errors::Is(err, kErrVersionConflict));
  EXPECT_FALSE(errors::Is(err, kErrNotFound));

  // Still found through a wrap.
  Error wrapped = errors::Wrap(err, "update goal");
  EXPECT_EQ(wrapped.Message(), "update goal: goal \"g1\" expected version 3");
  EXPECT_TRUE(errors::Is(wrapped, kErrVersionConflict));
  const auto* conflict = errors::As<VersionConflictError>(wrapped);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->target, kVersionTargetGoal);
  EXPECT_EQ(conflict->id, "g1");
  EXPECT_EQ(conflict->expected, 3);
  EXPECT_EQ(conflict->current, 5);
}

TEST(VersionConflictErrorTest, IdIsQuotedWithEscapes) {
  Error err = AsError(VersionConflictError(kVersionTargetRootStream, "a\"b\n", -1, std::nullopt));
  EXPECT_EQ(err.Message(), "root_stream \"a\\\"b\\n\" expected version -1");
  EXPECT_EQ(errors::As<VersionConflictError>(err)->current, std::nullopt);
}

}  // namespace
}  // namespace darovidiz::store
