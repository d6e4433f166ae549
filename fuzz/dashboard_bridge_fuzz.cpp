// The dashboard bridge's command and session routes on arbitrary bodies: the first byte picks
// the route, the rest is the body. Over a Core that refuses every call, every answer must be one
// JSON object with a line feed, a refusal of the validation or a relayed Core fault, never a
// crash or an accepted command.
// Seeds: fuzz/seeds/dashboard_bridge
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/testing_service.h"
#include "dashboardbridge/bridge.h"
#include "fuzz_support.h"

using namespace darovidiz;

namespace {

constexpr std::string_view kRoutes[] = {"/v1/sessions", "/v1/commands/start_goal",
                                        "/v1/commands/update_goal", "/v1/commands/continue"};

platform::http::Handler& Bridge() {
  static core::fakes::RefusingService core;
  static std::shared_ptr<platform::http::Handler> handler = [] {
    dashboardbridge::Options options;
    options.log_writer = [](std::string_view) {};
    return *dashboardbridge::New(&core, "ws-1", "dashboard-browser", options);
  }();
  return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  platform::http::Request r;
  r.method = "POST";
  r.path = r.target = std::string(kRoutes[data[0] % 4]);
  r.body = std::string(fuzz::AsText(data + 1, size - 1));
  r.has_body = true;
  r.headers = {{"Host", "127.0.0.1:1"},
               {"X-Vantorel-Bridge-Client", "dashboard-v1"},
               {"Sec-Fetch-Site", "same-origin"},
               {"Origin", "http://127.0.0.1:1"},
               {"X-Vantorel-Bridge-Session", "session-0001"},
               {"Idempotency-Key", "fuzz-key-0001"}};
  platform::http::Response w;
  Bridge().Serve(r, w);
  if (w.body.empty() || w.body.back() != '\n') fuzz::Broken("answer without a line feed", w.body);
  auto v = canonical::Decode(std::string_view(w.body).substr(0, w.body.size() - 1));
  if (!v || !v->IsObject()) fuzz::Broken("answer is not one JSON object", w.body);
  if (w.status != 422 && w.status != 500) fuzz::Broken("an answer other than a refusal", w.body);
  return 0;
}
