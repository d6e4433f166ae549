#include "sessionhost/provider/handle.h"

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::sessionhost::provider {

const domain::Fields<ACPHandle>& ACPHandle::Table() {
  using H = ACPHandle;
  static const domain::Fields<H> table{
      domain::Integer<&H::schema_version>("schema_version", 1),
      domain::Text<&H::host_id>("host_id", 1, 64),
      domain::Text<&H::session_id>("session_id", 1, 256),
      domain::SHA256<&H::route_digest>("route_digest"),
  };
  return table;
}

errors::Result<std::string> EncodeACPHandle(const ACPHandle& handle) {
  const canonical::Value v = DZ_TRY(domain::Canonical(handle));
  // A record that does not read back is not a handle.
  DZ_TRY(domain::Decode<ACPHandle>("handle", v));
  const std::string json = DZ_TRY(canonical::Encode(v));
  std::string text = std::string(kHandlePrefix) + platform::crypto::Base64URLEncode(json);
  if (text.size() > 512) return errors::Fail("ACP provider handle is too long");
  return text;
}

errors::Result<ACPHandle> DecodeACPHandle(std::string_view text) {
  if (!text.starts_with(kHandlePrefix)) return errors::Fail("ACP provider handle is malformed");
  auto json = platform::crypto::Base64URLDecode(text.substr(kHandlePrefix.size()));
  if (!json) return errors::Fail("ACP provider handle is malformed");
  const canonical::Value v = DZ_TRY(canonical::Decode(*json));
  ACPHandle h = DZ_TRY(domain::Decode<ACPHandle>("handle", v));
  if (h.schema_version < 1 || h.schema_version > 3) {
    return errors::Fail("ACP provider handle schema is unsupported");
  }
  // Only the one encoding of a record is its handle.
  if (EncodeACPHandle(h).value_or("") != text) {
    return errors::Fail("ACP provider handle is malformed");
  }
  return h;
}

}  // namespace darovidiz::sessionhost::provider
