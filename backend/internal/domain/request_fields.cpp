/*
 * Reads single members out of a request object, checks them against a RequestRule and words the
 * first fault for the transport in use. The typed reads start in Member, which settles absent and
 * null; they then check kind, size and enumeration, directly or through TextOf and ArrayOf.
 * OneOrList looks up its single form by itself. A read yields a value, none, or an error built by
 * Refuse, so defaults are left to the caller. A reader holds just its transport and a view of the
 * object, and its reads change neither.
 */
#include "internal/domain/request_fields.h"

#include <limits>

#include <fmt/format.h>

#include "internal/domain/enums.h"
#include "platform/text/text.h"

namespace darovidiz::domain {

namespace {

using canonical::ArrayView;
using canonical::Value;

// How one transport words its faults and writes a list item's path. A null without words of
// its own ("") is refused as the kind's type fault; a timestamp without words is refused with
// the parser's own error.
struct Words {
  // Indexed by the numeric value of RequestFault, so the texts must stand in the order of the
  // enum. A text left out at the end of a row would become an empty string without a compile
  // error.
  std::array<std::string_view, kRequestFaultCount> faults;
  // The first {} takes the list's key and the second the item's zero-based index.
  std::string_view item_path;
};

// Rows are indexed by the value of Transport, HTTP first. For a limit out of range the first row
// gives "limit range" and the second just "range".
constexpr std::array<Words, kTransportCount> kWords = {{
    // The continuity API: every text names its key.
    {{
         "unknown field {}",  // kUnknown
         "{} required",       // kRequired
         "{} is null",        // kNullRequired
         "{} null",           // kNull
         "{} string",         // kString
         "{} integer",        // kInteger
         "{} bool",           // kBoolean
         "{} array",          // kArray
         "{} object",         // kObject
         "{} length",         // kLength
         "{} range",          // kRange
         "{} enum",           // kEnum
         "{} max",            // kMaxItems
         "{} min",            // kMinItems
         "",                  // kTimestamp
         "one form",          // kOneForm
     },
     "{}.{}"},
    // The MCP server: the reason alone, lists by their name.
    {{
         "unknown read field",  // kUnknown
         "required",            // kRequired
         "",                    // kNullRequired
         "",                    // kNull
         "string",              // kString
         "integer",             // kInteger
         "boolean",             // kBoolean
         "{}",                  // kArray
         "object",              // kObject
         "string",              // kLength
         "range",               // kRange
         "enum",                // kEnum
         "{}",                  // kMaxItems
         "{}",                  // kMinItems
         "timestamp",           // kTimestamp
         "one form",            // kOneForm
     },
     "{}[{}]"},
}};

// The rule's own wording wins over the transport's table. Unused slots of say hold an empty text
// with fault kUnknown, so without the test for empty text they would match each unknown-member
// fault.
std::string_view WordsFor(Transport t, const RequestRule& rule, RequestFault fault) {
  for (const Wording& w : rule.say) {
    if (!w.text.empty() && w.fault == fault) return w.text;
  }
  return kWords[static_cast<size_t>(t)].faults[static_cast<size_t>(fault)];
}

// The unit matters for text beyond ASCII: "é" as one code point in UTF-8 has length 2 in bytes and
// 1 in code points.
int64_t Length(const RequestRule& rule, std::string_view s) {
  return static_cast<int64_t>(rule.count == Count::kCodePoints ? platform::text::RuneCount(s)
                                                               : s.size());
}

// Both bounds are inclusive, and a max of 0 or less sets no upper bound: with min 1 and max 500,
// 501 is outside, while with max 0 it is inside.
bool Outside(int64_t n, int64_t min, int64_t max) { return n < min || (max > 0 && n > max); }

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a sign standing alone.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulated negatively so that the smallest 64-bit value fits too.
  int64_t n = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division truncates toward
    // zero: with n at -922337203685477580, digit 8 gives a limit equal to n and passes, reaching
    // the smallest value, while digit 9 gives -922337203685477579 and is refused.
    if (n < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign ends here: its negative fits, but negating it back
    // would overflow.
    if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
    n = -n;
  }
  return n;
}

Error RequestReader::Refuse(const RequestRule& rule, RequestFault fault, std::string_view key,
                            RequestFault type) const {
  const std::string_view words = WordsFor(transport_, rule, fault);
  // Just the two null faults fall back to the type fault. On MCP a null integer has no words as
  // kNull, so it is refused again as kInteger and reads "integer", or the rule's own text for
  // kInteger. The second call has fault equal to type, so the recursion goes one level deep at
  // most.
  if (words.empty() && fault != type &&
      (fault == RequestFault::kNull || fault == RequestFault::kNullRequired)) {
    return Refuse(rule, type, key, type);
  }
  // The format is picked at run time, hence fmt::runtime. A text without {} is fine, as fmt
  // ignores the unused key.
  return Error(fmt::format(fmt::runtime(words), key));
}

Error RequestReader::Unknown(std::string_view key) const {
  // A member outside the table has no entry, so a default rule stands in and the transport's own
  // words apply.
  return Refuse(RequestRule{}, RequestFault::kUnknown, key, RequestFault::kUnknown);
}

Result<const Value*> RequestReader::Member(const RequestRule& rule, std::string_view key,
                                           RequestFault type) const {
  const Value* v = object_.Find(key);
  if (v == nullptr) {
    if (rule.required) return std::unexpected(Refuse(rule, RequestFault::kRequired, key, type));
    return nullptr;
  }
  if (v->IsNull()) {
    // Tested before null_is_absent, so a required member refuses null even when the rule also lets
    // null read as absent.
    if (rule.required) {
      return std::unexpected(Refuse(rule, RequestFault::kNullRequired, key, type));
    }
    if (rule.null_is_absent) return nullptr;
    return std::unexpected(Refuse(rule, RequestFault::kNull, key, type));
  }
  return v;
}

namespace {

// The text of v, its length within [min, max].
Result<std::string> TextOf(const RequestReader& r, const RequestRule& rule, std::string_view key,
                           const Value& v, int64_t min, int64_t max) {
  // For a list item, key is still the list's key: a number inside the list "kinds" is refused over
  // HTTP as "kinds string", without its index.
  if (!v.IsString()) {
    return std::unexpected(r.Refuse(rule, RequestFault::kString, key, RequestFault::kString));
  }
  if (Outside(Length(rule, v.AsString()), min, max)) {
    return std::unexpected(r.Refuse(rule, RequestFault::kLength, key, RequestFault::kString));
  }
  return std::string(v.AsString());
}

// The items of an array member, at most rule.max_items of them.
Result<std::optional<ArrayView>> ArrayOf(const RequestReader& r, const RequestRule& rule,
                                         std::string_view key) {
  const Value* v = DZ_TRY(r.Member(rule, key, RequestFault::kArray));
  if (v == nullptr) return std::optional<ArrayView>();
  if (!v->IsArray()) {
    return std::unexpected(r.Refuse(rule, RequestFault::kArray, key, RequestFault::kArray));
  }
  const ArrayView items = v->AsArray();
  // Checked before any item is read, so an overlong list is refused for its size even when its
  // items are faulty too.
  if (rule.max_items > 0 && static_cast<int64_t>(items.size()) > rule.max_items) {
    return std::unexpected(r.Refuse(rule, RequestFault::kMaxItems, key, RequestFault::kArray));
  }
  return std::optional<ArrayView>(items);
}

}  // namespace

Result<std::optional<std::string>> RequestReader::Text(const RequestRule& rule,
                                                       std::string_view key) const {
  const Value* v = DZ_TRY(Member(rule, key, RequestFault::kString));
  if (v == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(TextOf(*this, rule, key, *v, rule.min, rule.max)));
}

Result<std::optional<int64_t>> RequestReader::Integer(const RequestRule& rule,
                                                      std::string_view key) const {
  const Value* v = DZ_TRY(Member(rule, key, RequestFault::kInteger));
  if (v == nullptr) return std::optional<int64_t>();
  auto refuse = [&](RequestFault fault) {
    return std::unexpected(Refuse(rule, fault, key, RequestFault::kInteger));
  };
  int64_t n = 0;
  if (rule.decimal_text) {
    if (!v->IsString()) return refuse(RequestFault::kInteger);
    const std::optional<int64_t> parsed = ParseDecimal(v->AsString());
    // ParseDecimal gives none both for text that is no decimal number and for one beyond 64 bits,
    // so "abc" is a range fault here, while a JSON number in place of the text is a kInteger
    // fault.
    if (!parsed) return refuse(RequestFault::kRange);
    n = *parsed;
  } else {
    if (!v->IsInt()) return refuse(RequestFault::kInteger);
    // A JSON integer may exceed 64 bits; fits tells whether value can be used.
    const auto [value, fits] = v->AsInt().Int64();
    if (!fits) return refuse(RequestFault::kRange);
    n = value;
  }
  if (Outside(n, rule.min, rule.max)) return refuse(RequestFault::kRange);
  return std::optional<int64_t>(n);
}

Result<std::optional<bool>> RequestReader::Boolean(const RequestRule& rule,
                                                   std::string_view key) const {
  const Value* v = DZ_TRY(Member(rule, key, RequestFault::kBoolean));
  if (v == nullptr) return std::optional<bool>();
  if (!v->IsBool()) {
    return std::unexpected(Refuse(rule, RequestFault::kBoolean, key, RequestFault::kBoolean));
  }
  return std::optional<bool>(v->AsBool());
}

Result<std::optional<std::string>> RequestReader::Enum(const RequestRule& rule,
                                                       std::string_view key,
                                                       std::string_view enumeration) const {
  // Text applies the length bounds first, so with a min of 1 an empty string is refused as kLength
  // and never reaches the enumeration.
  std::optional<std::string> text = DZ_TRY(Text(rule, key));
  if (text && !ValidateEnumMember(enumeration, *text)) {
    return std::unexpected(Refuse(rule, RequestFault::kEnum, key, RequestFault::kString));
  }
  return text;
}

Result<std::optional<std::vector<std::string>>> RequestReader::EnumList(
    const RequestRule& rule, std::string_view key, std::string_view enumeration) const {
  const std::optional<ArrayView> items = DZ_TRY(ArrayOf(*this, rule, key));
  // None means an absent list, which lets the caller put in its default; an empty array goes on
  // and gives an empty vector. Repeated items are kept.
  if (!items) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    std::string s = DZ_TRY(TextOf(*this, rule, key, item, rule.item_min, rule.item_max));
    if (!ValidateEnumMember(enumeration, s)) {
      return std::unexpected(Refuse(rule, RequestFault::kEnum, key, RequestFault::kString));
    }
    out.push_back(std::move(s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::optional<std::vector<std::string>>> RequestReader::TextList(
    const RequestRule& rule, std::string_view key) const {
  const std::optional<ArrayView> items = DZ_TRY(ArrayOf(*this, rule, key));
  if (!items) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    out.push_back(DZ_TRY(TextOf(*this, rule, key, item, rule.item_min, rule.item_max)));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::optional<Instant>> RequestReader::Timestamp(const RequestRule& rule,
                                                        std::string_view key) const {
  const std::optional<std::string> text = DZ_TRY(Text(rule, key));
  if (!text) return std::optional<Instant>();
  Result<Instant> at = platform::time::ParseRFC3339(*text);
  if (!at) {
    // Must be asked before Refuse, which would build an error with an empty message here. HTTP has
    // no timestamp text in the table, so the parser's error is passed on unless the rule brings
    // its own wording.
    if (WordsFor(transport_, rule, RequestFault::kTimestamp).empty()) {
      return std::unexpected(std::move(at).error());
    }
    return std::unexpected(Refuse(rule, RequestFault::kTimestamp, key, RequestFault::kString));
  }
  return std::optional<Instant>(*at);
}

Result<std::optional<ArrayView>> RequestReader::Items(const RequestRule& rule,
                                                      std::string_view key) const {
  // Leaves min_items unchecked; the caller applies MinItems once the items are decoded, so a
  // faulty item is reported before a short list.
  return ArrayOf(*this, rule, key);
}

Result<ArrayView> RequestReader::OneOrList(const RequestRule& rule, std::string_view one,
                                           std::string_view list, canonical::Array& single) const {
  // Looked up without Member, so a null single record counts as not given, whatever the rule says.
  const Value* v = object_.Find(one);
  if (v != nullptr && v->IsNull()) v = nullptr;
  // Neither form is required by itself, since the other may be given, so the list is read with a
  // relaxed copy of the rule. A null list is still refused.
  RequestRule list_rule = rule;
  list_rule.required = false;
  list_rule.null_is_absent = false;
  const std::optional<ArrayView> items = DZ_TRY(ArrayOf(*this, list_rule, list));
  const bool list_given = items && !items->empty();
  // Equal flags mean neither or both forms. An empty list counts as not given: alone it is
  // refused, but beside a single record it is accepted and ignored.
  if ((v != nullptr) == list_given) {
    return std::unexpected(Refuse(rule, RequestFault::kOneForm, one, RequestFault::kOneForm));
  }
  // Dereferencing is valid here: with no single record, the test above has proved a non-empty
  // list.
  if (v == nullptr) return *items;
  // The caller owns single and must keep it alive while using the returned view. It should arrive
  // empty; RequestOneOrList also tells the two forms apart by whether it was filled.
  single.push_back(*v);
  return ArrayView(single);
}

Status RequestReader::MinItems(const RequestRule& rule, std::string_view key, size_t n) const {
  // The caller passes 0 for an absent list, so a min_items of 1 refuses absent and empty lists
  // alike; the default of 0 refuses nothing.
  if (static_cast<int64_t>(n) < rule.min_items) {
    return std::unexpected(Refuse(rule, RequestFault::kMinItems, key, RequestFault::kArray));
  }
  return {};
}

std::string RequestReader::ItemPath(std::string_view key, size_t index) const {
  // For key "records" and index 2, HTTP gives "records.2" and MCP "records[2]".
  return fmt::format(fmt::runtime(kWords[static_cast<size_t>(transport_)].item_path), key, index);
}

}  // namespace darovidiz::domain
