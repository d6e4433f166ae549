/*
 * Checks which framework receipts are recognised and which can be re-attested, then how the
 * release settings that supply the recorded digests are parsed. Handles are built from a version
 * number, and their digests hash the same strings as kRecorded, so a handle matches unless a test
 * changes it. The receipt tests vary the handle and route first, then the offer and the recorded
 * digests.
 */
#include "sessionhost/provider/framework_receipts.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "sessionhost/host/turns/framework.h"

namespace darovidiz::sessionhost::provider {
namespace {

std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }

// The strings must stay the same as those hashed in Handle, or no earlier version would be
// recognised.
const ParentFrameworkDigests kRecorded{D("framework 2"), D("framework 3"), D("framework 4")};

// Version 5 stands for whatever the current parent offer is, so its rows follow the offer when
// that changes; other numbers get the matching name and test digest.
ACPHandle Handle(const std::string& host, int version, const std::string& transport, bool applied,
                 int64_t schema = 2) {
  ACPHandle h;
  h.schema_version = schema;
  h.host_id = host;
  h.session_id = "s-1";
  h.route_digest = D("route");
  if (version == 5) {
    h.framework_version = host::VantorelFrameworkOffer().version;
    h.framework_sha256 = host::VantorelFrameworkOffer().sha256;
  } else {
    h.framework_version = "vantorel-framework-" + std::to_string(version);
    h.framework_sha256 = D("framework " + std::to_string(version));
  }
  h.framework_transport = transport;
  h.framework_applied = applied;
  return h;
}

TEST(FrameworkReceiptsTest, KnownAndReattestable) {
  const std::string c113(kCodex113Transport), c162(kCodex162Transport), claude(kClaudeTransport);
  // The version name is right and only the digest differs, which must be enough to refuse the
  // handle.
  ACPHandle other_digest = Handle("codex", 4, c113, true);
  other_digest.framework_sha256 = D("another text");
  struct Case {
    const char* name;
    ACPHandle handle;
    std::string route_transport;
    bool known, reattest;
  };
  // Known and re-attestable are independent. Version 2 on its 1.6.2 route is not known but can be
  // re-attested; the current framework is known but has nothing to re-attest. For version 3
  // without a transport, the applied flag alone decides: false allows the 1.13.1 route, true
  // refuses it because the empty transport does not equal the route's.
  const std::vector<Case> cases = {
      {"current framework", Handle("codex", 5, c113, true), c113, true, false},
      {"4 on codex", Handle("codex", 4, c113, true), c113, true, true},
      {"3 on codex", Handle("codex", 3, c113, true), c113, true, true},
      {"4 with another digest", other_digest, c113, false, false},
      {"2 on codex, 1.6.2 route", Handle("codex", 2, c162, true), c162, false, true},
      {"2 on codex, 1.13.1 route", Handle("codex", 2, c162, true), c113, false, false},
      {"3 on codex, not applied, no transport", Handle("codex", 3, "", false), c113, true, true},
      {"3 on codex, applied, no transport", Handle("codex", 3, "", true), c113, true, false},
      {"3 on codex, route without transport", Handle("codex", 3, "", false), "", true, false},
      {"2 not applied, route without transport", Handle("codex", 2, "", false), "", false, true},
      {"2 not applied, 1.6.2 route", Handle("codex", 2, "", false), c162, false, false},
      {"3 acknowledged through 1.6.2", Handle("codex", 3, c162, true), c162, true, false},
      {"claude 2", Handle("claude_code", 2, claude, true), claude, false, true},
      {"claude 4, not applied", Handle("claude_code", 4, claude, false), claude, true, true},
      {"claude schema 1", Handle("claude_code", 4, claude, true, 1), claude, true, false},
      {"another host", Handle("opencode", 4, "acp-v1-system-prompt-append-ack-v1", true),
       "acp-v1-system-prompt-append-ack-v1", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KnownParentFramework(c.handle, kRecorded), c.known) << c.name;
    EXPECT_EQ(CanReattestFramework(host::VantorelFrameworkOffer(), c.route_transport, c.handle,
                                   kRecorded),
              c.reattest)
        << c.name;
  }
}

// Handle, transport and digests stay fixed at a combination that passes, so each refusal comes
// from the one argument that changes.
TEST(FrameworkReceiptsTest, TheTargetIsTheValidCurrentParentOffer) {
  const ACPHandle h = Handle("codex", 4, std::string(kCodex113Transport), true);
  const std::string t(kCodex113Transport);
  EXPECT_TRUE(CanReattestFramework(host::VantorelFrameworkOffer(), t, h, kRecorded));
  EXPECT_FALSE(CanReattestFramework(host::VantorelChildFrameworkOffer(), t, h, kRecorded));
  // Version and digest still equal the current offer's, so only the validation of the text against
  // them can refuse it.
  acp::FrameworkInstructionOffer forged = host::VantorelFrameworkOffer();
  forged.text = "another text";
  EXPECT_FALSE(CanReattestFramework(forged, t, h, kRecorded));
  // A build without recorded digests knows no earlier framework.
  EXPECT_FALSE(KnownParentFramework(h, ParentFrameworkDigests{}));
  EXPECT_FALSE(
      CanReattestFramework(host::VantorelFrameworkOffer(), t, h, ParentFrameworkDigests{}));
}

TEST(FrameworkReceiptsTest, ReleaseSettingsParse) {
  const std::string a = D("a"), b = D("b");
  // White space after the comma is accepted, and a version that is not listed keeps an empty
  // digest.
  auto frameworks = ParseParentFrameworkDigests("2=" + a + ", 4=" + b);
  ASSERT_TRUE(frameworks);
  EXPECT_EQ(frameworks->v2, a);
  EXPECT_EQ(frameworks->v3, "");
  EXPECT_EQ(frameworks->v4, b);
  // In order: an unknown version, a repeated version, a wrong separator and a value that is not a
  // full digest.
  for (const std::string& bad : {"5=" + a, "2=" + a + ",2=" + b, "2:" + a, std::string("2=ABC")}) {
    EXPECT_FALSE(ParseParentFrameworkDigests(bad)) << bad;
  }
  EXPECT_TRUE(ParseParentFrameworkDigests(""));

  auto codex =
      ParseCodexPredecessors("runtime/" + a + "=" + b + ";binding10/" + b + "=" + a + ":" + b);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->runtime.at(a), std::vector<std::string>{b});
  // Bindings are numbered from one, so binding10 is at index 9. The colon separates several
  // predecessors, and their order is kept.
  EXPECT_EQ(codex->direct_binding[9].at(b), (std::vector<std::string>{a, b}));
  // Covers a binding number past the range, a Claude section name, an empty entry after a colon, a
  // missing value and a comma where sections need a semicolon.
  for (const std::string& bad :
       {"binding11/" + a + "=" + b, "gen1/" + a + "=" + b, "runtime/" + a + "=" + b + ":",
        "runtime/" + a, "runtime/" + a + "=" + b + ",runtime/" + a + "=" + b}) {
    EXPECT_FALSE(ParseCodexPredecessors(bad)) << bad;
  }
  auto claude = ParseClaudePredecessors("gen4/" + a + "=" + b);
  ASSERT_TRUE(claude);
  EXPECT_EQ(ClaudePredecessorList(*claude, a), std::vector<std::string>{b});
  // The sections are not shared: "runtime" is valid for Codex and refused here, as gen1 is refused
  // there.
  EXPECT_FALSE(ParseClaudePredecessors("runtime/" + a + "=" + b));
  auto qwen = ParseQwenDigests("archive=" + a + ",tree=" + b + ",node=" + a + ",entry=" + b);
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->tree, b);
  EXPECT_FALSE(ParseQwenDigests("archive=" + a));  // all four or none
  EXPECT_FALSE(ParseQwenDigests("archive=" + a + ",archive=" + b));
  EXPECT_FALSE(ParseQwenDigests("root=" + a));
  EXPECT_TRUE(ParseQwenDigests("")->Empty());
  // The plain build has none.
  EXPECT_TRUE(BuildReleaseData().frameworks.v2.empty());
  EXPECT_TRUE(BuildReleaseData().codex.runtime.empty());
  EXPECT_TRUE(BuildReleaseData().claude.gen[3].empty());
  // Its reviewed Qwen digests are the pinned bundle's (all four, recomputed by the packaging
  // test of cmd) on Linux x64, none elsewhere.
  const QwenDigests& reviewed = BuildReleaseData().qwen;
  // Accepts either state so the test holds on each platform, but refuses a partly filled set.
  EXPECT_TRUE(reviewed.Empty() || (!reviewed.archive.empty() && !reviewed.tree.empty() &&
                                   !reviewed.node.empty() && !reviewed.entry.empty()));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
