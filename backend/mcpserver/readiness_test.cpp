/*
 * Checks the bridge digests against a separate computation in Python, then checks that the tool
 * list carries the resulting record on its observe entry. The expected sums come from
 * PythonDigest, so running these tests needs a working Python. The last test goes through a whole
 * server for each combination of computer and question host.
 */
#include "mcpserver/readiness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpserver {
namespace {

using mcpserver_testing::BridgeComputer;
using mcpserver_testing::BridgeQuestions;

// The digest as Python's hashlib makes it from the same parts.
std::string PythonDigest(std::string_view label, int port, std::string_view capability) {
  // The hashed bytes are the label, a zero byte, the origin, a zero byte and the capability. The
  // origin is rebuilt from the port number, so the expected digest does not depend on how the
  // tested URL was spelled.
  auto out = platform::oracle::RunPython(
      "import hashlib, sys\n"
      "label, port, cap = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "data = label.encode() + b'\\0' + ('http://127.0.0.1:' + port).encode() + b'\\0' + "
      "cap.encode()\n"
      "print(hashlib.sha256(data).hexdigest())\n",
      {std::string(label), std::to_string(port), std::string(capability)});
  EXPECT_TRUE(out);
  // If Python cannot be run, the failure is recorded above and the empty string keeps the caller
  // going; it matches no real digest.
  return out ? platform::oracle::Lines(*out).at(0) : "";
}

TEST(BridgeDigestTest, LabelsAreThirtySevenBytes) {
  EXPECT_EQ(kComputerReadinessLabel.size(), 37u);
  EXPECT_EQ(kQuestionReadinessLabel.size(), 37u);
  EXPECT_NE(kComputerReadinessLabel, kQuestionReadinessLabel);
}

TEST(BridgeDigestTest, OnlyAnExactLoopbackOriginAndABoundedCapability) {
  struct Case {
    std::string url;
    std::string capability;
    int port;  // 0: no digest
  };
  const std::string cap(64, 'c');
  // The edges are tested in pairs: port 65535 passes and 65536 does not, a capability of 256 bytes
  // passes and one of 257 or none does not. The scheme may be in capitals, and port 080 is hashed
  // as 80, so both give the digest of the normal spelling.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:43117", cap, 43117},
      {"HTTP://127.0.0.1:1", cap, 1},
      {"http://127.0.0.1:65535", std::string(256, 'k'), 65535},
      {"http://127.0.0.1:080", cap, 80},  // the port is written back in decimal
      {"http://127.0.0.1:0", cap, 0},
      {"http://127.0.0.1:65536", cap, 0},
      {"http://127.0.0.1", cap, 0},
      {"http://127.0.0.1:", cap, 0},
      {"http://127.0.0.1:80/", cap, 0},
      {"http://127.0.0.1:80?x", cap, 0},
      {"http://127.0.0.1:80#f", cap, 0},
      {"http://user@127.0.0.1:80", cap, 0},
      {"https://127.0.0.1:80", cap, 0},
      {"http://localhost:80", cap, 0},
      {"http://127.0.0.2:80", cap, 0},
      {"http://127.0.0.1:+80", cap, 0},
      {"http://127.0.0.1:80", "", 0},
      {"http://127.0.0.1:80", std::string(257, 'k'), 0},
  };
  for (const Case& c : cases) {
    auto d = BridgeDigest(kComputerReadinessLabel, c.url, c.capability);
    if (c.port == 0) {
      EXPECT_FALSE(d) << c.url;
      continue;
    }
    // Stops the test here, because the next line dereferences the digest.
    ASSERT_TRUE(d) << c.url;
    EXPECT_EQ(*d, PythonDigest(kComputerReadinessLabel, c.port, c.capability)) << c.url;
  }
}

// The _meta of the observe entry, or null.
const canonical::Value* ObserveMeta(const canonical::Array& entries) {
  for (const canonical::Value& e : entries) {
    if (e.AsObject().Find("name")->AsString() == "vantorel_computer_observe") {
      return e.AsObject().Find("_meta");
    }
  }
  return nullptr;
}

TEST(ComputerBridgeReadinessTest, ObserveEntryCarriesTheRecordOfBridgeClientsOnly) {
  const std::string cap(64, 'a');
  const std::string qcap(64, 'b');
  struct Case {
    std::string name;
    std::shared_ptr<ComputerHost> computer;
    std::shared_ptr<QuestionHost> questions;
    std::string want;  // the record's canonical text; empty: no _meta
  };
  // The two bridges differ in label, port and capability, so a record with the digests swapped, or
  // made from the wrong endpoint, cannot match.
  const std::string computer_sum = PythonDigest(kComputerReadinessLabel, 4100, cap);
  const std::string question_sum = PythonDigest(kQuestionReadinessLabel, 4200, qcap);
  const std::vector<Case> cases = {
      {"in-process computer host", std::make_shared<mcpserver_testing::NullComputer>(), nullptr,
       ""},
      {"bridge client", std::make_shared<BridgeComputer>("http://127.0.0.1:4100", cap), nullptr,
       R"({"schemaVersion":1,"sha256":")" + computer_sum + R"("})"},
      {"bridge client off loopback", std::make_shared<BridgeComputer>("http://10.0.0.1:4100", cap),
       nullptr, ""},
      {"with the question client", std::make_shared<BridgeComputer>("http://127.0.0.1:4100", cap),
       std::make_shared<BridgeQuestions>("http://127.0.0.1:4200", qcap),
       R"({"questionBridgeSha256":")" + question_sum + R"(","schemaVersion":1,"sha256":")" +
           computer_sum + R"("})"},
      {"question client off loopback",
       std::make_shared<BridgeComputer>("http://127.0.0.1:4100", cap),
       std::make_shared<BridgeQuestions>("http://example.com:4200", qcap),
       R"({"schemaVersion":1,"sha256":")" + computer_sum + R"("})"},
      {"in-process question host", std::make_shared<BridgeComputer>("http://127.0.0.1:4100", cap),
       std::make_shared<mcpserver_testing::NullQuestions>(),
       R"({"schemaVersion":1,"sha256":")" + computer_sum + R"("})"},
  };
  // The hosts are fixed when a server is made, so each case gets its own service and server.
  for (const Case& c : cases) {
    auto svc = std::make_shared<mcpserver_testing::RecordingService>();
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.computer = c.computer;
    o.questions = c.questions;
    auto s = mcpserver_testing::MustNew(svc, o);
    ASSERT_NE(s, nullptr) << c.name;
    auto listed = s->ListTools();
    ASSERT_TRUE(listed) << c.name;
    const canonical::Value* meta = ObserveMeta(*listed);
    // An empty want covers both hosts that are no bridge clients and a computer bridge off
    // loopback. In contrast, a question bridge off loopback only drops its own member and the
    // computer digest stays.
    if (c.want.empty()) {
      EXPECT_EQ(meta, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(meta, nullptr) << c.name;
    // The readiness record must be the only member of _meta.
    ASSERT_EQ(meta->AsObject().size(), 1u) << c.name;
    EXPECT_EQ(*canonical::Encode(*meta->AsObject().Find("vantorelComputerBridgeReadiness")), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
