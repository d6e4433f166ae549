/*
 * Writes and reads the text that a provider handle is kept as: a prefix followed by the base64url
 * form of a JSON object. One set of checks runs before encoding and after decoding, so a handle
 * that breaks the rules is neither written nor accepted. Decoding tells two forms apart by their
 * member names and holds the older one to its exact text. NewACPResultHandle builds an unchecked
 * handle from a finished turn, which EncodeACPHandle then has to accept;
 * GrokRequestedModeForSession reads the Grok mode back out of a stored one.
 */
#include "sessionhost/provider/handle.h"

#include <limits>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::provider {

namespace {

constexpr std::string_view kInvalidGrokMode = "invalid Grok retained permission policy";
constexpr std::string_view kInvalidHandle = "invalid ACP retained handle";
constexpr std::string_view kLegacyFramework =
    "legacy ACP retained handle contains framework metadata";
constexpr std::string_view kInvalidFramework = "ACP retained handle framework metadata is invalid";
constexpr std::string_view kInvalidLinkReceipt = "ACP retained VantorelLink receipt is invalid";
constexpr std::string_view kOutOfBound = "ACP retained handle exceeds its bound";
// Counts the whole text with its prefix. Base64 turns 3 bytes into 4 characters, so the JSON has
// to stay below about 384 bytes.
constexpr size_t kMaxHandleChars = 512;

// A text member; absent leaves it empty, and its bounds are the handle's own checks.
void AnyText(domain::Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  // A null counts as absent, while a number or an object is an error.
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a text");
  out = std::string(v->AsString());
}

// One member is enough, so a lone framework_applied counts too.
bool Framed(const ACPHandle& h) {
  return !h.framework_version.empty() || !h.framework_sha256.empty() ||
         !h.framework_transport.empty() || h.framework_applied;
}

// The checks every handle passes, written or read, in their order.
errors::Status Check(const ACPHandle& h) {
  const HostPatterns& p = Patterns();
  // An empty mode passes for any host. "default" and "plan" are refused here, which is why
  // NewACPResultHandle leaves them out.
  if (!h.grok_requested_mode.empty() &&
      (h.host_id != "grok_build" ||
       (h.grok_requested_mode != "auto" && h.grok_requested_mode != "always-approve")))
    return errors::Fail(std::string(kInvalidGrokMode));
  // The session id may have 1 to 255 bytes and no NUL.
  if (h.schema_version < 1 || h.schema_version > 3 || !Matches(p.host_id, h.host_id) ||
      !Matches(p.hex_digest, h.route_digest) || h.session_id.empty() ||
      h.session_id.size() >= 256 || h.session_id.find('\0') != std::string::npos)
    return errors::Fail(std::string(kInvalidHandle));
  if (h.schema_version == 1 && Framed(h)) return errors::Fail(std::string(kLegacyFramework));
  // Version 2 has to name the framework's version and digest. The transport may be empty, but then
  // framework_applied must be false.
  if (h.schema_version == 2 &&
      (!Matches(p.identifier, h.framework_version) || !Matches(p.hex_digest, h.framework_sha256) ||
       (!h.framework_transport.empty() && !Matches(p.identifier, h.framework_transport)) ||
       (h.framework_applied && h.framework_transport.empty())))
    return errors::Fail(std::string(kInvalidFramework));
  // The receipt and version 3 go together: versions 1 and 2 must leave it empty, version 3 must
  // have it and may carry no framework member.
  if (h.schema_version != 3 && !h.vantorel_link_receipt_sha256.empty())
    return errors::Fail(std::string(kInvalidLinkReceipt));
  if (h.schema_version == 3 &&
      (!Matches(p.hex_digest, h.vantorel_link_receipt_sha256) || Framed(h)))
    return errors::Fail(std::string(kInvalidLinkReceipt));
  return {};
}

errors::Result<std::string> TextOf(const std::string& json) {
  std::string text = std::string(kHandlePrefix) + platform::crypto::Base64URLEncode(json);
  // The pattern is the one DecodeACPHandle tests first, so a text that it would turn away is not
  // handed out.
  if (text.size() > kMaxHandleChars || !Matches(Patterns().provider_handle, text))
    return errors::Fail(std::string(kOutOfBound));
  return text;
}

// The form handles were first written in: long member names in key order, read under the rules
// of that time and only in the exact text that form gave.
struct LegacyHandle {
  // Stricter than AnyText: the member may be absent, but a null or an empty text is an error.
  static void Optional(domain::Reader& r, std::string_view key, std::string& out) {
    const canonical::Value* v = r.Take(key);
    if (v == nullptr) return;
    if (!v->IsString() || v->AsString().empty() || v->AsString().size() > 160)
      return r.Fail(key, "expected a text of 1 to 160 bytes");
    out = std::string(v->AsString());
  }

  static const domain::Fields<LegacyHandle>& Table() {
    using L = LegacyHandle;
    // DecodeLegacy writes a handle again through this table and compares the texts. A change in
    // what it writes, such as a dropped OmitEmpty, would make stored handles unreadable.
    static const domain::Fields<L> table{
        domain::OmitEmpty(domain::Boolean<&L::applied>("framework_applied", false)),
        domain::OmitEmpty(domain::Custom<&L::sha256>("framework_sha256", &Optional)),
        domain::OmitEmpty(domain::Custom<&L::transport>("framework_transport", &Optional)),
        domain::OmitEmpty(domain::Custom<&L::version>("framework_version", &Optional)),
        domain::OmitEmpty(domain::Custom<&L::grok_mode>("grok_requested_mode", &Optional)),
        domain::Text<&L::host_id>("host_id", 1, 64),
        domain::SHA256<&L::route_digest>("route_digest"),
        domain::Integer<&L::schema_version>("schema_version", 1),
        domain::Text<&L::session_id>("session_id", 1, 256),
    };
    return table;
  }

  bool applied = false;
  std::string sha256, transport, version, grok_mode, host_id, route_digest, session_id;
  int64_t schema_version = 0;
};

errors::Result<ACPHandle> DecodeLegacy(std::string_view text, const canonical::Value& v) {
  const LegacyHandle l = DZ_TRY(domain::Decode<LegacyHandle>("handle", v));
  ACPHandle h;
  h.schema_version = l.schema_version;
  h.host_id = l.host_id;
  h.session_id = l.session_id;
  h.route_digest = l.route_digest;
  h.framework_version = l.version;
  h.framework_sha256 = l.sha256;
  h.framework_transport = l.transport;
  h.framework_applied = l.applied;
  h.grok_requested_mode = l.grok_mode;
  // Every check a handle of the short form passes, but that a switch target's handle was then
  // written as version 2 without any framework member: it is checked as the version 1 it is
  // alike, and stays readable.
  ACPHandle checked = h;
  // Just the copy is changed; the handle returned keeps version 2.
  if (h.schema_version == 2 && !Framed(h)) checked.schema_version = 1;
  DZ_TRY(Check(checked));
  // Refuses the same values in another spelling. An explicit "framework_applied": false, for
  // example, decodes well but is left out when written again, so the texts differ.
  const std::string json = DZ_TRY(domain::TaggedJSON(l));
  if (std::string(kHandlePrefix) + platform::crypto::Base64URLEncode(json) != text)
    return errors::Fail(std::string(kInvalidHandle));
  return h;
}

}  // namespace

const domain::Fields<ACPHandle>& ACPHandle::Table() {
  using H = ACPHandle;
  // The reader sets no bounds of its own here, down to the lowest int64 for "v", so that a value
  // out of range reaches Check and fails with the handle's own message.
  static const domain::Fields<H> table{
      domain::OmitEmpty(domain::Custom<&H::vantorel_link_receipt_sha256>("ml", &AnyText)),
      domain::OmitEmpty(domain::Custom<&H::grok_requested_mode>("gp", &AnyText)),
      domain::Integer<&H::schema_version>("v", std::numeric_limits<int64_t>::min()),
      domain::Custom<&H::host_id>("host", &AnyText),
      domain::Custom<&H::route_digest>("route", &AnyText),
      domain::Custom<&H::session_id>("session", &AnyText),
      domain::OmitEmpty(domain::Custom<&H::framework_version>("framework_version", &AnyText)),
      domain::OmitEmpty(domain::Custom<&H::framework_sha256>("framework_sha256", &AnyText)),
      domain::OmitEmpty(domain::Custom<&H::framework_transport>("framework_transport", &AnyText)),
      domain::OmitEmpty(domain::Boolean<&H::framework_applied>("framework_applied", false)),
  };
  return table;
}

errors::Result<std::string> EncodeACPHandle(const ACPHandle& handle) {
  // Also stops the version 0 handle that NewACPResultHandle returns for a receipt that does not
  // match.
  DZ_TRY(Check(handle));
  return TextOf(DZ_TRY(domain::TaggedJSON(handle)));
}

errors::Result<ACPHandle> DecodeACPHandle(std::string_view text) {
  if (!text.starts_with(kHandlePrefix) || !Matches(Patterns().provider_handle, text))
    return errors::Fail(std::string(kInvalidHandle));
  const std::string json =
      DZ_TRY(platform::crypto::Base64URLDecode(text.substr(kHandlePrefix.size())));
  const canonical::Value v = DZ_TRY(canonical::Decode(json));
  // An object with both names is read as the short form.
  if (v.IsObject() && !v.AsObject().Contains("v") && v.AsObject().Contains("schema_version"))
    return DecodeLegacy(text, v);
  ACPHandle h = DZ_TRY(domain::Decode<ACPHandle>("handle", v));
  DZ_TRY(Check(h));
  return h;
}

ACPHandle NewACPResultHandle(std::string_view route_digest, const host::ProviderRequest& request,
                             const acp::TurnResult& result) {
  ACPHandle h;
  // Version and digest come from what was requested, transport and applied from what the turn
  // reports. Without a framework text the version stays at the default of ACPHandle.
  if (!request.framework.text.empty()) {
    h.schema_version = 2;
    h.framework_version = request.framework.version;
    h.framework_sha256 = request.framework.sha256;
    h.framework_transport = result.framework.transport;
    h.framework_applied = result.framework.applied;
  }
  h.host_id = request.host_id;
  h.route_digest = std::string(route_digest);
  h.session_id = result.session_id;
  if (request.host_id == "grok_build" &&
      (request.mode == "auto" || request.mode == "always-approve"))
    h.grok_requested_mode = request.mode;
  // An offer equal to a default one means that no link was offered, and the receipt is then
  // ignored.
  if (request.vantorel_link != vantorellink::Offer{}) {
    if (!result.vantorel_link.Matches(request.vantorel_link, result.vantorel_link.mcp_digest))
      return ACPHandle{.schema_version = 0};
    h.schema_version = 3;
    h.vantorel_link_receipt_sha256 = VantorelLinkReceiptDigest(result.vantorel_link);
  }
  return h;
}

std::string VantorelLinkReceiptDigest(const vantorellink::DeliveryReceipt& receipt) {
  return platform::crypto::SHA256Hex(vantorellink::DeliveryReceiptJSON(receipt));
}

// Looks for the segment in three places, in order: the active one, the one before a pending
// reconfiguration, the one a transition started from. An empty answer means that no readable Grok
// handle was found; "default" means that one was found without a stored mode.
std::string GrokRequestedModeForSession(const Session& session) {
  const Segment* segment = session.active ? &*session.active : nullptr;
  if (segment == nullptr && session.pending && session.pending->host_id == "grok_build" &&
      session.pending->reason_code == "mcp_reconfiguration") {
    // Takes the latest Grok segment before the pending one, in whatever order history is kept:
    // with ordinals 4, 1 and 3 and a pending 5, it picks 4.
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
  // The transition search goes by ordinal alone, so the host is checked here for all three
  // sources.
  if (segment == nullptr || segment->host_id != "grok_build") return "";
  auto handle = DecodeACPHandle(segment->provider_handle);
  // A handle that does not decode is treated like a missing one and its error is dropped.
  if (!handle || handle->host_id != "grok_build") return "";
  return handle->grok_requested_mode.empty() ? "default" : handle->grok_requested_mode;
}

}  // namespace darovidiz::sessionhost::provider
