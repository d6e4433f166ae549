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
  return v;
}

// Rewrites canonical JSON text into the form digests are taken of: the HTML-sensitive
// characters and the two line separators escaped (they occur only inside strings).
std::string DigestForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

errors::Result<std::string> DigestJSON(const canonical::Value& v) {
  std::string text = DZ_TRY(canonical::Encode(ValidUTF8Value(v)));
  return DigestForm(text);
}

errors::Result<std::string> JSONDigest(const canonical::Value& v) {
  std::string text = DZ_TRY(DigestJSON(v));
  return platform::crypto::SHA256Hex(text);
}

}  // namespace darovidiz::acp
