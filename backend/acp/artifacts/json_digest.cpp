/*
 * Turns a JSON value into one fixed text and hashes it. A repaired copy of the value is encoded,
 * the encoded text is escaped, and JSONDigest hashes exactly what DigestJSON returns, so a change
 * to any of these steps changes the digests.
 */
#include "acp/artifacts/json_digest.h"

#include <string_view>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

// The value with every string and key made valid UTF-8 (each bad byte becomes U+FFFD).
canonical::Value ValidUTF8Value(const canonical::Value& v) {
  if (v.IsString()) {
    if (platform::text::ValidUTF8(v.AsString())) return v;
    return canonical::Value(platform::text::ToValidUTF8(v.AsString()));
  }
  if (v.IsArray()) {
    canonical::Array out;
    out.reserve(v.AsArray().size());
    for (const canonical::Value& item : v.AsArray()) out.push_back(ValidUTF8Value(item));
    return canonical::Value(std::move(out));
  }
  if (v.IsObject()) {
    canonical::Object out;
    for (const auto& [k, m] : v.AsObject()) {
      out.Set(platform::text::ValidUTF8(k) ? std::string(k) : platform::text::ToValidUTF8(k),
              ValidUTF8Value(m));
    }
    return canonical::Value(std::move(out));
  }
  // Numbers, booleans and null hold no text to repair.
  return v;
}

}  // namespace

errors::Result<std::string> DigestJSON(const canonical::Value& v) {
  std::string text = DZ_TRY(canonical::Encode(ValidUTF8Value(v)));
  // Escaping has to follow encoding: a backslash added earlier would itself be escaped by the
  // encoder.
  return canonical::EscapeHTMLSensitive(text);
}

errors::Result<std::string> JSONDigest(const canonical::Value& v) {
  std::string text = DZ_TRY(DigestJSON(v));
  return platform::crypto::SHA256Hex(text);
}

}  // namespace darovidiz::acp
