/*
 * Keeps the operation table consistent with itself and with the names of the contract: unique
 * names, filled fields, kinds, statuses and receipt names. The tests walk Operations() and look
 * the same names up through FindOperation and ResponseModelName, so the table and its lookups
 * check each other.
 */
#include "core/operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/contract.h"

namespace darovidiz::core {
namespace {

TEST(OperationsTest, EachNameOnceWithItsMethodAndModel) {
  std::set<std::string_view> names;
  for (const Operation& op : Operations()) {
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    EXPECT_FALSE(op.method.empty()) << op.name;
    EXPECT_FALSE(op.response_model.empty()) << op.name;
    // Compares addresses, so the lookup must return this very row. With a duplicate name the
    // second row would fail here too, since the scan stops at the first.
    EXPECT_EQ(FindOperation(op.name), &op) << op.name;
  }
  EXPECT_EQ(FindOperation("Create_goal"), nullptr);
  EXPECT_EQ(FindOperation(""), nullptr);
}

// Every command the contract names, with its success status; any other command answers 200.
TEST(OperationsTest, CommandsAndTheirStatuses) {
  struct Case {
    std::string_view name;
    int64_t status;
  } cases[] = {
      {kOpAdmitRSIChildSession, 200},
      {kOpAdmitExplicitChild, 201},
      {kOpAdoptSideContextSession, 200},
      {kOpBindBasePolicyRoot, 200},
      {kOpBindSessionRoot, 200},
      {kOpCaptureSessionWorkingContext, 200},
      {kOpCheckDrift, 200},
      {kOpCheckpoint, 201},
      {kOpCreateGoal, 201},
      {kOpCreateSession, 201},
      {kOpCreateSideContextSession, 201},
      {kOpFreezeFrontGoalAdmission, 200},
      {kOpFreezeFrontGoalStart, 200},
      {kOpResolveConflict, 200},
      {kOpResolveDrift, 200},
      {kOpResumeGoal, 200},
      {kOpReviseRSIPolicy, 200},
      {kOpSetSessionContextCapturePolicy, 200},
      {kOpTransitionGoal, 200},
      {kOpUpdateGoal, 200},
      {kOpWriteMemories, 201},
  };
  size_t commands = 0;
  for (const Operation& op : Operations()) {
    if (op.kind == OperationKind::kCommand) ++commands;
  }
  // The loop below looks only at the commands listed above. This count catches a command that was
  // added to the table without a case here.
  EXPECT_EQ(commands, std::size(cases));
  for (const Case& c : cases) {
    const Operation* op = FindOperation(c.name);
    ASSERT_NE(op, nullptr) << c.name;
    EXPECT_EQ(op->kind, OperationKind::kCommand) << c.name;
    EXPECT_EQ(op->status, c.status) << c.name;
  }
}

// Reads keep nothing, so their names stand for themselves where a receipt name is asked for.
TEST(OperationsTest, ReadsAreStoredUnderNoModel) {
  for (const Operation& op : Operations()) {
    if (op.kind != OperationKind::kRead) continue;
    EXPECT_EQ(op.status, kStatusOK) << op.name;
    EXPECT_EQ(ResponseModelName(op.name), op.name);
  }
  // A command gives its response model, and a name the table lacks comes back as it is.
  EXPECT_EQ(ResponseModelName(kOpCreateGoal), "Goal");
  EXPECT_EQ(ResponseModelName("no_such_operation"), "no_such_operation");
}

TEST(OperationsTest, UnavailableFault) {
  Fault f = OperationUnavailableFault(kOpCheckDrift);
  EXPECT_EQ(f.code, "operation_unavailable");
  EXPECT_EQ(f.status, 501);
  EXPECT_EQ(f.Error(), R"(operation_unavailable: operation "check_drift" is not available)");
  const canonical::Value* op = f.metadata.Find("operation");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->AsString(), "check_drift");
  // The status survives the conversion to an error. The pointer is read within the same
  // expression, while the temporary error is still alive.
  EXPECT_EQ(FindFault(AsError(f))->status, 501);
}

}  // namespace
}  // namespace darovidiz::core
