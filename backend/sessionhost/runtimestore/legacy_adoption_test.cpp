/*
 * Adopts one previous id through the store and then checks that a repeat changes nothing and that
 * each refused call leaves the database as it was. The proof rests on Snapshot, taken before the
 * calls and compared after them, so rows written by a refused adoption would show up. The cases
 * depend on the rows set up earlier in the same test: the mapping of v1-a to cs-1 on codex, and
 * the session cs-run made by Ensure.
 */
#include <gtest/gtest.h>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using LegacyAdoptionStoreTest = RuntimeStoreTest;

TEST_F(LegacyAdoptionStoreTest, OneMappingPerPreviousIdAndPerCanonicalSession) {
  auto first = store_->AdoptLegacy(kCtx, "v1-a", "cs-1", "codex");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->generation, 1);
  ASSERT_TRUE(first->pending);
  EXPECT_EQ(first->pending->reason_code.value_or(""), "legacy_explicit_replacement");
  EXPECT_EQ(CountOf("SELECT next_ordinal FROM runtime_sessions WHERE session_id='cs-1'"), 2);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE session_id='cs-1' AND "
                    "provider_handle IS NULL AND status='preparing' AND generation=1"),
            1);
  const std::string after_first = Snapshot();
  // The same three ids again take the path that finds the mapping, so even updated_at_ms must stay
  // as it was.
  auto repeat = store_->AdoptLegacy(kCtx, "v1-a", "cs-1", "codex");
  ASSERT_TRUE(repeat) << repeat.error().Message();
  EXPECT_EQ(Snapshot(), after_first);

  // cs-run has runtime rows but no mapping, which reaches the session count check rather than the
  // mapping check.
  ASSERT_TRUE(store_->Ensure(kCtx, "cs-run", "codex", "op-run"));
  const std::string before = Snapshot();
  struct Case {
    const char* name;
    const char *previous, *session, *host;
    const errors::Error& want;
  };
  // The first two cases fail on the stored mapping, the next two on the existing session row, and
  // the last three on the input check before a transaction begins.
  const Case cases[] = {
      {"same previous id, other host", "v1-a", "cs-1", "claude_code", kErrConflict},
      {"same previous id, other session", "v1-a", "cs-2", "codex", kErrConflict},
      {"canonical session taken by another previous id", "v1-b", "cs-1", "codex", kErrConflict},
      {"canonical session with runtime rows", "v1-c", "cs-run", "codex", kErrConflict},
      {"host the store does not know", "v1-d", "cs-4", "gemini", kErrInvalidRequest},
      {"malformed previous id", ".v1", "cs-4", "codex", kErrInvalidRequest},
      {"malformed session id", "v1-d", "cs 4", "codex", kErrInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = store_->AdoptLegacy(kCtx, c.previous, c.session, c.host);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), c.want)) << refused.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost
