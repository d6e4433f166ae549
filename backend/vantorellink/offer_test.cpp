/*
 * Tests the offer's constants and digests, the refusals of Validate and Matches, and the JSON form
 * of both records. Python serves as an independent second opinion: it recomputes the SHA-256
 * digests and parses the JSON, so an error in our own hashing or writing cannot confirm itself.
 * The refusal tests start from values that pass and change them case by case, which ties each
 * refusal to its cause. The tests that call Python need a working python3.
 */
#include "vantorellink/offer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::vantorellink {
namespace {

namespace oracle = platform::oracle;

// Python's hashlib over the same bytes, passed as hex so nothing is re-encoded on the way.
std::string PythonSHA256(std::string_view text) {
  // Encodes each byte as two hex digits, high half first: the byte 0x2d gives 2 and 13, hence
  // "2d". Iterating as unsigned char matters, because a negative char would give a negative index
  // into kDigits.
  std::string hex;
  static const char* kDigits = "0123456789abcdef";
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  auto out = oracle::RunPython(
      "import sys, hashlib\nprint(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())\n",
      {hex});
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // string; the fallback below covers the failed run.
  EXPECT_TRUE(out) << "python3 did not run";
  return out ? oracle::Lines(*out).at(0) : "";
}

TEST(Offer, CurrentOfferHasTheFixedFieldsAndDigests) {
  const Offer o = CurrentOffer();
  EXPECT_EQ(o.schema_version, 1);
  EXPECT_EQ(o.name, "vantorel-link");
  EXPECT_EQ(o.version, "vantorel-link-2");
  // Pins the length of the invocation line without repeating its text, so a stray blank or a lost
  // full stop shows up here.
  EXPECT_EQ(o.invocation.size(), 59u);
  EXPECT_EQ(o.transport, "vantorel-link-mcp-user-invocation-v1");
  // SkillDocument returns the same constant that CurrentOffer hashes, so this compares two hash
  // implementations over identical bytes.
  EXPECT_EQ(o.sha256, PythonSHA256(SkillDocument()));
  EXPECT_EQ(o.invocation_sha256, PythonSHA256(o.invocation));
  EXPECT_EQ(o, CurrentOffer());
  EXPECT_TRUE(o.Validate());
}

TEST(Offer, SkillDocumentShape) {
  const std::string doc(SkillDocument());
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test that does not search the rest of the document.
  EXPECT_EQ(doc.rfind("---\nname: vantorel-link\ndescription: ", 0), 0u);
  EXPECT_NE(doc.find("\n---\n\n# VantorelLink\n"), std::string::npos);
  for (const char* tool : {"vantorel_get_session_binding", "vantorel_query_memory",
                           "vantorel_write_memory", "vantorel_checkpoint"}) {
    EXPECT_NE(doc.find(tool), std::string::npos) << tool;
  }
  // Loose bounds that leave room for rewording but catch a text that was cut short or has grown
  // far beyond its present size.
  EXPECT_GT(doc.size(), 1500u);
  EXPECT_LT(doc.size(), 3000u);
}

TEST(Offer, ValidateNamesTheChangedField) {
  struct Case {
    std::string field;
    std::function<void(Offer&)> edit;
  };
  // One entry for each field of Offer. A new field needs an entry here as well as a comparison in
  // Validate.
  const std::vector<Case> cases = {
      {"schema_version", [](Offer& o) { o.schema_version = 2; }},
      {"name", [](Offer& o) { o.name = "other"; }},
      {"version", [](Offer& o) { o.version = "vantorel-link-1"; }},
      {"sha256", [](Offer& o) { o.sha256[0] = o.sha256[0] == 'a' ? 'b' : 'a'; }},
      {"invocation", [](Offer& o) { o.invocation += " "; }},
      {"invocation_sha256", [](Offer& o) { o.invocation_sha256 = Digest("x"); }},
      {"transport", [](Offer& o) { o.transport = "vantorel-link-mcp-user-invocation-v2"; }},
  };
  const std::string mcp = Digest("mcp descriptor");
  // Filled by position, so the values must follow the declaration order of DeliveryReceipt. The
  // two flags at the end are descriptor_accepted and invocation_configured.
  DeliveryReceipt good{1,
                       CurrentOffer().version,
                       CurrentOffer().sha256,
                       CurrentOffer().invocation_sha256,
                       CurrentOffer().transport,
                       mcp,
                       true,
                       true};
  for (const Case& c : cases) {
    // A fresh offer for each case keeps edits from piling up; otherwise Validate would go on
    // naming the earliest changed field.
    Offer o = CurrentOffer();
    c.edit(o);
    auto v = o.Validate();
    ASSERT_FALSE(v) << c.field;
    EXPECT_EQ(v.error().Message(),
              "link offer field " + c.field + " differs from the current offer");
    // A receipt copied from the changed offer does not match either.
    DeliveryReceipt copied{1,           o.version, o.sha256, o.invocation_sha256,
                           o.transport, mcp,       true,     true};
    // The good receipt still agrees with the offer when only name, invocation or schema_version
    // was edited, since Matches does not compare those with the receipt. In these cases the
    // refusal comes from Validate alone.
    EXPECT_FALSE(good.Matches(o, mcp)) << c.field;
    // Here receipt and offer agree in all the fields that Matches compares, so only the validation
    // of the offer can refuse.
    EXPECT_FALSE(copied.Matches(o, mcp)) << c.field;
  }
}

TEST(DeliveryReceipt, MatchesTable) {
  const Offer offer = CurrentOffer();
  const std::string mcp = Digest("mcp descriptor");
  std::string upper = mcp;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    std::string name;
    // The edit gets both the receipt and the digest passed to Matches, so a case can change them
    // together and get past the equality check.
    std::function<void(DeliveryReceipt&, std::string&)> edit;
    bool want;
  };
  const std::vector<Case> cases = {
      {"exact", [](auto&, auto&) {}, true},
      {"invocation not configured", [](auto& r, auto&) { r.invocation_configured = false; }, false},
      {"descriptor not accepted", [](auto& r, auto&) { r.descriptor_accepted = false; }, false},
      {"schema version 2", [](auto& r, auto&) { r.schema_version = 2; }, false},
      {"upper-case digest in receipt and call",
       [&](auto& r, auto& d) {
         // With upper case on both sides the two digests are equal, so it is the lower-case rule
         // that refuses. The next case changes the receipt alone and fails on the comparison
         // instead.
         r.mcp_digest = upper;
         d = upper;
       },
       false},
      {"upper-case digest in receipt only", [&](auto& r, auto&) { r.mcp_digest = upper; }, false},
      {"another mcp digest", [](auto& r, auto&) { r.mcp_digest = Digest("other"); }, false},
      {"digest too short",
       [](auto& r, auto& d) {
         // Still valid hex and equal on both sides, but 62 digits instead of 64, so the length is
         // what is refused.
         d = d.substr(0, 62);
         r.mcp_digest = d;
       },
       false},
      {"digest not hex",
       [](auto& r, auto& d) {
         // The length is right this time, but g lies just past the last hex digit, f.
         d = std::string(64, 'g');
         r.mcp_digest = d;
       },
       false},
      {"other version", [](auto& r, auto&) { r.version = "vantorel-link-1"; }, false},
      {"other skill digest", [](auto& r, auto&) { r.sha256 = Digest("doc"); }, false},
      {"other invocation digest", [](auto& r, auto&) { r.invocation_sha256 = Digest("x"); }, false},
      {"other transport", [](auto& r, auto&) { r.transport += "x"; }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a receipt that matches, as the "exact" case confirms, so a refusal is
    // due to its edit.
    DeliveryReceipt r{1,   offer.version, offer.sha256, offer.invocation_sha256, offer.transport,
                      mcp, true,          true};
    std::string digest = mcp;
    c.edit(r, digest);
    EXPECT_EQ(r.Matches(offer, digest), c.want) << c.name;
  }
}

// Python's json reads each JSON form back: the keys in the listed order with the record's values;
// and our reader gives the record back.
TEST(JSONForm, KeysInOrderAndReadBack) {
  const Offer offer = CurrentOffer();
  DeliveryReceipt receipt{1,
                          std::string(kVersion),
                          offer.sha256,
                          offer.invocation_sha256,
                          std::string(kTransport),
                          Digest("mcp"),
                          true,
                          false};
  // The hook keeps each object as a list of pairs, so the key order is visible and a repeated key
  // would show up instead of being merged. json.dumps prints the pairs as arrays with a blank
  // after each comma, and print adds the newline; the expected texts below contain both.
  const char* script = R"(
import json, sys
pairs = json.loads(sys.argv[1], object_pairs_hook=lambda p: p)
print(json.dumps(pairs))
)";
  const std::string offer_json = OfferJSON(offer);
  EXPECT_EQ(oracle::RunPython(script, {offer_json}).value_or(""),
            "[[\"schema_version\", 1], [\"name\", \"vantorel-link\"], [\"version\", "
            "\"vantorel-link-2\"], [\"sha256\", \"" +
                offer.sha256 + "\"], [\"invocation\", \"" + std::string(kInvocation) +
                "\"], [\"invocation_sha256\", \"" + offer.invocation_sha256 +
                "\"], [\"transport\", \"vantorel-link-mcp-user-invocation-v1\"]]\n");
  // The receipt has one flag true and the other false, so swapped flags would show in the output.
  const std::string receipt_json = DeliveryReceiptJSON(receipt);
  EXPECT_EQ(oracle::RunPython(script, {receipt_json}).value_or(""),
            "[[\"schema_version\", 1], [\"version\", \"vantorel-link-2\"], [\"sha256\", \"" +
                offer.sha256 + "\"], [\"invocation_sha256\", \"" + offer.invocation_sha256 +
                "\"], [\"transport\", \"vantorel-link-mcp-user-invocation-v1\"], "
                "[\"mcp_digest\", \"" +
                Digest("mcp") +
                "\"], [\"descriptor_accepted\", true], [\"invocation_configured\", false]]\n");

  auto offer_back = DecodeOffer(offer_json);
  ASSERT_TRUE(offer_back.has_value()) << offer_back.error().Message();
  EXPECT_EQ(*offer_back, offer);
  EXPECT_TRUE(offer_back->Validate().has_value());
  auto receipt_back = DecodeDeliveryReceipt(receipt_json);
  ASSERT_TRUE(receipt_back.has_value()) << receipt_back.error().Message();
  EXPECT_EQ(*receipt_back, receipt);
  // The receipt was written with this flag false. Setting it is enough to make Matches succeed,
  // which shows that the other fields came through the round trip intact.
  receipt_back->invocation_configured = true;
  EXPECT_TRUE(receipt_back->Matches(*offer_back, Digest("mcp")));
}

// What a receipt's reader refuses, and what it keeps as written.
TEST(JSONForm, ReceiptReading) {
  const std::string mcp = Digest("mcp");
  // The cases separate wrong kinds, which are refused, from missing values, which are accepted.
  // The integer reader goes by how the number is written: 1.0 is refused although it equals 1.
  struct Case {
    std::string name, text;
    bool ok;
    std::string version;  // as read
  } cases[] = {
      {"a key of no field", R"({"version":"v","extra":1})", false, ""},
      {"a number for a text", R"({"version":2})", false, ""},
      {"a text for a boolean", R"({"descriptor_accepted":"true"})", false, ""},
      {"a float for the schema", R"({"schema_version":1.0})", false, ""},
      {"not an object", R"(["version"])", false, ""},
      {"absent and null keys", R"({"version":null})", true, ""},
      {"blanks kept", R"({"version":" vantorel-link-2 "})", true, " vantorel-link-2 "},
  };
  for (const Case& c : cases) {
    auto got = DecodeDeliveryReceipt(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // A refused text yields no record, so the version is compared only for the accepted cases.
    if (got) {
      EXPECT_EQ(got->version, c.version) << c.name;
    }
  }
  // A receipt whose texts carry blanks proves nothing.
  const Offer offer = CurrentOffer();
  // Everything here is right except for one blank after the version. Reading keeps that blank, and
  // the byte-for-byte comparison in Matches then refuses the receipt.
  auto padded = DecodeDeliveryReceipt(
      R"({"schema_version":1,"version":"vantorel-link-2 ","sha256":")" + offer.sha256 +
      R"(","invocation_sha256":")" + offer.invocation_sha256 +
      R"(","transport":"vantorel-link-mcp-user-invocation-v1","mcp_digest":")" + mcp +
      R"(","descriptor_accepted":true,"invocation_configured":true})");
  ASSERT_TRUE(padded.has_value()) << padded.error().Message();
  EXPECT_FALSE(padded->Matches(offer, mcp));
  // Correcting the version alone turns the refusal into a match, which proves that the blank was
  // its only cause.
  padded->version = std::string(kVersion);
  EXPECT_TRUE(padded->Matches(offer, mcp));
}

}  // namespace
}  // namespace darovidiz::vantorellink
