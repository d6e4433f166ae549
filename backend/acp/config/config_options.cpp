/*
 * Turns the configuration part of a runtime's JSON answer into checked rows and compares rows with
 * wanted settings. The text is decoded once; ParseConfigMap reads each row with its choices,
 * current value and two digests, and AppendSessionModes may then add a row made from the session's
 * modes. The digests are written from the decoded row with numbers as they came, while current
 * values outside strings and booleans are normalised. Sets of views into the decoded value catch
 * duplicates, so that value must outlive the parse. A bad row, choice or group fails the whole
 * answer.
 */
#include "acp/config/config_options.h"
#include "acp/config/config_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "acp/config/model_context.h"
#include "acp/config/patterns.h"
#include "internal/canonical/bytes.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

const Err kErrMalformedAck("acp: malformed config acknowledgement");
const Err kErrMalformedShape("acp: malformed config availability metadata");

// The host's own selector ids: a runtime row may not carry one. "grok-prompt-mode" is the
// host's Grok workflow selection: a runtime row under it could never be selected.
constexpr std::array<std::string_view, 7> kReservedRowIDs = {
    "_vantorel_native_model",   "_vantorel_native_effort",         "_vantorel_devin_speed",
    "acp-gemini-session-model", "_vantorel_claude_explicit_model", "grok-context-window",
    "grok-prompt-mode"};

using config_detail::Find;
using config_detail::TextOf;

// Whether the member is a non-empty string; out is set to it.
bool NonEmpty(const Value& v, std::string_view key, std::string_view& out) {
  // The result is a view into v, not a copy, so it must not be used after the decoded value is
  // gone. When the function returns false, out is left untouched.
  const Value* m = Find(v, key);
  if (m == nullptr || !m->IsString() || m->AsString().empty()) return false;
  out = m->AsString();
  return true;
}

// Texts seen so far, by value: views of the decoded answer being read, sorted bytewise.
class SeenTexts {
 public:
  bool contains(std::string_view text) const {
    // The binary search relies on the order that emplace keeps.
    return std::binary_search(texts_.begin(), texts_.end(), text);
  }
  void emplace(std::string_view text) {
    // Inserting at the lower bound keeps the list sorted. A duplicate would be stored twice and
    // counted twice by size(), so callers ask contains first.
    texts_.insert(std::lower_bound(texts_.begin(), texts_.end(), text), text);
  }
  size_t size() const { return texts_.size(); }

 private:
  std::vector<std::string_view> texts_;
};

// Checks length in bytes and nothing else: a member that is absent or no string passes.
bool TextBounded(const Value& v, std::initializer_list<std::string_view> keys) {
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) {
    const Value* m = Find(v, k);
    return m == nullptr || !m->IsString() || m->AsString().size() <= kMaxConfigTextBytes;
  });
}

// The choices of one flat list; seen holds the values of the whole row.
Status FlatChoices(const Value& list, ConfigOption& row, SeenTexts& seen) {
  // The row may already hold the choices of earlier groups, so the space is added to what is
  // there.
  row.values.reserve(row.values.size() + list.AsArray().size());
  row.choices.reserve(row.choices.size() + list.AsArray().size());
  for (const Value& item : list.AsArray()) {
    if (!item.IsObject()) return errors::Fail("acp: malformed config choice");
    // Refuses a group inside a group, and also a group that turns up later in a list whose first
    // element was a plain choice.
    if (Find(item, "group") != nullptr) return errors::Fail("acp: nested config choice group");
    std::string_view value;
    if (!NonEmpty(item, "value", value) || seen.contains(value)) {
      return errors::Fail("acp: malformed or duplicate config choice");
    }
    // Because seen spans the whole row, this limit counts the values of all its groups together.
    // It is tested before the value is added, so exactly kMaxConfigValues values are accepted.
    if (seen.size() >= kMaxConfigValues || value.size() > kMaxConfigTextBytes ||
        !TextBounded(item, {"name", "description"})) {
      return errors::Fail("acp: malformed config choice");
    }
    seen.emplace(value);
    row.values.emplace_back(value);
    // The metadata reader creates the choice, and the id and texts are filled in afterwards.
    // values and choices grow together, so the same index in both names the same choice.
    ModeOption choice = ModelChoiceMetadata(item);
    choice.id = std::string(value);
    choice.label = TextOf(item, "name");
    choice.description = TextOf(item, "description");
    row.choices.push_back(std::move(choice));
  }
  return {};
}

// The "options" list of a row, grouped (its first element an object with "group") or flat.
Status ParseConfigChoices(const Value& list, ConfigOption& row) {
  SeenTexts seen;
  const canonical::ArrayView items = list.AsArray();
  // The first element alone decides the form, and mixed lists fail on either path: a group after a
  // plain choice is refused in FlatChoices, and a plain choice after a group is refused below for
  // having no "group". An empty list counts as flat and gives no choices.
  const bool grouped = !items.empty() && Find(items.front(), "group") != nullptr;
  if (!grouped) return FlatChoices(list, row, seen);
  SeenTexts groups;
  for (const Value& g : items) {
    if (!g.IsObject()) return errors::Fail("acp: malformed config choice group");
    std::string_view id, name;
    const Value* options = Find(g, "options");
    if (!NonEmpty(g, "group", id) || groups.contains(id) || !NonEmpty(g, "name", name) ||
        options == nullptr || !options->IsArray() || Find(g, "value") != nullptr) {
      return errors::Fail("acp: malformed or mixed config choice group");
    }
    groups.emplace(id);
    // The groups are flattened into the row in order, sharing one seen set, so a value repeated in
    // two groups is a duplicate. The group ids and names are checked but not kept.
    DZ_TRY(FlatChoices(*options, row, seen));
  }
  return {};
}

// The row object's current value: "currentValue", else "current_value" when that is absent or
// null; null when neither is there.
ConfigCurrent CurrentOf(const Value& v) {
  // An empty string or false counts as present and is kept. For example,
  // {"currentValue":null,"current_value":"x"} gives "x", while
  // {"currentValue":"","current_value":"x"} gives the empty string.
  const Value* current = Find(v, "currentValue");
  if (current == nullptr || current->IsNull()) {
    if (const Value* snake = Find(v, "current_value")) current = snake;
  }
  if (current == nullptr) return OtherValue{Value(canonical::Null{})};
  if (current->IsString()) return std::string(current->AsString());
  if (current->IsBool()) return current->AsBool();
  // Numbers, lists, objects and null end here. Their numbers become doubles, so 1 and 1.0 give the
  // same value.
  return OtherValue{NormalizeCatalogNumbers(*current)};
}

bool ModelRowAlone(std::string_view id, std::string_view category) {
  // The three id spellings count whatever the category is. A row of category "model" counts under
  // other ids too, except "provider".
  return id == "model" || id == "model_id" || id == "modelId" ||
         (category == "model" && id != "provider");
}

Result<ConfigOption> ParseRow(const Value& v, SeenTexts& seen) {
  if (!v.IsObject()) return errors::Fail("acp: malformed config option row");
  std::string_view id, name;
  // The id must be new among the rows read so far; it is recorded just below, before the remaining
  // checks, which is harmless because a failure there ends the whole parse.
  if (!NonEmpty(v, "id", id) || !NonEmpty(v, "name", name) || seen.contains(id) ||
      id.size() > kMaxConfigTextBytes || !TextBounded(v, {"name", "description"})) {
    return errors::Fail("acp: malformed config option");
  }
  seen.emplace(id);
  if (ReservedHostSelectorID(id)) {
    return errors::Fail("acp: reserved Host configuration identifier");
  }
  ConfigOption row;
  row.id = std::string(id);
  row.display_name = std::string(name);
  row.type = TextOf(v, "type");
  row.category = TextOf(v, "category");
  row.description = TextOf(v, "description");
  // This is worked out after the text members are set, since the tests read the row's id and
  // category. The row's current value and choices are still unfilled here; PlainControlConfigRow
  // looks at the raw JSON for those.
  row.plain_control_row = row.id != "mode" && row.id != kSessionModeRowID && row.id != "provider" &&
                          !ModelRowAlone(row.id, row.category) &&
                          (EffortConfigOption(row) || row.id == "speed") &&
                          PlainControlConfigRow(v);
  // Both digests are taken from the raw row v rather than from the parsed row, so members the
  // parser does not keep are covered as well.
  row.availability_sha256 = DZ_TRY(ConfigAvailabilityShape(v));
  row.context_independent_sha256 = DZ_TRY(ConfigContextIndependentShape(v));
  row.current = CurrentOf(v);
  // A row with no "options", or with one that is not a list, is accepted and simply has no
  // choices. The limit below counts the top-level elements, which are groups in a grouped list;
  // FlatChoices limits the values themselves.
  if (const Value* options = Find(v, "options"); options != nullptr && options->IsArray()) {
    if (options->AsArray().size() > kMaxConfigValues) {
      return errors::Fail("acp: malformed config option");
    }
    DZ_TRY(ParseConfigChoices(*options, row));
  }
  return row;
}

// The digest of a row's compact sorted JSON text, numbers as written, markup characters and
// line separators escaped.
Result<std::string> ShapeDigest(const std::string& text) {
  // Most texts hold none of the bytes the escapes replace: those are digested as they are.
  auto holds = [&](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
  // The byte e2 begins the UTF-8 form of the line separators U+2028 and U+2029. Other characters
  // start with it too, such as the euro sign, and they merely send the text the longer way.
  if (!holds('<') && !holds('>') && !holds('&') && !holds('\xe2')) {
    return platform::crypto::SHA256Hex(text);
  }
  return platform::crypto::SHA256Hex(canonical::EscapeHTMLSensitive(text));
}

// The canonical text of the digested forms, written straight from the decoded row: an object's
// members in their (bytewise) order, each as "key":value, joined by commas, with no copy of the
// row built first. The texts are those canonical::Encode gives the rows the digests describe.
Status PutValue(std::string& out, const Value& v) {
  // An encoder error is replaced here, so callers of the digests see the one metadata error
  // whatever went wrong in the value.
  if (Status s = canonical::EncodeInto(out, v); !s) return errors::Fail(kErrMalformedShape);
  return {};
}

// Besides placing commas, first tells callers whether anything was written: it stays true until
// the first key goes out. PutMetaWithoutContext uses that to notice an object that came out empty.
Status PutKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  // A key of plain bytes is written as it is, quoted; any other through the encoder.
  if (canonical::detail::SkipPlain(key.data(), key.data() + key.size()) ==
      key.data() + key.size()) {
    out += '"';
    out += key;
    out += '"';
  } else {
    DZ_TRY(PutValue(out, Value(key)));
  }
  out += ':';
  return {};
}

// The "_meta" object of a choice without the reported capacities and resolved model, emptied
// objects left out; false when nothing of it is left.
Result<bool> PutMetaWithoutContext(std::string& out, const Value& meta) {
  // The members go into a buffer of their own, because whether the braces are wanted is known only
  // once all members have been looked at.
  std::string members;
  bool first = true;
  for (const auto& [key, value] : meta.AsObject()) {
    if (key == "totalContextTokens" || key == "contextLimit") continue;
    // If this member is not an object it falls through and is written unchanged, like any unknown
    // member.
    if (key == "vantorel_model_context_v1" && value.IsObject()) {
      std::string inner;
      bool inner_first = true;
      for (const auto& [k, x] : value.AsObject()) {
        if (k == "context_window_tokens" || k == "resolved_model_id") continue;
        DZ_TRY(PutKey(inner, inner_first, k));
        DZ_TRY(PutValue(inner, x));
      }
      if (inner_first) continue;  // emptied
      DZ_TRY(PutKey(members, first, key));
      members += '{';
      members += inner;
      members += '}';
      continue;
    }
    DZ_TRY(PutKey(members, first, key));
    DZ_TRY(PutValue(members, value));
  }
  // An object that was empty from the start is dropped as well. So
  // {"value":"a","_meta":{"contextLimit":1000}}, {"value":"a","_meta":{}} and {"value":"a"} all
  // give the text {"value":"a"}.
  if (first) return false;
  out += '{';
  out += members;
  out += '}';
  return true;
}

// A choice without the context capacities and resolved model its "_meta" reports.
Status PutChoiceWithoutContext(std::string& out, const Value& choice) {
  const Value* meta = Find(choice, "_meta");
  // Without a "_meta" object there is nothing to take out, and the encoder's text for the whole
  // choice is used.
  if (meta == nullptr || !meta->IsObject()) return PutValue(out, choice);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : choice.AsObject()) {
    if (key == "_meta") {
      std::string text;
      if (!DZ_TRY(PutMetaWithoutContext(text, value))) continue;
      DZ_TRY(PutKey(out, first, key));
      out += text;
      continue;
    }
    DZ_TRY(PutKey(out, first, key));
    DZ_TRY(PutValue(out, value));
  }
  out += '}';
  return {};
}

// The choices of an "options" list without their reported context: a group's own choices too.
Status PutOptionsWithoutContext(std::string& out, const Value& options) {
  out += '[';
  bool first = true;
  for (const Value& item : options.AsArray()) {
    if (!first) out += ',';
    first = false;
    // One level of grouping is followed: an item with "group" and a list of "options" has the
    // choices in that list stripped. Any other object is treated as a choice itself.
    const Value* inner = item.IsObject() ? Find(item, "options") : nullptr;
    if (!item.IsObject()) {
      DZ_TRY(PutValue(out, item));
    } else if (Find(item, "group") != nullptr && inner != nullptr && inner->IsArray()) {
      out += '{';
      bool member_first = true;
      for (const auto& [key, value] : item.AsObject()) {
        DZ_TRY(PutKey(out, member_first, key));
        if (key != "options") {
          DZ_TRY(PutValue(out, value));
          continue;
        }
        out += '[';
        bool choice_first = true;
        // Elements that are not objects are written as they stand; this writer does not judge the
        // list, which ParseConfigChoices does later.
        for (const Value& c : value.AsArray()) {
          if (!choice_first) out += ',';
          choice_first = false;
          DZ_TRY(c.IsObject() ? PutChoiceWithoutContext(out, c) : PutValue(out, c));
        }
        out += ']';
      }
      out += '}';
    } else {
      DZ_TRY(PutChoiceWithoutContext(out, item));
    }
  }
  out += ']';
  return {};
}

// The text a row's digest covers: the row without its current value when exactly one of its two
// spellings is present, and (without_context) with its choices' reported context taken out.
Result<std::string> DigestedRowText(const Value& row, bool without_context) {
  const bool camel = Find(row, "currentValue") != nullptr;
  // The two tests differ when exactly one spelling is present. Selecting another value then leaves
  // the digest as it was. With both present neither is dropped, so a change to either one changes
  // the digest.
  const bool drop_current = camel != (Find(row, "current_value") != nullptr);
  const Value* options = Find(row, "options");
  const bool strip = without_context && options != nullptr && options->IsArray();
  std::string out;
  // With nothing to leave out, the row is encoded in one go. When "options" is no list there is no
  // context to strip, so both digests of the row are then equal.
  if (!drop_current && !strip) {
    DZ_TRY(PutValue(out, row));
    return out;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : row.AsObject()) {
    if (drop_current && (key == "currentValue" || key == "current_value")) continue;
    DZ_TRY(PutKey(out, first, key));
    DZ_TRY(strip && key == "options" ? PutOptionsWithoutContext(out, value) : PutValue(out, value));
  }
  out += '}';
  return out;
}

// The normalised form of a value, or nothing when normalising changes nothing in it (the value
// itself, with everything it shares, then stands).
std::optional<Value> NormalizedAt(const Value& v);

// An object of the members, each the normalised one where there is one, else the value's own;
// nothing when no member changed.
template <class Normalize>
std::optional<Value> RebuiltObject(const Value& v, Normalize normalize) {
  const canonical::ObjectView members = v.AsObject();
  // The list stays empty until a member changes, so an unchanged object is not rebuilt. Once sized
  // it has one slot per member, addressed by position, which is why both loops must walk the
  // members in the same order and advance at for every one.
  std::vector<std::optional<Value>> changed;
  size_t at = 0;
  for (const auto& [key, value] : members) {
    std::optional<Value> n = normalize(key, value);
    if (n && changed.empty()) changed.resize(members.size());
    if (n) changed[at] = std::move(n);
    ++at;
  }
  if (changed.empty()) return std::nullopt;
  canonical::Object out;
  at = 0;
  for (const auto& [key, value] : members) {
    // An unchanged member is taken over from the original value.
    out.Set(std::string(key), changed[at] ? std::move(*changed[at]) : value);
    ++at;
  }
  return Value(std::move(out));
}

std::optional<Value> NormalizedMeta(const Value& meta) {
  return RebuiltObject(meta, [](std::string_view key, const Value& value) -> std::optional<Value> {
    // Returning nothing means "keep as it is", so the numbers in these members stay in the text
    // form they arrived in. The same holds for context_window_tokens below, while the members
    // beside it are normalised.
    if (key == "totalContextTokens" || key == "contextLimit" || key == "contextWindows") {
      return std::nullopt;
    }
    if (key == "vantorel_model_context_v1") {
      if (!value.IsObject()) return std::nullopt;
      return RebuiltObject(value, [](std::string_view k, const Value& x) -> std::optional<Value> {
        return k == "context_window_tokens" ? std::nullopt : NormalizedAt(x);
      });
    }
    return NormalizedAt(value);
  });
}

std::optional<Value> NormalizedAt(const Value& v) {
  if (v.IsNumberText()) {
    // strtod needs a terminated string, which a view does not promise, so the text is copied
    // first.
    const std::string text(v.AsNumberText());
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The number is replaced when the whole text was read and the result is finite; 1e999
    // overflows to infinity and so stays as text. Whole numbers above 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    if (end == text.c_str() + text.size() && std::isfinite(d)) return Value(d);
    return std::nullopt;
  }
  if (v.IsArray()) {
    const canonical::ArrayView items = v.AsArray();
    // This works like RebuiltObject: the list of changes stays empty until an element changes, and
    // without changes the original array stands.
    std::vector<std::optional<Value>> changed;
    for (size_t i = 0; i < items.size(); ++i) {
      std::optional<Value> n = NormalizedAt(items[i]);
      if (n && changed.empty()) changed.resize(items.size());
      if (n) changed[i] = std::move(n);
    }
    if (changed.empty()) return std::nullopt;
    canonical::Array out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      out.push_back(changed[i] ? std::move(*changed[i]) : items[i]);
    }
    return Value(std::move(out));
  }
  if (v.IsObject()) {
    return RebuiltObject(v, [](std::string_view key, const Value& value) {
      // The special treatment applies to a "_meta" object at any depth. A "_meta" of another type
      // is normalised like an ordinary value.
      return key == "_meta" && value.IsObject() ? NormalizedMeta(value) : NormalizedAt(value);
    });
  }
  return std::nullopt;
}

}  // namespace

bool operator==(const OtherValue& a, const OtherValue& b) {
  return canonical::Equal(a.value, b.value);
}

bool ReservedHostSelectorID(std::string_view id) {
  return std::find(kReservedRowIDs.begin(), kReservedRowIDs.end(), id) != kReservedRowIDs.end();
}

bool CurrentIs(const ConfigOption& row, const ConfigScalar& value) {
  // No conversion is made between the kinds: a wanted boolean true does not match a row holding
  // the string "true".
  if (const std::string* want = std::get_if<std::string>(&value)) {
    const std::string* have = CurrentString(row);
    return have != nullptr && *have == *want;
  }
  const bool* have = std::get_if<bool>(&row.current);
  return have != nullptr && *have == std::get<bool>(value);
}

Status AssertConfigAck(const std::vector<ConfigOption>& rows, const Config& config) {
  // Duplicates are ruled out before anything is compared, since the search below would otherwise
  // settle on the first of two rows with one id. This check covers all rows, including those the
  // configuration does not mention.
  std::set<std::string_view> ids;
  for (const ConfigOption& r : rows) {
    if (!ids.insert(r.id).second) return errors::Fail(kErrDuplicateConfigOption);
  }
  // Rows that were not asked about are ignored, so an empty configuration is acknowledged by any
  // list without duplicate ids.
  for (const auto& [id, want] : config) {
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const ConfigOption& r) { return r.id == id; });
    if (row == rows.end() || !CurrentIs(*row, want)) return errors::Fail(kErrConfigAckMismatch);
  }
  return {};
}

std::vector<ConfigOption> CloneConfigOptions(const std::vector<ConfigOption>& rows) {
  // Strings, lists and choices copy by value; a current value of another kind is an immutable
  // JSON value, rebuilt from its text so that the copy shares no storage with the rows.
  std::vector<ConfigOption> out = rows;
  for (ConfigOption& r : out) {
    if (auto* other = std::get_if<OtherValue>(&r.current)) {
      if (Result<std::string> text = canonical::Encode(other->value)) {
        canonical::LenientOptions exact;
        // Numbers are kept as text during decoding so that the round trip does not round them. If
        // encoding or decoding fails, the value already copied with the row stays.
        exact.numbers_as_float = false;
        exact.keep_number_text = true;
        if (Result<Value> copy = canonical::DecodeLenient(*text, exact)) other->value = *copy;
      }
    }
  }
  return out;
}

Result<std::string> ConfigAvailabilityShape(const Value& row) {
  if (!row.IsObject()) return errors::Fail(kErrMalformedShape);
  return ShapeDigest(DZ_TRY(DigestedRowText(row, false)));
}

// Differs from ConfigAvailabilityShape in the flag alone. If a choice's contextLimit goes from
// 1000 to 2000 and nothing else changes, the availability digest changes and this one does not.
Result<std::string> ConfigContextIndependentShape(const Value& row) {
  if (!row.IsObject()) return errors::Fail(kErrMalformedShape);
  return ShapeDigest(DZ_TRY(DigestedRowText(row, true)));
}

bool PlainControlConfigRow(const Value& row) {
  if (!row.IsObject()) return false;
  // Works as an allow list: any other member, or one of these that is not a string, makes the row
  // not plain. A "_meta" on the row or on a choice is enough for that, and so is a boolean current
  // value.
  static const std::set<std::string_view> kTextMembers = {
      "id", "name", "type", "category", "description", "currentValue", "current_value"};
  const Value* options = nullptr;
  int currents = 0;
  for (const auto& [key, value] : row.AsObject()) {
    if (key == "options") {
      options = &value;
      continue;
    }
    if (!kTextMembers.contains(key) || !value.IsString()) return false;
    if (key == "currentValue" || key == "current_value") ++currents;
  }
  // Exactly one spelling of the current value must be present, with 1 to 16 choices.
  if (currents != 1 || options == nullptr || !options->IsArray() || options->AsArray().empty() ||
      options->AsArray().size() > 16) {
    return false;
  }
  for (const Value& choice : options->AsArray()) {
    // A group has no "value", so a grouped list is never plain.
    if (!choice.IsObject() || Find(choice, "value") == nullptr) return false;
    for (const auto& [key, value] : choice.AsObject()) {
      if ((key != "value" && key != "name" && key != "description") || !value.IsString()) {
        return false;
      }
    }
  }
  return true;
}

Value NormalizeCatalogNumbers(const Value& v) {
  std::optional<Value> normalized = NormalizedAt(v);
  // When nothing changed, v itself is returned instead of a rebuilt value.
  return normalized ? std::move(*normalized) : v;
}

Result<std::vector<ConfigOption>> ParseConfigMap(const Value& config_options) {
  // A value that is no list counts as no rows and not as an error, unlike a list that is too long
  // or holds a bad row.
  if (!config_options.IsArray()) return std::vector<ConfigOption>{};
  if (config_options.AsArray().size() > kMaxConfigRows) {
    return errors::Fail("acp: malformed config option row");
  }
  std::vector<ConfigOption> rows;
  rows.reserve(config_options.AsArray().size());
  // One set serves all rows, which makes ids unique across the list.
  SeenTexts seen;
  for (const Value& v : config_options.AsArray()) {
    ConfigOption row = DZ_TRY(ParseRow(v, seen));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ConfigOption>> AppendSessionModes(std::vector<ConfigOption> rows,
                                                     const Value* modes) {
  for (const ConfigOption& r : rows) {
    if (r.id == kSessionModeRowID) return errors::Fail("acp: reserved mode selector collision");
    // The runtime reports its modes as a row of its own: no second one.
    if (r.id == "mode" || r.category == "mode") return rows;
  }
  // Missing or null modes leave the rows as they are, whereas modes of any other type than an
  // object are refused. Once there is an object, it must list 1 to 16 modes.
  if (modes == nullptr || modes->IsNull()) return rows;
  if (!modes->IsObject()) return errors::Fail("acp: malformed session modes");
  const Value* available = Find(*modes, "availableModes");
  if (available == nullptr || !available->IsArray() || available->AsArray().empty() ||
      available->AsArray().size() > 16) {
    return errors::Fail("acp: invalid session mode catalog");
  }
  ConfigOption row;
  row.id = std::string(kSessionModeRowID);
  row.display_name = "Mode";
  row.type = "select";
  row.category = "mode";
  row.transport = "session/set_mode";
  for (const Value& m : available->AsArray()) {
    if (!m.IsObject()) return errors::Fail("acp: malformed session mode");
    std::string id = TextOf(m, "id");
    // values and choices are filled in step, as in FlatChoices. An id that is empty or repeated is
    // not refused in this loop.
    row.values.push_back(id);
    ModeOption choice;
    choice.id = id;
    choice.label = TextOf(m, "name");
    choice.description = TextOf(m, "description");
    row.choices.push_back(std::move(choice));
  }
  // The kinds are told apart as in CurrentOf. An explicit null is stored as a null value, while a
  // missing member leaves the row's current value at its default.
  const Value* current = Find(*modes, "currentModeId");
  if (current != nullptr && current->IsString()) {
    row.current = std::string(current->AsString());
  } else if (current != nullptr && current->IsBool()) {
    row.current = current->AsBool();
  } else if (current != nullptr) {
    row.current = OtherValue{NormalizeCatalogNumbers(*current)};
  }
  // The finished row is judged on its own, apart from the other rows. If ModeCapability gives it
  // no id, the call fails and no rows are returned.
  if (ModeCapability({row}).id.empty()) return errors::Fail("acp: unproved session mode");
  rows.push_back(std::move(row));
  return rows;
}

Result<std::vector<ConfigOption>> ParseConfigOptions(std::string_view raw) {
  Result<Value> decoded = DecodeModelCatalog(raw);
  // A text that cannot be decoded gives the acknowledgement error here, while errors from the rows
  // or modes pass through with their own messages. ParseSessionResult below passes on the
  // decoder's own error instead.
  if (!decoded) return errors::Fail(kErrMalformedAck);
  const Value* c = Find(*decoded, "configOptions");
  // Without "configOptions" the list starts empty, and the modes can still add a row to it.
  std::vector<ConfigOption> rows =
      c != nullptr ? DZ_TRY(ParseConfigMap(*c)) : std::vector<ConfigOption>{};
  return AppendSessionModes(std::move(rows), Find(*decoded, "modes"));
}

Result<SessionResult> ParseSessionResult(std::string_view raw) {
  Value decoded = DZ_TRY(DecodeModelCatalog(raw));
  SessionResult out;
  // A session id that is missing or no string is not an error here: the field keeps its default
  // and the caller has to check it.
  if (const Value* id = Find(decoded, "sessionId"); id != nullptr && id->IsString()) {
    out.session_id = id->AsString();
  }
  const Value* c = Find(decoded, "configOptions");
  std::vector<ConfigOption> rows =
      c != nullptr ? DZ_TRY(ParseConfigMap(*c)) : std::vector<ConfigOption>{};
  out.rows = DZ_TRY(AppendSessionModes(std::move(rows), Find(decoded, "modes")));
  return out;
}

}  // namespace darovidiz::acp
