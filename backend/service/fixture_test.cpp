/*
 * Checks, for the dialects CoreDialects lists, that the fixture starts with empty goal and session
 * tables and predictable ids.
 */
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

class FixtureTest : public CoreTest {};

TEST_P(FixtureTest, HeadSchemaIsInPlace) {
  EXPECT_EQ(Count("goals"), 0);
  EXPECT_EQ(Count("sessions"), 0);
  auto id = service().NewID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "id-1");
}

INSTANTIATE_TEST_SUITE_P(Dialects, FixtureTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
