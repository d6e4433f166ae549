#include "sessionhost/provider/handle.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::provider {
namespace {

TEST(Handle, RoundTripAndTheHostsPattern) {
  const ACPHandle h{1, "opencode", "s-1", std::string(64, 'a')};
  auto text = EncodeACPHandle(h);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->starts_with("acph_"));
  EXPECT_TRUE(Matches(Patterns().provider_handle, *text)) << *text;
  auto back = DecodeACPHandle(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, h);
}

TEST(Handle, RefusedTexts) {
  const std::string json = R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                           R"(","schema_version":1,"session_id":"s-1"})";
  const std::string good = "acph_" + platform::crypto::Base64URLEncode(json);
  ASSERT_TRUE(DecodeACPHandle(good)) << good;
  auto with = [](const std::string& j) { return "acph_" + platform::crypto::Base64URLEncode(j); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no prefix", good.substr(5)},
      {"other prefix", "acpx_" + good.substr(5)},
      {"not base64", "acph_***"},
      {"not JSON", with("hello")},
      {"not canonical (spaces)", with(R"({ "host_id":"opencode"})")},
      {"schema 4", with(R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                        R"(","schema_version":4,"session_id":"s-1"})")},
      {"digest not hex",
       with(
           R"({"host_id":"opencode","route_digest":"xyz","schema_version":1,"session_id":"s-1"})")},
      {"unknown member",
       with(R"({"extra":1,"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
            R"(","schema_version":1,"session_id":"s-1"})")},
      {"empty session", with(R"({"host_id":"opencode","route_digest":")" + std::string(64, 'a') +
                             R"(","schema_version":1,"session_id":""})")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(DecodeACPHandle(text)) << name;
  // A session id that makes the text longer than a handle may be is refused when encoding.
  EXPECT_FALSE(EncodeACPHandle({1, "opencode", std::string(256, 's'), std::string(64, 'a')}));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
