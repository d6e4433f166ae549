/*
 * Turns the members of one JSON object into typed values while collecting field errors. Named
 * reads go through Take, which notes the key in seen_; refusals go through Fail or Add, which fill
 * failed_ and errs_ together. Required and optional forms of a read share a helper ending in Value
 * that checks the value itself. Close must come last: it compares the object's keys with seen_ and
 * hands errs_ to Combine. The free functions build, sort and flatten these errors and form their
 * dotted paths.
 */
#include "internal/domain/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "internal/domain/enums.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::domain {

namespace {

// Counted in characters after trimming, not in bytes.
constexpr int64_t kEntityIDMax = 160;

std::string_view KindOf(const canonical::Value& v) { return canonical::KindName(v.kind()); }

// Recursion is needed because Add keeps a nested decoder's combined error as one member, which may
// have members of its own. A branch without a ValidationError contributes nothing.
void Collect(const Error& err, std::vector<ValidationError>& out) {
  if (!err.Members().empty()) {
    for (const Error& m : err.Members()) Collect(m, out);
    return;
  }
  // As yields at most one match, so members have to be walked before it is asked; otherwise a
  // combined error could give one field error instead of all.
  if (const auto* v = errors::As<ValidationError>(err)) {
    out.push_back(*v);
    return;
  }
  if (const Error* cause = err.Cause()) Collect(*cause, out);
}

}  // namespace

std::string ValidationError::Error() const {
  if (path.empty()) return detail;
  return path + ": " + detail;
}

Error Invalid(std::string path, std::string detail) {
  auto v = std::make_shared<const ValidationError>(std::move(path), std::move(detail));
  // The text is taken before v is moved into the error; afterwards v would be empty.
  std::string text = v->Error();
  return Error::WithDetail(std::move(text), std::move(v));
}

std::vector<ValidationError> ValidationErrors(const Error& err) {
  std::vector<ValidationError> out;
  Collect(err, out);
  return out;
}

std::optional<Error> Combine(std::vector<Error> errs) {
  // The order is textual, not numeric: a line starting with "roles.10" sorts before one starting
  // with "roles.2". A nested combined error is a single element here and moves as a block.
  std::stable_sort(errs.begin(), errs.end(),
                   [](const Error& a, const Error& b) { return a.Message() < b.Message(); });
  return errors::Join(std::move(errs));
}

bool Duplicated(const std::vector<std::string>& items) {
  // Sorting views brings equal texts together without copying strings or changing the caller's
  // order. The views borrow from items, so they must not leave this function.
  std::vector<std::string_view> sorted(items.begin(), items.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

std::string Child(std::string_view path, std::string_view name) {
  // No leading dot at the top: an empty path and "roles" give "roles", while "roles" and "2" give
  // "roles.2".
  if (path.empty()) return std::string(name);
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out += path;
  out += '.';
  out += name;
  return out;
}

// The index counts from zero, so the third item of "roles" is "roles.2".
std::string JoinPath(std::string_view path, size_t index) {
  return Child(path, std::to_string(index));
}

Result<Reader> Reader::Open(std::string_view path, const canonical::Value& value) {
  if (value.IsAbsent() || !value.IsObject()) {
    return std::unexpected(
        Invalid(std::string(path), fmt::format("expected a JSON object, got {}", KindOf(value))));
  }
  return Reader(path, value.AsObject());
}

Reader::Reader(std::string_view path, canonical::ObjectView fields)
    : path_(path), fields_(fields) {}

// Stores a copy of the name, once even when a field is read repeatedly, so the caller's view need
// not outlive the call.
void Reader::Mark(std::string_view name) {
  if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) seen_.emplace_back(name);
}

// failed_ keeps the name relative to this object, while the error gets the full path. In a reader
// at "memory", failing "roles.2" stores "roles.2" and reports "memory.roles.2". Failing a name
// does not mark it as known.
void Reader::Fail(std::string_view name, std::string detail) {
  failed_.emplace_back(name);
  errs_.push_back(Invalid(Child(name), std::move(detail)));
}

// The error is not prefixed, because the nested decoder was already given the full path. Only the
// outer name enters failed_, so Failed cannot tell which nested member was refused.
void Reader::Add(std::string_view name, Error err) {
  failed_.emplace_back(name);
  errs_.push_back(std::move(err));
}

// The dot test keeps "role" from matching "roles", while "roles" does match "roles.2". It does not
// work upwards: an error on "roles" alone leaves Failed("roles.2") false.
bool Reader::Failed(std::string_view name) const {
  return std::any_of(failed_.begin(), failed_.end(), [name](const std::string& f) {
    return f == name || (f.size() > name.size() && f.starts_with(name) && f[name.size()] == '.');
  });
}

const canonical::Value* Reader::Take(std::string_view name) {
  Mark(name);
  return fields_.Find(name);
}

const canonical::Value* Reader::Optional(std::string_view name) {
  const canonical::Value* v = Take(name);
  if (v == nullptr || v->IsNull()) return nullptr;
  return v;
}

const canonical::Value* Reader::Required(std::string_view name) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) {
    Fail(name, "field is required");
    return nullptr;
  }
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return nullptr;
  }
  return v;
}

std::string Reader::Text(std::string_view name, int64_t min, int64_t max) {
  const canonical::Value* v = Required(name);
  if (v == nullptr) return {};
  return TextValue(name, *v, min, max);
}

std::string Reader::EntityID(std::string_view name) { return Text(name, 1, kEntityIDMax); }

// An engaged result does not prove a clean read: a value of the wrong kind gives an engaged empty
// string. Rules that depend on the value should ask Failed first. The other optional scalar reads
// behave alike.
std::optional<std::string> Reader::OptionalText(std::string_view name, int64_t min, int64_t max) {
  const canonical::Value* v = Optional(name);
  if (v == nullptr) return std::nullopt;
  return TextValue(name, *v, min, max);
}

std::optional<std::string> Reader::OptionalEntityID(std::string_view name) {
  return OptionalText(name, 1, kEntityIDMax);
}

std::string Reader::TextValue(std::string_view name, const canonical::Value& value, int64_t min,
                              int64_t max) {
  if (!value.IsString()) {
    Fail(name, fmt::format("expected a string, got {}", KindOf(value)));
    return {};
  }
  // Trimming comes before counting, so a text of blanks counts 0 characters and fails a minimum of
  // 1.
  std::string text(platform::text::TrimSpace(value.AsString()));
  const auto count = static_cast<int64_t>(platform::text::RuneCount(text));
  if (count < min) {
    Fail(name, fmt::format("string is shorter than {} characters", min));
  } else if (max > 0 && count > max) {
    Fail(name, fmt::format("string is longer than {} characters", max));
  }
  return text;
}

std::string Reader::SHA256(std::string_view name) {
  const canonical::Value* v = Required(name);
  if (v == nullptr) return {};
  return SHA256Value(name, *v);
}

std::optional<std::string> Reader::OptionalSHA256(std::string_view name) {
  const canonical::Value* v = Optional(name);
  if (v == nullptr) return std::nullopt;
  return SHA256Value(name, *v);
}

std::string Reader::SHA256Value(std::string_view name, const canonical::Value& value) {
  if (!value.IsString()) {
    Fail(name, fmt::format("expected a string, got {}", KindOf(value)));
    return {};
  }
  std::string text(platform::text::TrimSpace(value.AsString()));
  // Length is tested first to give it its own message; a digest of the right length with an
  // uppercase letter gets the second one. The text is returned in both cases.
  if (text.size() != platform::text::kDigestHexSize) {
    Fail(name, "expected a 64-character SHA-256 digest");
  } else if (!platform::text::IsLowerHexDigest(text)) {
    Fail(name, "expected a lowercase hexadecimal SHA-256 digest");
  }
  return text;
}

int64_t Reader::Integer(std::string_view name, int64_t min) {
  const canonical::Value* v = Required(name);
  if (v == nullptr) return 0;
  return IntegerValue(name, *v, min);
}

// The default is not tested against min: with min 0 and def -1, an absent key gives -1 without an
// error.
int64_t Reader::IntegerDefault(std::string_view name, int64_t min, int64_t def) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) return def;
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return def;
  }
  return IntegerValue(name, *v, min);
}

std::optional<int64_t> Reader::OptionalInteger(std::string_view name, int64_t min) {
  const canonical::Value* v = Optional(name);
  if (v == nullptr) return std::nullopt;
  return IntegerValue(name, *v, min);
}

int64_t Reader::IntegerValue(std::string_view name, const canonical::Value& value, int64_t min) {
  if (!value.IsInt()) {
    Fail(name, fmt::format("expected an integer, got {}", KindOf(value)));
    return 0;
  }
  auto [n, fits] = value.AsInt().Int64();
  // Returning here skips the minimum test, so an oversized integer gets one error, not two.
  if (!fits) {
    Fail(name, "integer does not fit a 64-bit range");
    return 0;
  }
  if (n < min) Fail(name, fmt::format("integer is below the minimum {}", min));
  return n;
}

double Reader::UnitFloat(std::string_view name, bool optional, double def) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) {
    if (!optional) Fail(name, "field is required");
    return def;
  }
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return def;
  }
  double d = 0;
  if (v->IsFloat()) {
    d = v->AsFloat();
  } else if (v->IsInt()) {
    // Integers are accepted so that 0 and 1 may be written without a fraction; 2 converts as well
    // and then fails the range test below.
    auto [n, fits] = v->AsInt().Int64();
    if (!fits) {
      Fail(name, "integer does not fit a 64-bit range");
      return def;
    }
    d = static_cast<double>(n);
  } else {
    Fail(name, fmt::format("expected a number, got {}", KindOf(*v)));
    return def;
  }
  // The negated form also refuses NaN, for which both comparisons are false. A value outside the
  // range is recorded but still returned.
  if (!(d >= 0.0 && d <= 1.0)) Fail(name, "value must fall within 0.0 and 1.0 inclusive");
  return d;
}

bool Reader::Boolean(std::string_view name, bool def) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) return def;
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return def;
  }
  if (!v->IsBool()) {
    Fail(name, fmt::format("expected a boolean, got {}", KindOf(*v)));
    return def;
  }
  return v->AsBool();
}

Instant Reader::Timestamp(std::string_view name) {
  const canonical::Value* v = Required(name);
  if (v == nullptr) return Instant{};
  return TimestampValue(name, *v);
}

std::optional<Instant> Reader::OptionalTimestamp(std::string_view name) {
  const canonical::Value* v = Optional(name);
  if (v == nullptr) return std::nullopt;
  return TimestampValue(name, *v);
}

Instant Reader::TimestampValue(std::string_view name, const canonical::Value& value) {
  if (!value.IsString()) {
    Fail(name, fmt::format("expected an RFC 3339 timestamp string, got {}", KindOf(value)));
    return Instant{};
  }
  std::string_view text = platform::text::TrimSpace(value.AsString());
  Result<Instant> t = platform::time::ParseRFC3339(text);
  if (!t) {
    Fail(name, fmt::format("timestamp {} is not RFC 3339 with a UTC offset", errors::Quote(text)));
    return Instant{};
  }
  // Finer digits are refused, not rounded: 123456000 nanoseconds pass, while 123456500 leave a
  // remainder of 500.
  if (t->nanos % 1000 != 0) {
    Fail(name, fmt::format("timestamp {} carries sub-microsecond precision", errors::Quote(text)));
    return Instant{};
  }
  return *t;
}

canonical::Object Reader::JSONObject(std::string_view name) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) return {};
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return {};
  }
  if (!v->IsObject()) {
    Fail(name, fmt::format("expected a JSON object, got {}", KindOf(*v)));
    return {};
  }
  return canonical::Object(v->AsObject());
}

canonical::Object Reader::RequiredJSONObject(std::string_view name) {
  const canonical::Value* v = Required(name);
  if (v == nullptr) return {};
  if (!v->IsObject()) {
    Fail(name, fmt::format("expected a JSON object, got {}", KindOf(*v)));
    return {};
  }
  return canonical::Object(v->AsObject());
}

canonical::Value Reader::AnyValue(std::string_view name) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) return canonical::Value(canonical::Null{});
  return *v;
}

// Uses Take because Required would refuse an explicit null, which counts as a value here.
canonical::Value Reader::RequiredAnyValue(std::string_view name) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) {
    Fail(name, "field is required");
    return canonical::Value(canonical::Null{});
  }
  return *v;
}

std::vector<std::string> Reader::StringList(std::string_view name, int64_t min, int64_t max,
                                            int64_t max_items) {
  std::vector<std::string> out;
  // The minimum of 0 lets an empty array pass; min and max bound the length of each string, not of
  // the list.
  const std::optional<canonical::ArrayView> listed = ListItems(name, 0, max_items);
  if (!listed) return out;
  const canonical::ArrayView items = *listed;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // The item path stays relative to this reader, as "tags.1", because Fail adds the reader's own
    // path. Failed items are kept, so positions in the result match those in the input.
    out.push_back(TextValue(JoinPath(name, i), items[i], min, max));
  }
  return out;
}

std::string Reader::Enum(std::string_view name, std::string_view enumeration, std::string_view def,
                         bool optional) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) {
    if (!optional) Fail(name, "field is required");
    return std::string(def);
  }
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return std::string(def);
  }
  if (!v->IsString()) {
    Fail(name, fmt::format("expected a string, got {}", KindOf(*v)));
    return std::string(def);
  }
  const std::vector<std::string>* members = EnumMembers(enumeration);
  // Reached only for a present string, so a wrong enumeration name in a field declaration stays
  // unnoticed while the key is absent.
  if (members == nullptr) {
    Fail(name, fmt::format("unregistered enumeration {}", errors::Quote(enumeration)));
    return std::string(def);
  }
  const std::string_view text = v->AsString();
  // The match is exact: unlike TextValue, this read does not trim, so a member with a space before
  // it is refused.
  if (std::find(members->begin(), members->end(), text) != members->end()) {
    return std::string(text);
  }
  Fail(name, fmt::format("{} is not a member of {} ({})", errors::Quote(text), enumeration,
                         errors::List(*members)));
  return std::string(def);
}

std::optional<canonical::ArrayView> Reader::ListItems(std::string_view name, int64_t min_items,
                                                      int64_t max_items) {
  const canonical::Value* v = Take(name);
  if (v == nullptr) {
    if (min_items > 0) Fail(name, fmt::format("at least {} item(s) are required", min_items));
    return std::nullopt;
  }
  if (v->IsNull()) {
    Fail(name, "field must not be null");
    return std::nullopt;
  }
  if (!v->IsArray()) {
    Fail(name, fmt::format("expected an array, got {}", KindOf(*v)));
    return std::nullopt;
  }
  const canonical::ArrayView items = v->AsArray();
  // Too few items are recorded but still returned, so the caller can report errors inside them as
  // well. Too many end the read below.
  if (static_cast<int64_t>(items.size()) < min_items) {
    Fail(name, fmt::format("at least {} item(s) are required", min_items));
  }
  if (max_items > 0 && static_cast<int64_t>(items.size()) > max_items) {
    Fail(name, fmt::format("at most {} item(s) are allowed", max_items));
    return std::nullopt;
  }
  return items;
}

Status Reader::Close() {
  for (const auto& [key, value] : fields_) {
    if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) {
      // Goes through Fail, so unknown keys are sorted among the other errors. A field must be read
      // before Close, or its key is refused here.
      Fail(key, "unknown field is not permitted");
    }
  }
  std::optional<Error> combined = Combine(std::move(errs_));
  // A moved-from vector has no specified content, so it is emptied explicitly. failed_ is kept,
  // and Failed still answers after Close.
  errs_.clear();
  if (combined) return std::unexpected(std::move(*combined));
  return {};
}

}  // namespace darovidiz::domain
