// The Core session of a turn, read from the real Core service on a migrated SQLite database.
#include <gtest/gtest.h>

#include <optional>

#include "core/fault.h"
#include "service/service.h"
#include "sessionhost/host/host_testing.h"
#include "store/sqlite/sqlite.h"

namespace darovidiz::sessionhost::host {
namespace {

// Puts a host on top of a real Core service, itself on a freshly migrated SQLite store, and checks
// how CoreSession passes on both a found session and a Core error. SetUp layers store, service and
// host, each holding a pointer to the one below, and TearDown undoes them from the top. The test
// creates its session directly through the service, then reads it through the host.
class RealCore : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    auto store = store::sqlite::Open(dir_.Join("vantorel.db"), 0, /*migrate=*/true);
    ASSERT_TRUE(store) << store.error().Message();
    core_store_ = std::move(*store);
    auto made = service::New(core_store_.get());
    ASSERT_TRUE(made) << made.error().Message();
    service_.emplace(std::move(*made));
    Options o = BaseOptions();
    o.actor.kind = "human";
    auto host = Host::New(&*service_, journal_.get(), &provider_, o);
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }
  void TearDown() override {
    host_.reset();
    service_.reset();
    if (core_store_) (void)core_store_->Close();
    HostFixture::TearDown();
  }
  // Workspace and actor are taken from the host's own options, so a session created with this
  // metadata is one the host may read. It needs host_ to be set.
  core::CommandMeta Meta(std::string key) const {
    core::CommandMeta meta;
    meta.workspace = host_->options().workspace;
    meta.actor = host_->options().actor;
    meta.idempotency_key = std::move(key);
    return meta;
  }

  std::unique_ptr<store::sqlstore::Store> core_store_;
  std::optional<service::Service> service_;
};

TEST_F(RealCore, ReadsTheSessionOfItsWorkspaceAndActor) {
  auto created =
      service_->CreateSession(core::CallContext(), Meta("create-1"), core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.session.session.session_id;
  auto read = host_->CoreSession(ctx_, id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->session.session.session_id, id);
  EXPECT_EQ(read->workspace.workspace_id, "ws_1");
  // An unknown session is the Core's own answer, passed on unchanged.
  auto unknown = host_->CoreSession(ctx_, "no-such-session");
  ASSERT_FALSE(unknown);
  // The host must not recast the Core's answer as its own invalid-request error.
  EXPECT_FALSE(errors::Is(unknown.error(), kErrInvalidRequest)) << unknown.error().Message();
  const core::Fault* fault = errors::As<core::Fault>(unknown.error());
  ASSERT_NE(fault, nullptr) << unknown.error().Message();
  // DiagnosticCode finds the core::Fault before it tries the sentinels, so the Core's code comes
  // through as it is.
  EXPECT_EQ(DiagnosticCode(unknown.error()), fault->code);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
