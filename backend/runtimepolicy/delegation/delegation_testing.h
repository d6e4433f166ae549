// Test support for delegated children: a real Core on a migrated database whose guard verifier
// checks the authority the issuer signs with, a parent ("session-1") bound to its root goal, an
// unrelated session, and one child admitted under the parent through the real admission into a
// real child reservation file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtimepolicy/delegation/admission.h"
#include "runtimepolicy/testing_guard.h"
#include "service/session_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::delegation::testing {

class AdmittedChildTest : public service::SessionTestBase {
 protected:
  void SetUp() override {
    SessionTestBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(
        MakeService(std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_)));
    ASSERT_NO_FATAL_FAILURE(SeedRoot("session-1"));
    ASSERT_NO_FATAL_FAILURE(Bind(Meta("", "session-1")));
    other_ = NewSession("other-1");
    ASSERT_FALSE(other_.empty());
    auto children = childstore::ChildReservationStore::New(dir_.Join("rsi/children.sqlite3"));
    ASSERT_TRUE(children);
    children_ = std::move(*children);
    child_ = Admit("k", "Tester");
    ASSERT_FALSE(child_.empty());
  }

  // A child admitted under session-1 for the key, or "".
  std::string Admit(const std::string& key, const std::string& name) {
    auto policy = service().GetRSIPolicy(core::CallContext{}, Meta("", "session-1"));
    EXPECT_TRUE(policy) << FaultText(policy);
    if (!policy) return "";
    const core::CommandMeta m = Meta("", "session-1");
    MultiAgentAdmission admission(AdmissionOptions{&service(), &issuer_, children_.get(),
                                                   m.workspace, m.actor, *policy, 1,
                                                   std::string(64, 'c'), 7, "lease-7"});
    auto admitted = admission.ReserveAndAdmit(
        core::CallContext{},
        multiagent::AdmissionRequest{"session-1", multiagent::DerivedChildID("session-1", key),
                                     name, std::string(64, 'e'), "host-b", "model-x",
                                     "host-b/model-x", "", key});
    EXPECT_TRUE(admitted) << admitted.error().Message();
    return admitted ? admitted->child.child_id : "";
  }

  testutil::TempDir dir_;
  Authority authority_ = testing_guard::MustAuthority(testing_guard::KeyA());
  GuardIssuer issuer_{testing_guard::MustAuthority(testing_guard::KeyA()), &clock_source_};
  std::unique_ptr<childstore::ChildReservationStore> children_;
  std::string child_, other_;
};

}  // namespace darovidiz::runtimepolicy::delegation::testing
