// Test helpers of the agent connection: the scripted agent (a Node program on the ACP SDK, driven
// by a per-test scenario) with what it recorded, and a sink that keeps the lines a log writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/connection/connection.h"
#include "internal/canonical/canonical.h"
#include "runtimediag/line_writer.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {

using namespace std::chrono_literals;

inline const std::string kAgentDir =
    std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent";

inline std::string NodePath() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::error_code ec;
    const std::string candidate = d + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::canonical(candidate, ec);
  }
  return "";
}

// A temporary directory, removed with everything in it when the test ends.
class TempDir : public testutil::TempDir {
 public:
  std::string Sub(std::string_view name) const { return Join(name); }
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One scripted agent: its scenario (a JSON text whose "record" member is filled in) and what it
// recorded.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = NodePath();
    ASSERT_FALSE(node_.empty()) << "node is not on PATH";
    ASSERT_TRUE(std::filesystem::exists(kAgentDir + "/node_modules/@agentclientprotocol/sdk"))
        << "the agent peer is not installed: run scripts/bootstrap.sh";
  }

  // A LaunchSpec for the scenario (a JSON object text without "record").
  LaunchSpec Spec(const std::string& scenario) {
    const std::string path = tmp_.Sub("scenario" + std::to_string(++scenarios_) + ".json");
    record_ = tmp_.Sub("record" + std::to_string(scenarios_) + ".jsonl");
    std::string text = scenario;
    const size_t open = text.find('{') + 1;
    const bool more = text.find_first_not_of(" \n", open) != text.rfind('}');
    text.insert(open, "\"record\":\"" + record_ + (more ? "\"," : "\""));
    WriteFile(path, text);
    LaunchSpec spec;
    spec.provider = "opencode";
    spec.argv = {node_, kAgentDir + "/agent.mjs", path};
    spec.dir = tmp_.path();
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path()};
    return spec;
  }

  std::unique_ptr<Connection> MustStart(const LaunchSpec& spec, ConnectionOptions o = {}) {
    auto c = Connection::Start(sync::Background(), spec, std::move(o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }

  // Started and initialised.
  std::unique_ptr<Connection> Ready(const LaunchSpec& spec, ConnectionOptions o = {}) {
    auto c = MustStart(spec, std::move(o));
    if (c == nullptr) return nullptr;
    // Node may start slowly on a loaded machine; the handshake's requests carry the (possibly
    // short) request time-out of the test, so wait for the agent first.
    EXPECT_FALSE(WaitFor("ready").IsAbsent());
    Status init = c->Initialize(sync::Background());
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().Message());
    return c;
  }

  // The recorded entries, each decoded.
  std::vector<canonical::Value> Record() {
    std::vector<canonical::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto v = canonical::DecodeLenient(line);
      if (v) out.push_back(*v);
    }
    return out;
  }
  // Lines the agent received on its standard input.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (const canonical::Value& v : Record()) {
      if (const canonical::Value* r = v.AsObject().Find("received"))
        out.emplace_back(r->AsString());
    }
    return out;
  }
  // The first recorded value under key, waiting (at most a minute) until the agent wrote it.
  canonical::Value WaitFor(const std::string& key) {
    for (int i = 0; i < 6000; ++i) {
      for (const canonical::Value& v : Record()) {
        if (const canonical::Value* f = v.AsObject().Find(key)) return *f;
      }
      std::this_thread::sleep_for(10ms);
    }
    return canonical::Value();
  }

  TempDir tmp_;
  std::string node_;
  std::string record_;
  int scenarios_ = 0;
};

struct LogLines {
  std::mutex mu;
  std::vector<std::string> all;

  runtimediag::LineWriter::Writer Writer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l);
    };
  }
  // The text value of a member in each line (after the prefix) that has one.
  std::vector<std::string> Member(std::string_view prefix, const std::string& key) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& l : all) {
      auto v = canonical::DecodeLenient(l.substr(prefix.size()));
      if (!v || !v->IsObject()) continue;
      const canonical::Value* m = v->AsObject().Find(key);
      if (m != nullptr && m->IsString()) out.emplace_back(m->AsString());
    }
    return out;
  }
};

}  // namespace darovidiz::acp
