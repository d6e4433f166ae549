/*
 * Turns the computer-use records from JSON into structs, and a request back into JSON text.
 * Reading is driven by the Table methods, which pair each JSON key with a reader; an
 * acknowledgement's nested records go through domain::Decode again. ComputerJSON does not use
 * those tables: it appends members to a string in a fixed order, so a key that changes in a table
 * must be changed there as well. The append helpers share one convention, a buffer that starts
 * with a single opening bracket, from which they tell whether a comma is due.
 */
#include "desktopowner/computer.h"

#include <optional>

#include "internal/canonical/canonical.h"
#include "internal/domain/plain_fields.h"

namespace darovidiz::desktopowner {

namespace {

// Any JSON value, kept as read (absent: absent).
void ReadRaw(domain::Reader& r, std::string_view key, canonical::Value& out) {
  // An explicit null is a value and is copied as null; a missing key leaves out as it was.
  if (const canonical::Value* v = r.Take(key)) out = *v;
}
// The counterpart of ReadRaw: an absent value adds no member, while a null one is still written.
errors::Status WriteRaw(canonical::Object& out, std::string_view key, const canonical::Value& v) {
  if (!v.IsAbsent()) out.Set(std::string(key), v);
  return {};
}

// A missing key and an explicit null both leave out unset. A record that fails to decode is
// reported under its key, and out is not touched.
template <class T>
void ReadOptionalRecord(domain::Reader& r, std::string_view key, std::optional<T>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  errors::Result<T> rec = domain::Decode<T>(r.Child(key), *v);
  if (!rec) return r.Add(key, std::move(rec).error());
  out = std::move(*rec);
}

// Missing and null both mean no blocks. The first bad item ends the reading with its error added
// under the list's key; blocks read before it stay in out, so the result counts only if the reader
// holds no error.
void ReadContent(domain::Reader& r, std::string_view key, std::vector<ComputerContent>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected a list");
  for (const canonical::Value& item : v->AsArray()) {
    errors::Result<ComputerContent> c = domain::Decode<ComputerContent>(r.Child(key), item);
    if (!c) return r.Add(key, std::move(c).error());
    out.push_back(std::move(*c));
  }
}

// One member; false (nothing written) when the key or the value has no JSON text, as a text
// that is not valid UTF-8.
bool Append(std::string& out, std::string_view key, const canonical::Value& v) {
  // Both parts are encoded before out is changed, so a failure leaves no half-written member
  // behind.
  errors::Result<std::string> k = canonical::Encode(canonical::Value(key));
  errors::Result<std::string> text = canonical::Encode(v);
  if (!k || !text) return false;
  // A length of 1 means only the opening brace is there. From "{" the first member gives
  // {"app":"x" and the second one then starts with a comma.
  if (out.size() > 1) out += ',';
  out += *k + ":" + *text;
  return true;
}

// A text member, left out when empty unless always.
bool Text(std::string& out, std::string_view key, std::string_view v, bool always = true) {
  // A skipped member counts as success, which lets callers chain these calls with &&. With an
  // empty v and always false, the left side is true and Append is not reached.
  return !(always || !v.empty()) || Append(out, key, canonical::Value(v));
}

// Differs from Append in passing on the encoder's own error. The encoded key is dereferenced
// without a check, so key must be valid text; the callers here pass plain literals.
errors::Status Raw(std::string& out, std::string_view key, const canonical::Value& v) {
  errors::Result<std::string> text = canonical::Encode(v);
  if (!text) return errors::Fail(text.error());
  if (out.size() > 1) out += ',';
  out += *canonical::Encode(canonical::Value(key)) + ":" + *text;
  return {};
}

// One block that cannot be encoded discards the whole list. The type is written even when empty,
// the other three members only when they hold something.
std::optional<std::string> ContentJSON(const std::vector<ComputerContent>& content) {
  std::string out = "[";
  for (const ComputerContent& c : content) {
    if (out.size() > 1) out += ',';
    std::string item = "{";
    const bool ok = Text(item, "type", c.type) && Text(item, "text", c.text, false) &&
                    Text(item, "mimeType", c.mime_type, false) && Text(item, "data", c.data, false);
    if (!ok) return std::nullopt;
    out += item + "}";
  }
  return out + "]";
}

}  // namespace

const domain::Fields<ComputerContent>& ComputerContent::Table() {
  using R = ComputerContent;
  static const domain::Fields<R> table{
      domain::Custom<&R::type>("type", &domain::ReadPlainString),
      domain::Custom<&R::text>("text", &domain::ReadPlainString),
      domain::Custom<&R::mime_type>("mimeType", &domain::ReadPlainString),
      domain::Custom<&R::data>("data", &domain::ReadPlainString),
  };
  return table;
}

const domain::Fields<ComputerOperationCatalog>& ComputerOperationCatalog::Table() {
  using R = ComputerOperationCatalog;
  static const domain::Fields<R> table{
      domain::Custom<&R::schema_version>("schema_version", &domain::ReadPlainInt),
      domain::Custom<&R::digest>("digest", &domain::ReadPlainString),
      domain::Custom<&R::installation_digest>("installation_digest", &domain::ReadPlainString),
      domain::Custom<&R::scope_token>("scope_token", &domain::ReadPlainString),
      domain::Custom<&R::tools>("tools", &ReadRaw, &WriteRaw),
  };
  return table;
}

const domain::Fields<ComputerOperationError>& ComputerOperationError::Table() {
  using R = ComputerOperationError;
  static const domain::Fields<R> table{
      domain::Custom<&R::code>("code", &domain::ReadPlainString),
      domain::Custom<&R::tool>("tool", &domain::ReadPlainString),
      domain::Custom<&R::input_schema>("inputSchema", &ReadRaw, &WriteRaw),
  };
  return table;
}

const domain::Fields<ComputerAck>& ComputerAck::Table() {
  using R = ComputerAck;
  static const domain::Fields<R> table{
      domain::Custom<&R::app>("app", &domain::ReadPlainString),
      domain::Custom<&R::claim_token>("claim_token", &domain::ReadPlainString),
      domain::Custom<&R::status>("status", &domain::ReadPlainString),
      domain::Custom<&R::content>("content", &ReadContent),
      domain::Custom<&R::operation_catalog>("operation_catalog",
                                            &ReadOptionalRecord<ComputerOperationCatalog>),
      domain::Custom<&R::operation_error>("operation_error",
                                          &ReadOptionalRecord<ComputerOperationError>),
  };
  return table;
}

// The members appear in the order of the calls below. The first one that cannot be encoded stops
// its && chain, and the partly built text is dropped in favour of an error.
errors::Result<std::string> ComputerJSON(const ComputerRequest& r) {
  const errors::Error unwritable("desktopowner: computer request has no JSON text");
  std::string out = "{";
  bool ok = Text(out, "app", r.app, false) && Text(out, "request_id", r.request_id) &&
            Text(out, "session_id", r.session_id) && Text(out, "workspace_id", r.workspace_id) &&
            Text(out, "host_id", r.host_id) &&
            Append(out, "generation", canonical::Value(canonical::Int::NewInt(r.generation))) &&
            Text(out, "scope_token", r.scope_token) && Text(out, "route", r.route) &&
            Text(out, "kind", r.kind) && Text(out, "tool", r.tool);
  if (!ok) return errors::Fail(unwritable);
  DZ_TRY(Raw(out, "arguments", canonical::Value(r.arguments)));
  ok = Text(out, "status", r.status) && Text(out, "claim_token", r.claim_token, false) &&
       Text(out, "observation_token", r.observation_token, false) &&
       Text(out, "observation_request_id", r.observation_request_id, false);
  if (!ok) return errors::Fail(unwritable);
  if (!r.content.empty()) {
    std::optional<std::string> content = ContentJSON(r.content);
    if (!content) return errors::Fail(unwritable);
    // The comma needs no test here, since request_id and other unconditional members are already
    // in out.
    out += ",\"content\":" + *content;
  }
  if (const auto& c = r.operation_catalog) {
    std::string catalog = "{";
    ok = Append(catalog, "schema_version",
                canonical::Value(canonical::Int::NewInt(c->schema_version))) &&
         Text(catalog, "digest", c->digest) &&
         Text(catalog, "installation_digest", c->installation_digest) &&
         Text(catalog, "scope_token", c->scope_token);
    if (!ok) return errors::Fail(unwritable);
    // Here null is dropped just like absent, unlike in WriteRaw, which would keep it.
    if (!c->tools.IsAbsent() && !c->tools.IsNull()) DZ_TRY(Raw(catalog, "tools", c->tools));
    out += ",\"operation_catalog\":" + catalog + "}";
  }
  if (const auto& e = r.operation_error) {
    std::string error = "{";
    if (!Text(error, "code", e->code) || !Text(error, "tool", e->tool)) {
      return errors::Fail(unwritable);
    }
    // This member is present in every operation error: an absent schema is written as null rather
    // than left out.
    DZ_TRY(Raw(error, "inputSchema",
               e->input_schema.IsAbsent() ? canonical::Value(canonical::Null{}) : e->input_schema));
    out += ",\"operation_error\":" + error + "}";
  }
  return out + "}";
}

}  // namespace darovidiz::desktopowner
