// A probe is a real child: /usr/bin/env prints the environment it was given, which holds only
// the allow-listed entries of what the caller passed.
#include "acp/artifacts/probe.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

TEST(ProbeTest, TheChildEnvironmentIsAllowListed) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=/home/probe",
                                        "AWS_SECRET_ACCESS_KEY=planted-aws",
                                        "DATABASE_URL=postgres://u:planted@h/db",
                                        "OPENAI_API_KEY=sk-planted",
                                        "VANTOREL_DESKTOP_TOKEN=secret-token"};
  auto out = RunProbe(platform::sync::Background(), {"/usr/bin/env"}, "", env, 65536);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "PATH=/usr/bin:/bin\nHOME=/home/probe\n");
}

}  // namespace
}  // namespace darovidiz::acp
