// Test support: requests as the dashboard page sends them, and the answer's JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/http/http.h"

namespace darovidiz::dashboardbridge::testing {

namespace http = platform::http;

// The Host header and the Origin header that PageHeaders sends are both built from this value, so
// a request made with them names one origin; a test for a foreign origin has to change one of the
// two.
inline constexpr std::string_view kHost = "127.0.0.1:4711";
inline constexpr std::string_view kWorkspace = "ws-1";
inline constexpr std::string_view kAgent = "dashboard-browser";
// Two members without braces, to be spliced into a command body; they repeat the values of
// kWorkspace and kAgent as text and must change with them.
inline const std::string kEcho =
    R"("expected_workspace_id":"ws-1","expected_agent_id":"dashboard-browser")";

// The headers of the dashboard page's fetch, and then extra ones.
inline std::vector<http::HeaderField> PageHeaders(std::vector<http::HeaderField> extra = {}) {
  std::vector<http::HeaderField> h = {
      {"Host", std::string(kHost)},      {"X-Vantorel-Bridge-Client", "dashboard-v1"},
      {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Dest", "empty"},       {"Origin", "http://" + std::string(kHost)},
  };
  // Extra headers are appended, never replaced: passing another "Origin" gives a request with two
  // Origin lines.
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

inline http::Request MakeRequest(std::string method, std::string target,
                                 std::vector<http::HeaderField> headers,
                                 std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // "/v1/goals?a=1" splits into path "/v1/goals" and query "a=1"; "/v1/goals?" leaves the query
  // empty, and only the target still shows the "?".
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.headers = std::move(headers);
  // An empty string still counts as a body, sent with Content-Length 0; only nullopt sends none.
  if (body) {
    r.has_body = true;
    r.body = std::move(*body);
    r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
  }
  return r;
}

// "STATUS BODY" without the line feed, or a note when the body does not end with one.
inline std::string Line(const http::Response& w) {
  std::string body = w.body;
  if (body.empty() || body.back() != '\n') return std::to_string(w.status) + " (no LF) " + body;
  body.pop_back();
  return std::to_string(w.status) + " " + body;
}

inline canonical::Object Body(const http::Response& w) {
  // A body that is no JSON object fails the test without ending it, and the caller goes on with an
  // empty object.
  auto v = canonical::Decode(w.body);
  EXPECT_TRUE(v && v->IsObject()) << w.body;
  return v && v->IsObject() ? canonical::Object(v->AsObject()) : canonical::Object();
}

inline std::string Text(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}

inline const std::string kInvalid =
    R"(422 {"code":"validation_error","detail":"Request validation failed.","errors":[],"status":422})";
inline const std::string kNotFound = R"(404 {"code":"not_found","status":404})";
inline const std::string kForbidden = R"(403 {"code":"origin_forbidden","status":403})";
inline const std::string kUnavailable =
    R"(409 {"code":"checkpoint_metadata_unavailable","status":409})";

}  // namespace darovidiz::dashboardbridge::testing
