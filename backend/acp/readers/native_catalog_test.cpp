/*
 * Checks the two ways of making a catalogue failure and the two ways of reading one back. The
 * first test goes through the stages and then through repeated wrapping, where the inner stage has
 * to survive. The second feeds JSON error members to NativeCatalogRejected and compares the code
 * that comes out. Identity of errors is tested with SameAs, reachability of the cause with
 * errors::Is.
 */
#include "acp/readers/native_catalog.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// For literals known to decode: the result is unwrapped without a check.
canonical::Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

TEST(NativeCatalogFailure, StagesCodesAndTheInnermostStage) {
  const errors::Error cause("acp: malformed thread/list data");
  // Every stage gives its code; the text is always the fixed one and the cause stays reachable.
  for (std::string_view stage : {"bundle_verify", "source_scope", "process_start", "initialize",
                                 "transport", "rpc_write_failure", "rpc_deadline",
                                 "rpc_provider_rejected", "rpc", "parse", "workspace", "cursor"}) {
    SCOPED_TRACE(stage);
    std::optional<errors::Error> made = NewNativeCatalogFailure(stage, cause);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->Message(), "acp: native catalogue read failed");
    EXPECT_TRUE(errors::Is(*made, cause));
    EXPECT_EQ(NativeCatalogFailureCode(*made), "native_catalog_" + std::string(stage));
    // Even the rejection stage has no RPC code here, since NewNativeCatalogFailure passes none;
    // the code is read from JSON in NativeCatalogRejected.
    EXPECT_FALSE(NativeCatalogRPCErrorCode(*made).has_value());
  }
  // No cause gives nothing.
  EXPECT_FALSE(NewNativeCatalogFailure("parse", std::nullopt).has_value());
  // A text that is not a stage gives the cause itself.
  for (std::string_view odd : {"Parse", "timeout", "parse ", ""}) {
    // Stages compare byte for byte, so a capital letter or a trailing space is enough to miss the
    // table.
    SCOPED_TRACE(odd);
    std::optional<errors::Error> same = NewNativeCatalogFailure(odd, cause);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->SameAs(cause));
    EXPECT_EQ(NativeCatalogFailureCode(*same), "");
  }
  // Wrapping again at an outer stage changes nothing, also through an ordinary wrapper.
  const errors::Error deadline = *NewNativeCatalogFailure("rpc_deadline", cause);
  // The cause already answers with a catalogue code, so the outer stage "rpc" is dropped and the
  // same error comes back.
  std::optional<errors::Error> outer = NewNativeCatalogFailure("rpc", deadline);
  ASSERT_TRUE(outer.has_value());
  EXPECT_TRUE(outer->SameAs(deadline));
  EXPECT_EQ(NativeCatalogFailureCode(*outer), "native_catalog_rpc_deadline");
  const errors::Error wrapped = errors::Wrap(deadline, "list threads");
  EXPECT_EQ(NativeCatalogFailureCode(wrapped), "native_catalog_rpc_deadline");
  // Here the catalogue failure is one level down, and what comes back is the wrapper itself, not
  // the failure inside it.
  EXPECT_TRUE(NewNativeCatalogFailure("transport", wrapped)->SameAs(wrapped));
  EXPECT_EQ(NativeCatalogFailureCode(errors::Error("acp: plain")), "");
}

TEST(NativeCatalogFailure, RejectionCodes) {
  const errors::Error cause("acp: thread/list rejected");
  // want is empty where the JSON is no object or its code is missing, not a number, fractional or
  // out of range. The two int32_t limits are accepted, and the integers one past them are not.
  struct Case {
    const char* error_object;
    std::optional<int32_t> want;
  } cases[] = {
      {R"({"code":-32601,"message":"no"})", -32601},
      {R"({"code":-32601.0})", -32601},
      {R"({"code":2147483647})", 2147483647},
      {R"({"code":-2147483648})", -2147483648},
      {R"({"code":2147483648})", std::nullopt},
      {R"({"code":-2147483649})", std::nullopt},
      {R"({"code":1.5})", std::nullopt},
      {R"({"code":"-32601"})", std::nullopt},
      {R"({"code":null})", std::nullopt},
      {R"({"code":true})", std::nullopt},
      {R"({"message":"no code"})", std::nullopt},
      {R"(-32601)", std::nullopt},
      {R"("rejected")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_object);
    std::optional<errors::Error> rejected = NativeCatalogRejected(JSON(c.error_object), cause);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->Message(), "acp: native catalogue read failed");
    EXPECT_TRUE(errors::Is(*rejected, cause));
    EXPECT_EQ(NativeCatalogFailureCode(*rejected), "native_catalog_rpc_provider_rejected");
    EXPECT_EQ(NativeCatalogRPCErrorCode(*rejected), c.want);
    // An ordinary wrapper on top must not hide the code.
    EXPECT_EQ(NativeCatalogRPCErrorCode(errors::Wrap(*rejected, "outer")), c.want);
  }
  EXPECT_FALSE(NativeCatalogRejected(JSON(R"({"code":1})"), std::nullopt).has_value());
  // The rejection does not look at its cause: it is the outermost failure.
  const errors::Error parse = *NewNativeCatalogFailure("parse", cause);
  // Unlike NewNativeCatalogFailure, this wraps a cause that has a stage, so the chain holds two
  // failures and the readers stop at the outer one, with code 7.
  const errors::Error over = *NativeCatalogRejected(JSON(R"({"code":7})"), parse);
  EXPECT_EQ(NativeCatalogFailureCode(over), "native_catalog_rpc_provider_rejected");
  EXPECT_EQ(NativeCatalogRPCErrorCode(over), 7);
  // A parse failure has no code; the code handed out is a copy.
  EXPECT_FALSE(NativeCatalogRPCErrorCode(parse).has_value());
  std::optional<int32_t> copy = NativeCatalogRPCErrorCode(over);
  *copy = 9;
  EXPECT_EQ(NativeCatalogRPCErrorCode(over), 7);
}

}  // namespace
}  // namespace darovidiz::acp
