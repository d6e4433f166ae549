/*
 * Drives the meta checks with a valid meta that each case spoils in one or two places, then
 * compares the detail of the resulting fault. The order of the checks is tested through cases with
 * two defects, and the per-thread memory of accepted contexts by validating a good meta right
 * before a bad one.
 */
#include "service/meta.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fault.h"

namespace darovidiz::service {
namespace {

// Passes as a command and as a read, so a refusal in a case comes from that case's own change. The
// optional members are left unset.
core::CommandMeta GoodMeta() {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  meta.session_id = "session-1";
  meta.idempotency_key = "key-1";
  return meta;
}

// The fault detail of a refusal, or "" when the call passed.
std::string DetailOf(const errors::Status& st) {
  if (st) return "";
  const core::Fault* f = core::FindFault(st.error());
  // An error that carries no fault yields non-empty text, so a case expecting acceptance or a
  // certain detail fails and shows the message.
  if (f == nullptr) return "no fault: " + st.error().Message();
  EXPECT_EQ(f->code, "domain_validation_failed");
  EXPECT_EQ(f->status, 422);
  EXPECT_TRUE(f->current_versions.empty());
  EXPECT_TRUE(f->metadata.empty());
  return f->detail;
}

TEST(ValidateMetaTest, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*change)(core::CommandMeta&);
    bool command;
    std::string want;  // a substring of the detail; "" = accepted
  } cases[] = {
      {"good command", [](core::CommandMeta&) {}, true, ""},
      {"read without key", [](core::CommandMeta& m) { m.idempotency_key.clear(); }, false, ""},
      {"read without session", [](core::CommandMeta& m) { m.session_id.clear(); }, false, ""},
      {"command without key", [](core::CommandMeta& m) { m.idempotency_key.clear(); }, true,
       "session identity and idempotency_key are required"},
      {"command without session", [](core::CommandMeta& m) { m.session_id.clear(); }, true,
       "session identity and idempotency_key are required"},
      {"no workspace and no session",
       [](core::CommandMeta& m) {
         // Two defects at once: the identity message must win over the session one.
         m.workspace.workspace_id.clear();
         m.session_id.clear();
       },
       true, "workspace and actor identity are required"},
      {"no actor on a read", [](core::CommandMeta& m) { m.actor.actor_id.clear(); }, false,
       "workspace and actor identity are required"},
      {"agent without agent id, no key",
       [](core::CommandMeta& m) {
         // The actor is also invalid here, but the missing key is reported first, because the
         // decoders run after the presence checks.
         m.actor.kind = "agent";
         m.idempotency_key.clear();
       },
       true, "session identity and idempotency_key are required"},
      {"agent without agent id", [](core::CommandMeta& m) { m.actor.kind = "agent"; }, true,
       "agent actors require agent_id"},
      {"unknown actor kind", [](core::CommandMeta& m) { m.actor.kind = "robot"; }, false,
       "actor.kind"},
      {"workspace id too long",
       [](core::CommandMeta& m) { m.workspace.workspace_id = std::string(161, 'w'); }, true,
       "workspace.workspace_id"},
      {"agent with agent id",
       [](core::CommandMeta& m) {
         m.actor.kind = "agent";
         m.actor.agent_id = "agent-7";
       },
       true, ""},
  };
  for (const Case& c : cases) {
    core::CommandMeta meta = GoodMeta();
    c.change(meta);
    const std::string detail = DetailOf(ValidateMeta(meta, c.command));
    // Acceptance needs its own branch: searching for an empty string succeeds in every text, so a
    // refusal would pass the substring check.
    if (c.want.empty()) {
      EXPECT_EQ(detail, "") << c.name;
    } else {
      EXPECT_NE(detail.find(c.want), std::string::npos) << c.name << ": " << detail;
    }
  }
}

// A meta accepted just before does not let through one that differs from it in any member.
TEST(ValidateMetaTest, AnAcceptedMetaPassesNoChangedOne) {
  struct Case {
    const char* name;
    void (*change)(core::CommandMeta&);
    std::string want;  // a substring of the detail
  } cases[] = {
      {"unknown actor kind", [](core::CommandMeta& m) { m.actor.kind = "robot"; }, "actor.kind"},
      {"agent without agent id", [](core::CommandMeta& m) { m.actor.kind = "agent"; },
       "agent actors require agent_id"},
      {"agent id too long", [](core::CommandMeta& m) { m.actor.agent_id = std::string(161, 'a'); },
       "actor.agent_id"},
      {"actor id too long", [](core::CommandMeta& m) { m.actor.actor_id = std::string(161, 'u'); },
       "actor.actor_id"},
      {"workspace id too long",
       [](core::CommandMeta& m) { m.workspace.workspace_id = std::string(161, 'w'); },
       "workspace.workspace_id"},
  };
  for (const Case& c : cases) {
    // Makes the good contexts the remembered pair of this thread, which the changed meta is then
    // compared with. It is repeated for each case so that none depends on the one before.
    ASSERT_EQ(DetailOf(ValidateMeta(GoodMeta(), true)), "") << c.name;
    core::CommandMeta meta = GoodMeta();
    c.change(meta);
    // The second round also shows that a refused meta is not remembered: if the first call had
    // stored it, the next would return early with an empty detail.
    for (bool command : {true, false}) {
      const std::string detail = DetailOf(ValidateMeta(meta, command));
      EXPECT_NE(detail.find(c.want), std::string::npos) << c.name << ": " << detail;
    }
  }
}

// The same meta loses one member after another and is never restored. By the last call key,
// session and workspace id are all missing, and the workspace message comes first.
TEST(ValidateMetaTest, RequireSessionMeta) {
  core::CommandMeta meta = GoodMeta();
  meta.idempotency_key.clear();
  EXPECT_EQ(DetailOf(RequireSessionMeta(meta)), "");
  meta.session_id.clear();
  EXPECT_EQ(DetailOf(RequireSessionMeta(meta)), "session identity is required");
  meta.workspace.workspace_id.clear();
  EXPECT_EQ(DetailOf(RequireSessionMeta(meta)), "workspace and actor identity are required");
}

}  // namespace
}  // namespace darovidiz::service
