#include "sessionhost/provider/handle.h"

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::sessionhost::provider {

namespace {

// A text member that may be absent (then empty).
void AbsentIsEmpty(domain::Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr) return;
  if (!v->IsString() || v->AsString().empty() || v->AsString().size() > 160)
    return r.Fail(key, "expected a text of 1 to 160 bytes");
  out = std::string(v->AsString());
}

}  // namespace

// The table is in key order, so that the written text of a handle has its members sorted.
const domain::Fields<ACPHandle>& ACPHandle::Table() {
  using H = ACPHandle;
  static const domain::Fields<H> table{
      domain::OmitEmpty(domain::Boolean<&H::framework_applied>("framework_applied", false)),
      domain::OmitEmpty(domain::Custom<&H::framework_sha256>("framework_sha256", &AbsentIsEmpty)),
      domain::OmitEmpty(
          domain::Custom<&H::framework_transport>("framework_transport", &AbsentIsEmpty)),
      domain::OmitEmpty(domain::Custom<&H::framework_version>("framework_version", &AbsentIsEmpty)),
      domain::OmitEmpty(
          domain::Custom<&H::grok_requested_mode>("grok_requested_mode", &AbsentIsEmpty)),
      domain::Text<&H::host_id>("host_id", 1, 64),
      domain::SHA256<&H::route_digest>("route_digest"),
      domain::Integer<&H::schema_version>("schema_version", 1),
      domain::Text<&H::session_id>("session_id", 1, 256),
  };
  return table;
}

errors::Result<std::string> EncodeACPHandle(const ACPHandle& handle) {
  if (!handle.grok_requested_mode.empty() &&
      (handle.host_id != "grok_build" ||
       (handle.grok_requested_mode != "auto" && handle.grok_requested_mode != "always-approve")))
    return errors::Fail("invalid Grok retained permission policy");
  if (handle.framework_applied && handle.framework_transport.empty())
    return errors::Fail("ACP retained handle framework metadata is invalid");
  const std::string json = DZ_TRY(domain::TaggedJSON(handle));
  // A record that does not read back is not a handle.
  const canonical::Value v = DZ_TRY(canonical::Decode(json));
  DZ_TRY(domain::Decode<ACPHandle>("handle", v));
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

std::string GrokRequestedModeForSession(const Session& session) {
  const Segment* segment = session.active ? &*session.active : nullptr;
  if (segment == nullptr && session.pending && session.pending->host_id == "grok_build" &&
      session.pending->reason_code == "mcp_reconfiguration") {
    for (const Segment& s : session.history) {
      if (s.host_id == "grok_build" && s.ordinal < session.pending->ordinal &&
          (segment == nullptr || s.ordinal > segment->ordinal))
        segment = &s;
    }
  }
  if (segment == nullptr && session.transition &&
      session.transition->from_host_id == "grok_build") {
    for (const Segment& s : session.history) {
      if (s.ordinal == session.transition->from_ordinal) segment = &s;
    }
  }
  if (segment == nullptr || segment->host_id != "grok_build") return "";
  auto handle = DecodeACPHandle(segment->provider_handle);
  if (!handle || handle->host_id != "grok_build") return "";
  return handle->grok_requested_mode.empty() ? "default" : handle->grok_requested_mode;
}

}  // namespace darovidiz::sessionhost::provider
