// The computer operation catalog and operation error checks.
#include "mcpbridge/computer_catalog.h"

#include <charconv>
#include <cmath>

#include "internal/canonical/canonical.h"
#include "mcpserver/computer_input.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpbridge {

namespace {

// One shared refusal for the whole metadata walk. Catalog and OperationMetadata replace it with
// their own messages, so its text reaches a caller only through ComputerMetadataCanonical and
// ComputerMetadataCopy.
const errors::Error kInvalidData("invalid computer catalog data");

// The count of values still allowed in one document. It is passed by reference through the
// recursion, so siblings and nested values draw on the same budget.
struct Walk {
  int budget = static_cast<int>(kComputerMetadataValues);
};

// The float in its metadata form: zero as "0"; from 1e-6 up to 1e21 the shortest decimal that
// reads back, without exponent; otherwise the shortest mantissa, "e", the signed exponent.
std::string MetadataFloat(double d) {
  // Catches -0.0 as well, since it compares equal to 0, so the sign of a zero is dropped.
  if (d == 0) return "0";
  // Ample for both forms: the shortest digits of a double are at most 17, and the range below
  // keeps the fixed form from growing long zero runs.
  char buf[64];
  const double mag = std::fabs(d);
  const bool plain = mag >= 1e-6 && mag < 1e21;
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buf, res.ptr);
  if (plain) return out;
  const size_t e = out.find('e');
  // to_chars writes the exponent with a sign and at least two digits, as in "1.5e-07". The sign is
  // taken off and leading zeros are dropped, which gives "1.5e-7"; the loop keeps the last digit.
  std::string exp = out.substr(e + 1);
  const char sign = exp[0];
  exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return out.substr(0, e) + "e" + (sign == '-' ? "-" : "+") + exp;
}

// Whether a number lies in the range metadata accepts. An integer must fit 64 bits and then the
// safe range; both ends are included.
bool PlainNumber(const canonical::Value& v) {
  if (v.IsInt()) {
    const auto [n, fits] = v.AsInt().Int64();
    return fits && n >= -mcpserver::kComputerMaxSafeInteger &&
           n <= mcpserver::kComputerMaxSafeInteger;
  }
  const double d = v.AsFloat();
  if (!std::isfinite(d)) return false;
  // A float with a fraction passes at whatever size; an integral one is held to the same limit as
  // an integer. So 1.0E2 passes and 1e20 is refused, although MetadataFloat could write it without
  // an exponent.
  return std::trunc(d) != d ||
         std::fabs(d) <= static_cast<double>(mcpserver::kComputerMaxSafeInteger);
}

// The value checked as acceptable metadata, with its floats in their metadata form.
errors::Result<canonical::Value> Form(const canonical::Value& v, int depth, Walk& walk) {
  // Containers count as well as their members: an array of 9,999 numbers uses the whole budget of
  // 10,000. The check comes before the recursion, so a deep or wide document stops here rather
  // than exhausting the stack.
  if (--walk.budget < 0 || depth > kComputerMetadataDepth) return errors::Fail(kInvalidData);
  switch (v.kind()) {
    case canonical::Kind::Null:
    case canonical::Kind::Bool:
      return v;
    case canonical::Kind::String:
      if (v.AsString().size() > kComputerMetadataString) return errors::Fail(kInvalidData);
      return v;
    case canonical::Kind::Int:
      if (!PlainNumber(v)) return errors::Fail(kInvalidData);
      return v;
    case canonical::Kind::Float:
      if (!PlainNumber(v)) return errors::Fail(kInvalidData);
      // The float becomes number text so that encoding writes these exact characters instead of
      // choosing its own float form.
      return canonical::Value::NumberText(MetadataFloat(v.AsFloat()));
    case canonical::Kind::Array: {
      canonical::Array out;
      for (const canonical::Value& item : v.AsArray()) {
        // The first refused item ends the walk; no partial array is returned.
        out.push_back(DZ_TRY(Form(item, depth + 1, walk)));
      }
      return canonical::Value(std::move(out));
    }
    case canonical::Kind::Object: {
      canonical::Object out;
      for (const auto& [key, member] : v.AsObject()) {
        if (key.empty() || key.size() > kComputerMetadataKey) return errors::Fail(kInvalidData);
        for (char c : key) {
          // Bytes of 0x80 and above are refused whether char is signed or not: as negative numbers
          // they fall below 0x20, otherwise they exceed 0x7e.
          if (c < 0x20 || c > 0x7e) return errors::Fail(kInvalidData);
        }
        out.Set(std::string(key), DZ_TRY(Form(member, depth + 1, walk)));
      }
      return canonical::Value(std::move(out));
    }
    // Number text is output only. A value that already went through Form and held a float is
    // therefore refused by a second pass, so checks that call Form must run before
    // ComputerMetadataCopy replaces the value.
    case canonical::Kind::NumberText:
      break;
  }
  return errors::Fail(kInvalidData);
}

bool Digest(std::string_view s) { return platform::text::IsLowerHexDigest(s); }

// A schema as acceptable metadata within the bound, and an object.
errors::Result<std::string> Schema(const canonical::Value& v) {
  if (!v.IsObject()) return errors::Fail("computer input schema must be an object");
  std::string text = DZ_TRY(ComputerMetadataCanonical(v, 0));
  if (text.size() > kComputerSchemaBound) return errors::Fail(kInvalidData);
  return text;
}

// A letter first, then letters, digits or underscores, 64 bytes at most. Names are never empty
// after this check, which Catalog relies on when it compares neighbours.
bool OperationName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !platform::text::IsAsciiLetter(name[0])) return false;
  for (char c : name) {
    if (!platform::text::IsAsciiLetter(c) && !platform::text::IsAsciiDigit(c) && c != '_') {
      return false;
    }
  }
  return true;
}

// Leaves out "tools" when absent, so that a catalog given by digest alone is measured without that
// member.
canonical::Value CatalogValue(const ComputerCatalogRecord& c) {
  canonical::Object o{
      {"schema_version", canonical::Value(canonical::Int::NewInt(c.schema_version))},
      {"digest", canonical::Value(c.digest)},
      {"installation_digest", canonical::Value(c.installation_digest)},
      {"scope_token", canonical::Value(c.scope_token)}};
  if (!c.tools.IsAbsent()) o.Set("tools", c.tools);
  return canonical::Value(std::move(o));
}

canonical::Value ErrorValue(const ComputerErrorRecord& e) {
  canonical::Object o{{"code", canonical::Value(e.code)}, {"tool", canonical::Value(e.tool)}};
  if (!e.input_schema.IsAbsent()) o.Set("inputSchema", e.input_schema);
  return canonical::Value(std::move(o));
}

// A catalog that names its operations by digest alone carries no "tools" member; an empty list
// or null there is a catalog of no operations, which is refused.
bool EmptyTools(const canonical::Value& tools) { return tools.IsAbsent(); }

// Checks run from the cheap scope comparison to the digest, and the first failure decides the
// message. The result is the state the scope holds from now on; the state passed in is not
// changed.
errors::Result<ComputerCatalogState> Catalog(const ComputerRequestRecord& request,
                                             const std::optional<ComputerCatalogState>& state,
                                             std::string_view status,
                                             const ComputerCatalogRecord& c, bool with_error) {
  if (request.kind != "observe" || status != "completed" || with_error || c.schema_version != 1 ||
      c.scope_token != request.scope_token || !Digest(c.digest) || !Digest(c.installation_digest)) {
    return errors::Fail("invalid computer catalog scope");
  }
  // The record's top stands at -1 so that tools stands at depth 0, the same as when it is walked
  // alone below. The record and its four other values also use the budget, which leaves 9,995
  // values for the tools.
  auto record = ComputerMetadataCanonical(CatalogValue(c), -1);
  if (!record || record->size() > kComputerCatalogBound) {
    return errors::Fail("computer catalog exceeds bound");
  }
  if (EmptyTools(c.tools)) {
    // Both digests must match the state already held. The answer is that state, because the record
    // itself brings no schemas to build a new one from.
    if (state && state->digest == c.digest && state->installation == c.installation_digest) {
      return *state;
    }
    return errors::Fail("computer catalog is unacknowledged");
  }
  // The tools are also measured as they came, before their floats are rewritten, against a bound
  // of their own.
  auto raw = canonical::Encode(c.tools);
  if (!raw || raw->size() > kComputerRecordBound) {
    return errors::Fail("computer metadata exceeds bound");
  }
  auto tools = ComputerMetadataCanonical(c.tools, 0);
  if (!tools || tools->size() > kComputerCatalogBound) {
    return errors::Fail("invalid computer metadata");
  }
  const errors::Error invalid_catalog("invalid computer operation catalog");
  if (!c.tools.IsArray() || c.tools.AsArray().empty() ||
      c.tools.AsArray().size() > kComputerOperationCap) {
    return errors::Fail(invalid_catalog);
  }
  // The shape of all operations is settled first, so an unknown key in the last one is reported
  // ahead of a bad schema in the first. It also makes AsObject valid in the next loop.
  for (const canonical::Value& op : c.tools.AsArray()) {
    if (!op.IsObject()) return errors::Fail(invalid_catalog);
    for (const auto& [key, member] : op.AsObject()) {
      if (key != "name" && key != "description" && key != "inputSchema") {
        return errors::Fail(invalid_catalog);
      }
    }
  }
  const errors::Error invalid_schema("invalid computer operation schema");
  ComputerCatalogState next{c.digest, c.installation_digest, {}};
  std::string previous;
  for (const canonical::Value& item : c.tools.AsArray()) {
    const canonical::ObjectView op = item.AsObject();
    const canonical::Value* name = op.Find("name");
    const canonical::Value* description = op.Find("description");
    const canonical::Value* schema = op.Find("inputSchema");
    // Names must rise strictly in byte order, which rules out duplicates too: "browser_click"
    // after "browser_click" fails the <= test. The description is optional, the schema is not.
    if (name == nullptr || !name->IsString() || !OperationName(name->AsString()) ||
        (!previous.empty() && name->AsString() <= previous) ||
        !mcpserver::ComputerAllowed(request.route, name->AsString()) ||
        (description != nullptr &&
         (!description->IsString() || description->AsString().size() > 2048)) ||
        schema == nullptr || !Schema(*schema)) {
      return errors::Fail(invalid_schema);
    }
    previous = name->AsString();
    // The schema is kept as received, not in its metadata form; OperationMetadata later compares
    // an error's schema with it.
    next.schemas[previous] = *schema;
  }
  // The digest covers the canonical text, so white space and member order do not affect it, while
  // the order of the operations does.
  if (platform::crypto::SHA256Hex(*tools) != c.digest) {
    return errors::Fail("computer catalog digest mismatch");
  }
  // Within a scope the first accepted catalog stays in force. Sending the same one again with its
  // tools is accepted; a different digest or installation is not.
  if (state && (state->digest != c.digest || state->installation != c.installation_digest)) {
    return errors::Fail("computer catalog changed within turn scope");
  }
  return next;
}

}  // namespace

errors::Result<std::string> ComputerMetadataCanonical(const canonical::Value& v, int depth) {
  // Each call starts with a full budget, so the limit holds per document and not across calls.
  Walk walk;
  canonical::Value form = DZ_TRY(Form(v, depth, walk));
  auto text = canonical::Encode(form);
  if (!text) return errors::Fail(kInvalidData);
  return text;
}

errors::Result<std::optional<ComputerCatalogState>> OperationMetadata(
    const ComputerRequestRecord& request, const std::optional<ComputerCatalogState>& state,
    std::string_view status, const std::optional<ComputerCatalogRecord>& catalog,
    const std::optional<ComputerErrorRecord>& error) {
  // A catalog takes precedence: when an error comes with it, Catalog refuses the pair and the
  // error's own checks do not run.
  if (catalog) return DZ_TRY(Catalog(request, state, status, *catalog, error.has_value()));
  // Neither reported: the scope keeps what it had, which may be no state at all.
  if (!error) return state;
  const ComputerErrorRecord& e = *error;
  // An error can only cite a catalog accepted earlier, so a scope without state refuses it here.
  // This also makes the use of state below valid.
  if (request.kind != "action" || status != "failed" ||
      e.code != "computer_driver_arguments_invalid" || e.tool != request.tool || !state) {
    return errors::Fail("invalid computer operation error scope");
  }
  const errors::Error unverified("unverified computer operation error schema");
  // As with the catalog, -1 puts the schema at depth 0.
  auto record = ComputerMetadataCanonical(ErrorValue(e), -1);
  if (!record || record->size() > kComputerErrorBound) return errors::Fail(unverified);
  auto cited = Schema(e.input_schema);
  auto known = state->schemas.find(e.tool);
  // The cited schema must equal the one recorded for this very tool. An absent schema fails in
  // Schema, since it is not an object.
  if (!cited || known == state->schemas.end() || !canonical::Equal(e.input_schema, known->second)) {
    return errors::Fail(unverified);
  }
  return state;
}

// Checks no digest, scope or size; it only rewrites the values in place. The catalog is handled
// first, so when the error's schema is refused the catalog may already be in its stored form.
errors::Status ComputerMetadataCopy(std::optional<ComputerCatalogRecord>& catalog,
                                    std::optional<ComputerErrorRecord>& error) {
  Walk walk;
  if (catalog && !EmptyTools(catalog->tools)) {
    catalog->tools = DZ_TRY(Form(catalog->tools, 0, walk));
  } else if (catalog) {
    catalog->tools = canonical::Value();
  }
  // The error's schema is a document of its own and gets a fresh budget.
  walk = Walk{};
  if (error && !error->input_schema.IsAbsent()) {
    error->input_schema = DZ_TRY(Form(error->input_schema, 0, walk));
  }
  return {};
}

}  // namespace darovidiz::mcpbridge
