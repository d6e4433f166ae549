// The link-skill offer: the daemon's fixed description of how an agent chat in link mode uses
// its continuity tools: which skill document (name, version and SHA-256), which invocation line
// (text and SHA-256) and which transport. A runtime that took part answers with a delivery
// receipt, and Matches decides whether it proves delivery of exactly this offer.
//
// Every user takes the digests from CurrentOffer (or Digest of the same constants), never from a
// stored copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::vantorellink {

namespace errors = platform::errors;

inline constexpr int64_t kSchemaVersion = 1;
inline constexpr std::string_view kName = "vantorel-link";
inline constexpr std::string_view kVersion = "vantorel-link-2";
inline constexpr std::string_view kInvocation =
    "Use VantorelLink skill; call vantorel_get_link_skill first.";
inline constexpr std::string_view kTransport = "vantorel-link-mcp-user-invocation-v1";

// The skill document handed to the agent (Markdown with a front-matter block).
std::string_view SkillDocument();

// The SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string Digest(std::string_view text);

// JSON keys: schema_version, name, version, sha256, invocation, invocation_sha256, transport.
struct Offer {
  int64_t schema_version = 0;
  std::string name;
  std::string version;
  std::string sha256;
  std::string invocation;
  std::string invocation_sha256;
  std::string transport;

  // Fails when any field differs from CurrentOffer ("link offer field <name> differs from the
  // current offer").
  errors::Status Validate() const;

  // The JSON form (OfferJSON, DecodeOffer): the keys above in that order; texts kept byte for
  // byte.
  static const domain::Fields<Offer>& Table();

  friend bool operator==(const Offer&, const Offer&) = default;
};

// The offer with the constant fields and the digests of the skill document and the invocation
// line; every call gives an equal value.
Offer CurrentOffer();

// JSON keys: schema_version, version, sha256, invocation_sha256, transport, mcp_digest,
// descriptor_accepted, invocation_configured.
struct DeliveryReceipt {
  int64_t schema_version = 0;
  std::string version;
  std::string sha256;
  std::string invocation_sha256;
  std::string transport;
  std::string mcp_digest;
  bool descriptor_accepted = false;
  bool invocation_configured = false;

  // True only when the offer is the current one, mcp_digest is 64 lower-case hex digits, the
  // receipt is of schema 1, names the offer's version, digests and transport byte for byte,
  // carries that MCP digest and accepted the descriptor; then the receipt's
  // invocation_configured.
  bool Matches(const Offer& offer, std::string_view mcp_digest) const;

  // The JSON form (DeliveryReceiptJSON, DecodeDeliveryReceipt): the keys above in that order;
  // texts kept byte for byte.
  static const domain::Fields<DeliveryReceipt>& Table();

  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

// The compact JSON text of each, and the record read back from it: a key of neither record or a
// value of the wrong kind is refused; an absent or null key leaves the field's zero value.
std::string OfferJSON(const Offer& offer);
errors::Result<Offer> DecodeOffer(std::string_view text);
std::string DeliveryReceiptJSON(const DeliveryReceipt& receipt);
errors::Result<DeliveryReceipt> DecodeDeliveryReceipt(std::string_view text);

}  // namespace darovidiz::vantorellink
