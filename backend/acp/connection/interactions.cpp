/*
 * Turns an agent's permission and form requests into an Interaction that can be shown to the
 * owner, and turns the owner's answer into the JSON result for the agent. ParseInteraction parses
 * and validates the request and then marks credentials in its texts. DecodeInteractionResponse
 * reads the answer, InteractionResult checks it against that same Interaction, and
 * InteractionResponseFrame encodes the result. A request is accepted as a whole or refused as a
 * whole, and InteractionRequestKey gives requests and their cancellations a common key.
 */
#include "acp/connection/interactions.h"

#include <algorithm>
#include <limits>

#include "acp/connection/connection.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::acp {
namespace {

using canonical::Object;
using canonical::Value;

// Every refusal in the parsers and in InteractionResult is this one error, so a caller can't tell
// from it which rule failed.
Err Invalid() { return kErrInvalidInteractionResponse; }

// A member that exists with a value other than null.
const Value* Present(const Value& o, std::string_view key) {
  // Treats null like a member left out. Where null must be refused instead, as for "default",
  // "required" and "additionalProperties", the code calls Find directly.
  if (!o.IsObject()) return nullptr;
  const Value* v = o.AsObject().Find(key);
  return v != nullptr && !v->IsNull() ? v : nullptr;
}

// Only the listed members, and _meta, beside each other.
bool OnlyMembers(const Value& o, std::initializer_list<std::string_view> allowed) {
  // Calls AsObject without a test, so callers check IsObject first.
  for (const auto& [key, v] : o.AsObject()) {
    if (key == "_meta") continue;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

std::string TextOr(const Value* v, size_t max, std::string fallback) {
  if (v == nullptr) return fallback;
  // Unusable text is replaced and not refused: a description with a forbidden character becomes
  // the fallback, and the field around it stays valid.
  std::optional<std::string> t = OwnerText(*v, max);
  return t ? *t : fallback;
}

// A label shown to the owner: the given text when it is a good owner text, else the id it falls
// back to, which must then be one too (an id is checked only as an interaction text).
std::optional<std::string> LabelOr(const Value* v, size_t max, const std::string& id) {
  if (v != nullptr) {
    if (std::optional<std::string> t = OwnerText(*v, max)) return t;
  }
  return OwnerText(Value(id), max);
}

bool IsBool(const Value& v) { return v.IsBool(); }

bool HasOption(const InteractionField& f, std::string_view id) {
  return std::any_of(f.options.begin(), f.options.end(),
                     [&](const InteractionOption& o) { return o.id == id; });
}

// A value of a field's type in an accepted form.
bool ValidFieldValue(const Value& v, const InteractionField& f) {
  if (f.type == "boolean") return IsBool(v);
  if (f.type == "string") {
    if (!v.IsString()) return false;
    // InteractionText refuses empty text, so the empty string is decided here: fine for a free
    // text field, never a valid choice where options exist.
    if (v.AsString().empty()) return f.options.empty();
    std::optional<std::string> t = InteractionText(v, 8192);
    return t && (f.options.empty() || HasOption(f, *t));
  }
  if (f.type == "array") {
    // More items than options can't all be different. With options a and b, ["a","b"] passes,
    // ["a","a"] fails at the insert below and ["a","b","a"] fails here. An empty array passes.
    if (!v.IsArray() || v.AsArray().size() > f.options.size()) return false;
    std::set<std::string> seen;
    for (const Value& item : v.AsArray()) {
      std::optional<std::string> t = InteractionText(item, 8192);
      if (!t || !HasOption(f, *t) || !seen.insert(*t).second) return false;
    }
    return true;
  }
  return false;
}

bool EmptyContent(const Value& content) {
  // Left out, null and {} all count as no content.
  return content.IsAbsent() || content.IsNull() ||
         (content.IsObject() && content.AsObject().empty());
}

}  // namespace

std::string InteractionRequestKey(std::string_view raw_id) {
  const std::string_view t = platform::text::TrimSpace(raw_id);
  if (!t.empty() && t.front() == '"') {
    errors::Result<Value> v = canonical::DecodeLenient(t);
    if (v && v->IsString()) {
      std::string out;
      jsonwriter::AppendString(out, v->AsString());
      return out;
    }
  }
  return std::string(t);
}

std::optional<std::string> CancelRequestKey(std::string_view raw_params) {
  // The id by its literal text: 7 and 7.0 are different ids.
  if (!canonical::DecodeLenient(raw_params)) return std::nullopt;
  errors::Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(raw_params);
  if (!members) return std::nullopt;
  std::optional<std::string_view> raw_id;
  for (const jsonrpc::RawMember& m : *members) {
    // Runs on to the end, so the last requestId wins if the member is repeated, in line with
    // last_duplicate_wins in ParseRequest.
    if (m.key == "requestId") raw_id = m.value;
  }
  if (!raw_id || !jsonrpc::ValidRequestID(*raw_id)) return std::nullopt;
  return InteractionRequestKey(*raw_id);
}

Result<std::string> InteractionResponseFrame(std::string_view raw_id, const Value& result) {
  std::string text = DZ_TRY(jsonrpc::Encode(result));
  // raw_id is handed on as it came, without the rewriting that InteractionRequestKey does for
  // keys.
  return jsonrpc::ResultText(raw_id, text);
}

namespace {

Result<std::vector<InteractionOption>> ParsePermissionOptions(const Value* options) {
  // A permission request needs 1 to 16 options; with none the owner would have nothing to select.
  if (options == nullptr || !options->IsArray() || options->AsArray().empty() ||
      options->AsArray().size() > 16) {
    return errors::Fail(Invalid());
  }
  static constexpr std::string_view kKinds[] = {"allow_once", "allow_always", "reject_once",
                                                "reject_always"};
  std::vector<InteractionOption> out;
  std::set<std::string> ids;
  for (const Value& o : options->AsArray()) {
    if (!o.IsObject()) return errors::Fail(Invalid());
    const Value* id = o.AsObject().Find("optionId");
    const Value* name = o.AsObject().Find("name");
    const Value* kind = o.AsObject().Find("kind");
    // Keep this 256 in step with ReadOptionID: an id that is accepted here but too long there
    // could be shown and never selected. The id gets the weaker text check, since it is matched
    // and sent back, while the name must be fit to show.
    std::optional<std::string> id_text = id ? InteractionText(*id, 256) : std::nullopt;
    std::optional<std::string> name_text = name ? OwnerText(*name, 4096) : std::nullopt;
    // Evaluated left to right, so the insert runs only for an otherwise valid option; it fails for
    // an id already seen, which would make a selection ambiguous.
    if (!id_text || !name_text || kind == nullptr || !kind->IsString() ||
        std::find(std::begin(kKinds), std::end(kKinds), kind->AsString()) == std::end(kKinds) ||
        !ids.insert(*id_text).second) {
      return errors::Fail(Invalid());
    }
    out.push_back({*id_text, *name_text, std::string(kind->AsString()), ""});
  }
  return out;
}

Result<InteractionField> ParseField(const std::string& name, const Value& prop,
                                    const std::set<std::string>& required) {
  // The name becomes the field's id and, without a usable title, its label as well.
  if (!InteractionText(Value(name), 256)) return errors::Fail(Invalid());
  // A keyword outside this list refuses the field and is not ignored:
  // {"type":"string","minLength":3} fails, so the owner never fills in a form whose rules were
  // partly dropped.
  if (!prop.IsObject() || !OnlyMembers(prop, {"type", "title", "description", "oneOf", "enum",
                                              "enumNames", "items", "default"})) {
    return errors::Fail(Invalid());
  }
  InteractionField f;
  f.id = name;
  std::optional<std::string> label = LabelOr(Present(prop, "title"), 4096, name);
  if (!label) return errors::Fail(Invalid());
  f.label = std::move(*label);
  f.description = TextOr(Present(prop, "description"), 4096, "");
  const Value* type = Present(prop, "type");
  if (type == nullptr || !type->IsString()) return errors::Fail(Invalid());
  f.type = type->AsString();
  const Value* source = nullptr;  // the object holding the choices
  const Value* choices = nullptr;
  // The choices of an array describe its items and are read from there under anyOf; a string's
  // stand on the property itself under oneOf. After this branch, source is never null.
  if (f.type == "array") {
    const Value* items = Present(prop, "items");
    if (items == nullptr || !items->IsObject() ||
        !OnlyMembers(*items, {"type", "anyOf", "enum", "enumNames"})) {
      return errors::Fail(Invalid());
    }
    // The items may leave out their type, but if they name one it must be "string", as the
    // selected values are option ids.
    if (const Value* t = Present(*items, "type"); t != nullptr) {
      if (!t->IsString() || t->AsString() != "string") return errors::Fail(Invalid());
    }
    source = items;
    choices = Present(*items, "anyOf");
  } else if (f.type == "string" || f.type == "boolean") {
    source = &prop;
    choices = Present(prop, "oneOf");
  } else {
    return errors::Fail(Invalid());
  }
  const Value* enumeration = Present(*source, "enum");
  if (choices != nullptr) {
    // Choices and enum together would be two lists of options for one field, so only one may be
    // given.
    if (!choices->IsArray() || enumeration != nullptr) return errors::Fail(Invalid());
    for (const Value& c : choices->AsArray()) {
      if (!c.IsObject() || !OnlyMembers(c, {"const", "title", "description"})) {
        return errors::Fail(Invalid());
      }
      const Value* id = c.AsObject().Find("const");
      std::optional<std::string> id_text = id ? InteractionText(*id, 4096) : std::nullopt;
      if (!id_text) return errors::Fail(Invalid());
      std::optional<std::string> option_label = LabelOr(Present(c, "title"), 4096, *id_text);
      if (!option_label) return errors::Fail(Invalid());
      f.options.push_back(
          {*id_text, std::move(*option_label), "", TextOr(Present(c, "description"), 4096, "")});
    }
  } else if (enumeration != nullptr) {
    if (!enumeration->IsArray()) return errors::Fail(Invalid());
    const Value* names = Present(*source, "enumNames");
    // Missing, malformed or empty enumNames are passed over and the ids serve as labels. A list
    // with entries must match enum in length, since the two are paired by index: 3 values with 2
    // names are refused.
    const bool named = names != nullptr && names->IsArray() && !names->AsArray().empty();
    if (named && names->AsArray().size() != enumeration->AsArray().size()) {
      return errors::Fail(Invalid());
    }
    for (size_t i = 0; i < enumeration->AsArray().size(); ++i) {
      std::optional<std::string> id_text = InteractionText(enumeration->AsArray()[i], 4096);
      if (!id_text) return errors::Fail(Invalid());
      // A name that is null or not fit to show falls back to the id of the same entry.
      std::optional<std::string> option_label =
          LabelOr(named ? &names->AsArray()[i] : nullptr, 4096, *id_text);
      if (!option_label) return errors::Fail(Invalid());
      f.options.push_back({*id_text, std::move(*option_label), "", ""});
    }
  }
  std::set<std::string> ids;
  for (const InteractionOption& o : f.options) ids.insert(o.id);
  // These rules need the finished option list: at most 32 options, at least one for an array, none
  // for a boolean, no empty list where one was given, and "items" only on arrays. Ids must differ
  // too: enum ["a","a"] gives 2 options but 1 id in the set and is refused.
  if (f.options.size() > 32 || (f.type == "array" && f.options.empty()) ||
      (f.type == "boolean" && !f.options.empty()) ||
      ((choices != nullptr || enumeration != nullptr) && f.options.empty()) ||
      (f.type != "array" && Present(prop, "items") != nullptr) || ids.size() != f.options.size()) {
    return errors::Fail(Invalid());
  }
  // Checked after the options, because a string default must be one of them. The default only
  // decides whether the field is accepted; it is not copied into f.
  if (const Value* d = prop.AsObject().Find("default"); d != nullptr) {
    if (!ValidInteractionDefault(*d, f)) return errors::Fail(Invalid());
  }
  f.required = required.contains(name);
  return f;
}

}  // namespace

std::optional<std::string> OwnerText(const Value& v, size_t max_bytes) {
  std::optional<std::string> t = InteractionText(v, max_bytes);
  // Bytes are validated before the loop, which decodes one code point at a time and relies on
  // well-formed input.
  if (!t || !platform::text::ValidUTF8(*t)) return std::nullopt;
  for (std::string_view rest = *t; !rest.empty();) {
    const platform::text::Rune r = platform::text::DecodeRune(rest);
    rest.remove_prefix(r.len);
    const char32_t c = r.cp;
    // These three lie below 0x20 and have to be let through before the range test refuses the
    // rest.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Refuses control characters, DEL and the C1 range, then the Unicode marks, embeddings,
    // overrides and isolates that steer text direction. With those, a command could be displayed
    // in another order than the one it has.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      return std::nullopt;
    }
  }
  return t;
}

std::optional<std::string> InteractionText(const Value& v, size_t max_bytes) {
  if (!v.IsString()) return std::nullopt;
  const std::string_view s = v.AsString();
  // The bound counts bytes, not characters, and empty text is refused, so callers get text of at
  // least one byte. NUL and ESC are refused even in ids, which skip the stricter OwnerText rules.
  if (s.empty() || s.size() > max_bytes || s.find('\0') != std::string_view::npos ||
      s.find('\x1b') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(s);
}

const domain::Fields<InteractionOption>& InteractionOption::Table() {
  using O = InteractionOption;
  using domain::OmitEmpty;
  using domain::Written;
  // Built on the first call and kept for the life of the process. The parsers leave kind empty on
  // a form's choices and description empty on permission options.
  static const domain::Fields<O> table{
      Written<&O::id>("id"),
      Written<&O::label>("label"),
      OmitEmpty(Written<&O::kind>("kind")),
      OmitEmpty(Written<&O::description>("description")),
  };
  return table;
}

const domain::Fields<InteractionField>& InteractionField::Table() {
  using F = InteractionField;
  using domain::OmitEmpty;
  using domain::Written;
  static const domain::Fields<F> table{
      Written<&F::id>("id"),
      Written<&F::label>("label"),
      OmitEmpty(Written<&F::description>("description")),
      Written<&F::type>("type"),
      Written<&F::required>("required"),
      Written<&F::options>("options"),
  };
  return table;
}

const domain::Fields<Interaction>& Interaction::Table() {
  using I = Interaction;
  using domain::OmitEmpty;
  using domain::Written;
  static const domain::Fields<I> table{
      Written<&I::id>("id"),           Written<&I::kind>("kind"),
      Written<&I::message>("message"), Written<&I::options>("options"),
      Written<&I::fields>("fields"),   OmitEmpty(Written<&I::action>("action")),
  };
  return table;
}

namespace {
void ReadOptionID(domain::Reader& r, std::string_view key, std::string& member) {
  // A missing option_id is read as empty text, which InteractionResult takes to mean that no
  // option was selected.
  member = r.OptionalText(key, 1, 256).value_or("");
}
}  // namespace

const domain::Fields<InteractionResponse>& InteractionResponse::Table() {
  using R = InteractionResponse;
  using domain::OmitEmpty;
  // Only the shape and lengths are checked here. Which action words and which content fit depends
  // on the request, and InteractionResult decides that.
  static const domain::Fields<R> table{
      domain::Text<&R::request_id>("request_id", 1, 160),
      domain::Text<&R::action>("action", 1, 16),
      OmitEmpty(domain::Custom<&R::option_id>("option_id", &ReadOptionID)),
      OmitEmpty(domain::AnyValue<&R::content>("content")),
  };
  return table;
}

Result<InteractionResponse> DecodeInteractionResponse(std::string_view path, const Value& v) {
  return domain::Decode<InteractionResponse>(path, v);
}

namespace {

// The texts of a request as the owner is shown them: the daemon's one rule for an agent's text,
// a credential marked in place, so that a command still reads as what will run
// ("https://x:[credential redacted]@host/r.git"); nothing cut, no path hidden.
void MarkCredentials(Interaction& in) {
  // The largest bound there is, so marking never shortens a text.
  constexpr int64_t kWhole = std::numeric_limits<int64_t>::max();
  publicactivity::SanitizeInPlace(in.message, kWhole);
  // Ids of options and fields are left unmarked: InteractionResult compares the answer with them
  // and sends them back to the agent, so they must stay as the agent wrote them.
  for (InteractionOption& o : in.options) {
    publicactivity::SanitizeInPlace(o.label, kWhole);
    publicactivity::SanitizeInPlace(o.description, kWhole);
  }
  for (InteractionField& f : in.fields) {
    publicactivity::SanitizeInPlace(f.label, kWhole);
    publicactivity::SanitizeInPlace(f.description, kWhole);
    for (InteractionOption& o : f.options) {
      publicactivity::SanitizeInPlace(o.label, kWhole);
      publicactivity::SanitizeInPlace(o.description, kWhole);
    }
  }
}

Result<ParsedInteraction> ParseRequest(std::string_view method, std::string_view raw);

}  // namespace

Result<ParsedInteraction> ParseInteraction(std::string_view method, std::string_view raw) {
  Result<ParsedInteraction> parsed = ParseRequest(method, raw);
  // Runs after parsing, so the length limits apply to the agent's own text and not to the marked
  // one.
  if (parsed) MarkCredentials(parsed->interaction);
  return parsed;
}

namespace {

Result<ParsedInteraction> ParseRequest(std::string_view method, std::string_view raw) {
  // Tested before decoding, so an oversized request costs no parsing.
  if (raw.size() > kMaxInteractionParamsBytes) return errors::Fail(Invalid());
  canonical::LenientOptions generic;
  generic.last_duplicate_wins = true;
  errors::Result<Value> decoded = canonical::DecodeLenient(raw, generic);
  if (!decoded || !decoded->IsObject()) return errors::Fail(Invalid());
  const Value& p = *decoded;
  ParsedInteraction out;
  const Value* sid = p.AsObject().Find("sessionId");
  std::optional<std::string> sid_text = sid ? InteractionText(*sid, 1024) : std::nullopt;
  if (!sid_text) return errors::Fail(Invalid());
  out.session_id = *sid_text;
  Interaction& in = out.interaction;
  // Both spellings of the method are accepted and handled alike.
  if (method == "session/request_permission" || method == "session/requestPermission") {
    in.kind = "permission";
    const Value* tool = p.AsObject().Find("toolCall");
    const Value* title =
        tool != nullptr && tool->IsObject() ? tool->AsObject().Find("title") : nullptr;
    // A missing toolCall, one that isn't an object and an unusable title all end up here as no
    // text. The request is then refused, as the owner would not see what is being asked.
    std::optional<std::string> title_text = title ? OwnerText(*title, 4096) : std::nullopt;
    if (!title_text) return errors::Fail(Invalid());
    in.message = *title_text;
    Result<std::vector<InteractionOption>> options =
        ParsePermissionOptions(p.AsObject().Find("options"));
    // The error is wrapped again because the two Result types differ.
    if (!options) return std::unexpected(options.error());
    in.options = std::move(*options);
    return out;
  }
  if (method == "elicitation/create") {
    const Value* mode = p.AsObject().Find("mode");
    // Only the form mode is handled; a missing mode is refused as well.
    if (mode == nullptr || !mode->IsString() || mode->AsString() != "form") {
      return errors::Fail(Invalid());
    }
    in.kind = "form";
    const Value* message = p.AsObject().Find("message");
    std::optional<std::string> text = message ? OwnerText(*message, 8192) : std::nullopt;
    if (!text) return errors::Fail(Invalid());
    in.message = *text;
    const Value* schema = p.AsObject().Find("requestedSchema");
    Result<std::vector<InteractionField>> fields =
        ParseInteractionFields(schema != nullptr ? *schema : Value());
    if (!fields) return std::unexpected(fields.error());
    in.fields = std::move(*fields);
    return out;
  }
  return errors::Fail(Invalid());
}

}  // namespace

Result<std::vector<InteractionField>> ParseInteractionFields(const Value& schema) {
  if (!schema.IsObject() ||
      !OnlyMembers(schema, {"type", "properties", "required", "additionalProperties"})) {
    return errors::Fail(Invalid());
  }
  const Value* type = Present(schema, "type");
  if (type == nullptr || !type->IsString() || type->AsString() != "object") {
    return errors::Fail(Invalid());
  }
  // May be left out or false. True would allow answers with fields that the form never showed.
  if (const Value* extra = schema.AsObject().Find("additionalProperties"); extra != nullptr) {
    if (!extra->IsBool() || extra->AsBool()) return errors::Fail(Invalid());
  }
  const Value* props = Present(schema, "properties");
  // At most 16 fields; an object without any is accepted and gives a form that has only its
  // message.
  if (props == nullptr || !props->IsObject() || props->AsObject().size() > 16) {
    return errors::Fail(Invalid());
  }
  std::set<std::string> required;
  if (const Value* req = schema.AsObject().Find("required"); req != nullptr) {
    if (!req->IsArray()) return errors::Fail(Invalid());
    for (const Value& r : req->AsArray()) {
      // A required name must be a property with a non-null value and be listed once. Otherwise a
      // form could demand a field that it doesn't have, and no answer could be accepted.
      if (!r.IsString() || Present(*props, r.AsString()) == nullptr ||
          !required.insert(std::string(r.AsString())).second) {
        return errors::Fail(Invalid());
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, v] : props->AsObject()) names.emplace_back(name);
  // Fields come out in byte order of their names, whatever order the agent wrote them in.
  std::sort(names.begin(), names.end());
  std::vector<InteractionField> fields;
  for (const std::string& name : names) {
    // Find can't return null, since the names were taken from this same object. The first bad
    // field ends the parse of the form.
    InteractionField f = DZ_TRY(ParseField(name, *props->AsObject().Find(name), required));
    fields.push_back(std::move(f));
  }
  return fields;
}

bool ValidInteractionDefault(const Value& v, const InteractionField& f) {
  if (f.type == "boolean") return v.IsBool();
  if (f.type == "string") {
    if (!v.IsString()) return false;
    const std::string_view s = v.AsString();
    if (s.size() > 8192 || s.find('\0') != std::string_view::npos ||
        s.find('\x1b') != std::string_view::npos) {
      return false;
    }
    // With options, an empty default is refused, because option ids are never empty; without them
    // it is accepted.
    return f.options.empty() || HasOption(f, s);
  }
  // Reached for arrays, so an array field that carries a default is refused by ParseField.
  return false;
}

Result<Value> InteractionResult(std::string_view action, std::string_view option_id,
                                const Value& content, const Interaction& in) {
  if (in.kind == "permission") {
    if (!EmptyContent(content)) return errors::Fail(Invalid());
    // Cancelling with an option id is contradictory; it matches neither branch and is refused
    // below.
    if (action == "cancel" && option_id.empty()) {
      return Value(Object{{"outcome", Object{{"outcome", "cancelled"}}}});
    }
    // The id must be one that this very request offered, so an answer can't send the agent an
    // option it never listed.
    if (action == "select" && !option_id.empty() &&
        std::any_of(in.options.begin(), in.options.end(),
                    [&](const InteractionOption& o) { return o.id == option_id; })) {
      return Value(Object{
          {"outcome", Object{{"outcome", "selected"}, {"optionId", std::string(option_id)}}}});
    }
    return errors::Fail(Invalid());
  }
  if (in.kind != "form" || !option_id.empty()) return errors::Fail(Invalid());
  // A cancel or decline that carries content falls through to the next test and is refused there,
  // since its action isn't "accept".
  if ((action == "cancel" || action == "decline") && EmptyContent(content)) {
    return Value(Object{{"action", std::string(action)}});
  }
  if (action != "accept") return errors::Fail(Invalid());
  // No content (left out, which the owner's answer reads as null) is an empty form.
  if (!content.IsAbsent() && !content.IsNull() && !content.IsObject())
    return errors::Fail(Invalid());
  // From here on an accepted form always has an object, so null content is answered as {}.
  const Value given = content.IsObject() ? content : Value(Object{});
  for (const InteractionField& f : in.fields) {
    // Asks only whether the key is there; its value is checked in the next loop. With a required
    // boolean "n", {} fails here, {"n":"true"} and {"n":null} fail below, and {"n":true} passes.
    if (f.required && !given.AsObject().Contains(f.id)) return errors::Fail(Invalid());
  }
  for (const auto& [key, v] : given.AsObject()) {
    auto f = std::find_if(in.fields.begin(), in.fields.end(),
                          [&](const InteractionField& x) { return x.id == key; });
    // A key that names no field is refused, so the content sent back holds only what the form
    // asked for.
    if (f == in.fields.end() || !ValidFieldValue(v, *f)) return errors::Fail(Invalid());
  }
  return Value(Object{{"action", "accept"}, {"content", given}});
}

Value CancelResult(const Interaction& in) {
  // Gives the same values as a cancel through InteractionResult but can't fail, as there is no
  // answer to check. Every kind other than "permission" gets the form's shape.
  if (in.kind == "permission") return Value(Object{{"outcome", Object{{"outcome", "cancelled"}}}});
  return Value(Object{{"action", "cancel"}});
}

}  // namespace darovidiz::acp
