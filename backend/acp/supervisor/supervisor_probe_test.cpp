#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

std::string Effort(const std::string& current, const std::string& a, const std::string& b) {
  return R"({"id":"effort","name":"Effort","type":"select","currentValue":")" + current +
         R"(","options":[{"value":")" + a + R"(","name":"x"},{"value":")" + b +
         R"(","name":"y"}]})";
}
const std::string kModel =
    R"({"id":"model","name":"Model","type":"select","currentValue":"m1",
        "options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]})";

// The agent's initialize result: sessions closed with session/close, or only deleted.
std::string Init(const std::string& session_caps) {
  return R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":)" + session_caps +
         "}}";
}

class ProbeTest : public SupervisorTest {
 protected:
  // A generic route whose sessions each have their own rows: m1 offers low and high, m2 max and
  // xhigh. more: further scenario members.
  Route ProbeRoute(const std::string& session_caps = R"({"close":{}})",
                   const std::string& more = "", const std::string& methods = "") {
    const std::string scenario = R"({"methods":{"initialize":{"result":)" + Init(session_caps) +
                                 "}" + methods + R"(},"sessionConfig":{"configOptions":[)" +
                                 kModel + "," + Effort("low", "low", "high") +
                                 R"(],"byModel":{"m1":[)" + Effort("low", "low", "high") +
                                 R"(],"m2":[)" + Effort("max", "max", "xhigh") + "]}}" + more + "}";
    Route r = RouteOf(Spec(scenario));
    r.identity = TestIdentity("opencode");
    return r;
  }
  std::unique_ptr<Supervisor> New() { return std::move(Supervisor::New({}).value()); }
  static const Model* Find(const acp::Capability& cap, const std::string& id) {
    for (const Model& m : cap.models) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  std::vector<std::string> Closed(const std::string& method) {
    std::vector<std::string> out;
    for (const canonical::Value& p : RequestParams(method)) {
      out.emplace_back(p.AsObject().Find("sessionId")->AsString());
    }
    return out;
  }
};

TEST_F(ProbeTest, AnotherModelIsProvedOnASessionOfItsOwn) {
  const Route route = ProbeRoute();
  auto sup = New();
  auto discovered = sup->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(discovered.has_value()) << discovered.error().Message();
  ASSERT_NE(Find(*discovered, "m2"), nullptr);
  EXPECT_EQ(Find(*discovered, "m1")->efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(Find(*discovered, "m2")->efforts.empty());

  auto probed = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(Find(*probed, "m2")->efforts, (std::vector<std::string>{"max", "xhigh"}));
  EXPECT_EQ(Find(*probed, "m2")->default_effort, "max");
  EXPECT_EQ(Find(*probed, "m1")->efforts, (std::vector<std::string>{"low", "high"}));
  // A session of its own, one tracked selection, then closed.
  EXPECT_EQ(RequestParams("session/new").size(), 2u);
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=m2"}));
  EXPECT_EQ(Closed("session/close"), (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_FALSE(sup->HasLiveSession(route, "s-2"));

  // Asked again, the proof answers: nothing is sent.
  const size_t lines = Received().size();
  auto again = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Find(*again, "m2")->efforts, (std::vector<std::string>{"max", "xhigh"}));
  EXPECT_EQ(Received().size(), lines);
  // Discovery shows both models' controls now.
  auto cached = sup->DiscoverCapabilityConnected(sync::Background(), route, {});
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(Find(*cached, "m2")->efforts, (std::vector<std::string>{"max", "xhigh"}));
}

TEST_F(ProbeTest, AnUpdateOfAnotherSessionMakesTheProvedEffortsStale) {
  // The second selection (a turn's effort on s-3) is preceded by an update of s-3 whose effort
  // row offers other values.
  const std::string update =
      R"({"notify":{"method":"session/update","params":{"sessionId":"s-3","update":{
          "sessionUpdate":"config_option_update","configOptions":[)" +
      kModel + "," + Effort("low", "low", "medium") + "]}}}}";
  const Route route =
      ProbeRoute(R"({"close":{}})", R"(,"configCalls":[{},{"actions":[)" + update + "]}]");
  auto sup = New();
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  ASSERT_TRUE(sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {}).has_value());
  auto started = sup->Start(sync::Background(), route, {}, {{"effort", ConfigScalar("high")}}, {});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto cached = sup->DiscoverCapabilityConnected(sync::Background(), route, {});
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(Find(*cached, "m1")->efforts.empty());
  EXPECT_TRUE(Find(*cached, "m2")->efforts.empty());
}

TEST_F(ProbeTest, ARuntimeThatOnlyDeletesSessions) {
  const Route route = ProbeRoute(R"({"delete":{}})");
  auto sup = New();
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  auto probed = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(Closed("session/delete"), (std::vector<std::string>{"s-2"}));
  EXPECT_TRUE(Closed("session/close").empty());
}

TEST_F(ProbeTest, RefusedBeforeAnySession) {
  const Route route = ProbeRoute();
  auto sup = New();
  // Before discovery there is no proof.
  EXPECT_TRUE(
      errors::Is(sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {}).error(),
                 kErrRouteNotConnected));
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  const std::string long_id(161, 'm');
  for (const std::string& id : {long_id, std::string("m 2"), std::string(""), std::string("m9")}) {
    SCOPED_TRACE(id);
    auto got = sup->ProbeModelCapabilityConnected(sync::Background(), id, route, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), kErrLiveCatalogUnavailable)) << got.error().Message();
  }
  EXPECT_EQ(RequestParams("session/new").size(), 1u);
  // An unsafe id is refused before the route is even resolved.
  Route broken = route;
  broken.provider.clear();
  EXPECT_TRUE(
      errors::Is(sup->ProbeModelCapabilityConnected(sync::Background(), "m 2", broken, {}).error(),
                 kErrLiveCatalogUnavailable));
}

TEST_F(ProbeTest, AnUnprovedSelectionRecordsNothing) {
  struct Case {
    const char* name;
    std::string more, methods;
    std::string runtime_error;  // empty: the probe's own refusal
  } cases[] = {
      // The runtime's refusal reaches the prober as the runtime said it.
      {"error answer",
       R"(,"configCalls":[{"error":{"code":-32000,"message":"model switch refused"}}])", "",
       "model switch refused"},
      {"answer for the wrong model", "",
       R"(,"session/set_config_option":{"result":{"configOptions":[)" + kModel + "," +
           Effort("low", "low", "high") + "]}}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = ProbeRoute(R"({"close":{}})", c.more, c.methods);
    auto sup = New();
    ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
    auto got = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(errors::Is(got.error(), kErrLiveCatalogUnavailable), c.runtime_error.empty())
        << got.error().Message();
    if (!c.runtime_error.empty()) {
      EXPECT_NE(got.error().Message().find(c.runtime_error), std::string::npos)
          << got.error().Message();
    }
    EXPECT_FALSE(errors::Is(got.error(), kErrDiscoveryFailed)) << got.error().Message();
    EXPECT_EQ(Closed("session/close"), (std::vector<std::string>{"s-1", "s-2"}));
    // Nothing was recorded: the next probe opens a session again.
    static_cast<void>(sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {}));
    EXPECT_EQ(RequestParams("session/new").size(), 3u);
  }
}

// A session created on the connection once the probe's selection was acknowledged (here while
// the probe session is being closed) may have changed the runtime's controls unseen: the probe
// fails after closing its session, and records nothing.
TEST_F(ProbeTest, ASessionCreatedAfterTheAcknowledgementFailsTheProbeAtItsClose) {
  const std::string gate = tmp_.Sub("close");
  const Route route = ProbeRoute(
      R"({"close":{}})", "", R"(,"session/close":{"actions":[{"awaitFile":")" + gate + R"("}]})");
  auto sup = New();
  WriteFile(gate, "");  // discovery closes its own session at once
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  std::filesystem::remove(gate);
  auto probing = std::async(std::launch::async, [&] {
    return sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  });
  for (int i = 0; i < 6000 && Closed("session/close").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Closed("session/close"), (std::vector<std::string>{"s-1", "s-2"}));
  auto started = sup->Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(started->id, "s-3");
  WriteFile(gate, "");
  auto got = probing.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrLiveCatalogUnavailable)) << got.error().Message();
  EXPECT_FALSE(errors::Is(got.error(), kErrDiscoveryFailed)) << got.error().Message();
  // The probe session was closed and forgotten all the same.
  EXPECT_FALSE(sup->HasLiveSession(route, "s-2"));
  // Nothing was recorded: the next probe opens a session of its own again, and proves m2.
  auto again = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Find(*again, "m2")->efforts, (std::vector<std::string>{"max", "xhigh"}));
  EXPECT_EQ(RequestParams("session/new").size(), 4u);
}

TEST_F(ProbeTest, AFailedCloseLatchesARefreshFailure) {
  const Route route =
      ProbeRoute(R"({"close":{}})", R"(,"closeErrors":{"s-2":{"code":-32000,"message":"busy"}})");
  auto sup = New();
  ASSERT_TRUE(sup->DiscoverCapability(sync::Background(), route, {}).has_value());
  auto got = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrDiscoveryFailed)) << got.error().Message();
  // The probe session stays registered; later probes fail with the latched failure.
  EXPECT_TRUE(sup->HasLiveSession(route, "s-2"));
  auto again = sup->ProbeModelCapabilityConnected(sync::Background(), "m2", route, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), kErrDiscoveryFailed));
  EXPECT_TRUE(errors::Is(again.error(), kErrLiveCatalogUnavailable));
  EXPECT_EQ(RequestParams("session/new").size(), 2u);
}

}  // namespace
}  // namespace darovidiz::acp
