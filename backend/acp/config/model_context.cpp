/*
 * Reads context windows, resolved model ids and Claude effort controls from JSON metadata and
 * combines them per model. ReportedContextInteger checks a number, ReportedModelContextOf requires
 * the reports to agree, and ModelChoiceMetadata packs the result into a ModeOption that Merge
 * folds into a model or choice. SessionModelContexts starts from the config row's choice and
 * merges the catalog entries; RouteModelContexts adds what a model id's suffix says. Window 0 and
 * an empty resolved id mean nothing was reported, and later merges do not clear an invalid mark.
 */
#include "acp/config/model_context.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <string>

namespace darovidiz::acp {
namespace {

using canonical::Value;

// Accepting null lets lookups nest: the inner Find may miss and the outer one still returns null.
// A parent that is not an object looks the same as an absent member, so callers that must tell
// them apart check IsObject themselves.
const Value* Find(const Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return nullptr;
  return v->AsObject().Find(key);
}

// Refusing the empty string matters to callers that go on to std::stoi or std::stoll, which throw
// when there are no digits.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The integer a JSON number literal stands for exactly, when it is one from 1 to the largest
// capacity: "2e9" and "2.0e9" are 2000000000, "1.5" is none.
std::optional<int64_t> ExactCapacity(std::string_view text) {
  // The length limit bounds the work below, and a minus sign can be refused at once because no
  // capacity is below 1.
  if (text.empty() || text.size() > 64 || text.front() == '-') return std::nullopt;
  std::string_view mantissa = text;
  int exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view exp = text.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    // Three digits at most keep std::stoi within range; the real limit of 64 is applied after it.
    if (!Digits(exp) || exp.size() > 3) return std::nullopt;
    exponent = std::stoi(std::string(exp));
    if (exponent > 64) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  std::string_view integral = mantissa, fraction;
  if (const size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    integral = mantissa.substr(0, dot);
    fraction = mantissa.substr(dot + 1);
    // A dot must be followed by digits, so "1." is refused.
    if (!Digits(fraction)) return std::nullopt;
  }
  // JSON allows no leading zero before other digits: "0.5" has a valid form, "012" does not.
  if (!Digits(integral) || (integral.size() > 1 && integral.front() == '0')) return std::nullopt;
  // The value is digits × 10^scale.
  std::string digits = std::string(integral) + std::string(fraction);
  // "2.00000e5" gives the digits 200000 and scale 5 - 5 = 0, so 200000. "20e-1" gives 20 and scale
  // -1, and the loop below drops one zero to reach 2.
  int scale = exponent - static_cast<int>(fraction.size());
  while (scale < 0) {
    if (digits.empty() || digits.back() != '0') {
      // A non-zero digit below the units: not an integer (a zero value is refused below).
      if (digits.find_first_not_of('0') != std::string::npos) return std::nullopt;
      // Reached when only zeros are left or the digits have run out, as with "0e-5". Setting a
      // plain zero sends the text to the refusal of zero values.
      digits = "0";
      scale = 0;
      break;
    }
    digits.pop_back();
    ++scale;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;
  // Leading zeros would distort the length check: "0.002e9" has the digits 0002 and scale 6, and
  // must count as 2 followed by six zeros.
  digits.erase(0, first);
  // The largest capacity has 10 digits, so anything longer is too large. Checking before the zeros
  // are appended refuses "1e64" without building it and keeps std::stoll from overflowing.
  if (digits.size() + static_cast<size_t>(scale) > 10) return std::nullopt;
  digits.append(static_cast<size_t>(scale), '0');
  const int64_t n = std::stoll(digits);
  if (n < 1 || n > kMaxContextCapacity) return std::nullopt;
  return n;
}

// A template because Model and ModeOption carry the same three context fields. Two reports
// conflict only when both are present and differ; an earlier invalid mark on either side counts as
// a conflict too.
template <class M>
void Merge(M& m, const ModeOption& r) {
  const bool conflicting = m.context_metadata_invalid || r.context_metadata_invalid ||
                           (m.context_window_tokens != 0 && r.context_window_tokens != 0 &&
                            m.context_window_tokens != r.context_window_tokens) ||
                           (!m.resolved_model_id.empty() && !r.resolved_model_id.empty() &&
                            m.resolved_model_id != r.resolved_model_id);
  if (conflicting) {
    m.context_window_tokens = 0;
    m.context_metadata_invalid = true;
    return;
  }
  // With conflicts ruled out, the report either equals the stored value or fills an empty one, so
  // this assignment cannot replace a different value.
  if (r.context_window_tokens != 0) m.context_window_tokens = r.context_window_tokens;
  if (!r.resolved_model_id.empty()) m.resolved_model_id = r.resolved_model_id;
}

}  // namespace

std::optional<int64_t> ReportedContextInteger(const Value& v) {
  int64_t n = 0;
  if (v.IsInt()) {
    auto [i, ok] = v.AsInt().Int64();
    if (!ok) return std::nullopt;
    n = i;
  } else if (v.IsFloat()) {
    const double d = v.AsFloat();
    // The range is checked before the cast because converting a double that does not fit an
    // int64_t is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d > kMaxContextCapacity) {
      return std::nullopt;
    }
    n = static_cast<int64_t>(d);
  } else if (v.IsNumberText()) {
    // Text is judged digit by digit, since a double would round 2000000000.0000000001 to an
    // allowed 2000000000.
    return ExactCapacity(v.AsNumberText());
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > kMaxContextCapacity) return std::nullopt;
  return n;
}

namespace {

// ReportedModelContext of the objects, in place.
Result<int64_t> ReportedModelContextOf(std::span<const Value* const> objects) {
  int64_t window = 0;
  // The window is shared by all the objects, so reports must agree across them and not just within
  // one. Zero can mark "none yet" because a valid capacity is at least 1: 200000 followed by
  // 100000 fails, 200000 twice passes.
  auto take = [&window](const Value& v) -> Status {
    std::optional<int64_t> n = ReportedContextInteger(v);
    if (!n || (window != 0 && *n != window)) {
      return errors::Fail("acp: invalid or conflicting reported model context capacity");
    }
    window = *n;
    return {};
  };
  for (const Value* object : objects) {
    if (object == nullptr || object->IsNull()) continue;
    const Value* meta = Find(object, "_meta");
    if (meta == nullptr) continue;
    if (!meta->IsObject()) return errors::Fail("acp: malformed model context metadata");
    for (std::string_view key : {"totalContextTokens", "contextLimit"}) {
      // A key that is present must hold a capacity; a wrong value ends the function with an error
      // instead of being skipped.
      if (const Value* v = Find(meta, key)) DZ_TRY(take(*v));
    }
    if (const Value* versioned = Find(meta, "vantorel_model_context_v1")) {
      if (!versioned->IsObject()) {
        return errors::Fail("acp: malformed versioned model context metadata");
      }
      if (const Value* v = Find(versioned, "context_window_tokens")) DZ_TRY(take(*v));
    }
  }
  return window;
}

}  // namespace

Result<int64_t> ReportedModelContext(const std::vector<const Value*>& objects) {
  return ReportedModelContextOf(objects);
}

std::optional<ClaudeModelControls> ParseClaudeModelControls(const Value& choice) {
  const Value* controls = Find(Find(&choice, "_meta"), "vantorel_claude_model_controls_v1");
  if (controls == nullptr) return std::nullopt;
  ClaudeModelControls out;
  const Value* efforts = Find(controls, "efforts");
  const Value* fallback = Find(controls, "default_effort");
  if (efforts == nullptr || !efforts->IsArray() || fallback == nullptr || !fallback->IsString() ||
      efforts->AsArray().size() > 16) {
    return out;
  }
  for (const Value& e : efforts->AsArray()) {
    if (!e.IsString() || !SelectorValue(e.AsString())) return ClaudeModelControls{};
    // Returns a fresh record, so the efforts gathered before the bad one do not reach the caller.
    const std::string effort(e.AsString());
    if (std::find(out.efforts.begin(), out.efforts.end(), effort) != out.efforts.end()) {
      return ClaudeModelControls{};
    }
    out.efforts.push_back(effort);
  }
  const std::string default_effort(fallback->AsString());
  // With no efforts the default must be empty; otherwise it must be one of them. Efforts low and
  // high with default medium make an invalid record.
  const bool listed = out.efforts.empty() ? default_effort.empty()
                                          : std::find(out.efforts.begin(), out.efforts.end(),
                                                      default_effort) != out.efforts.end();
  if (!listed) return ClaudeModelControls{};
  out.default_effort = default_effort;
  out.valid = true;
  return out;
}

ModeOption ModelChoiceMetadata(const Value& object) {
  ModeOption out;
  out.claude_controls = ParseClaudeModelControls(object);
  const Value* const objects[] = {&object};
  if (Result<int64_t> window = ReportedModelContextOf(objects)) {
    out.context_window_tokens = *window;
  } else {
    out.context_metadata_invalid = true;
  }
  // The resolved id is read even when the window was refused, and a bad id in turn discards a good
  // window in the check at the end.
  const Value* versioned = Find(Find(&object, "_meta"), "vantorel_model_context_v1");
  if (const Value* resolved = Find(versioned, "resolved_model_id")) {
    if (resolved->IsString() && SafeConfigValue(resolved->AsString())) {
      out.resolved_model_id = std::string(resolved->AsString());
    } else {
      out.context_metadata_invalid = true;
    }
  }
  if (out.context_metadata_invalid) out.context_window_tokens = 0;
  return out;
}

void MergeModelContext(Model& model, const ModeOption& reported) { Merge(model, reported); }
void MergeModelContext(ModeOption& choice, const ModeOption& reported) { Merge(choice, reported); }

Model ModelContextFromChoices(const std::vector<ConfigOption>& rows, Model model) {
  // Cleared first so that old values do not survive when there is no model row or no choice with
  // this id. If ids repeat, the first matching choice is used.
  model.context_window_tokens = 0;
  model.resolved_model_id.clear();
  model.context_metadata_invalid = false;
  if (const ConfigOption* row = ModelRow(rows)) {
    for (const ModeOption& c : row->choices) {
      if (c.id != model.id) continue;
      model.context_window_tokens = c.context_window_tokens;
      model.resolved_model_id = c.resolved_model_id;
      model.context_metadata_invalid = c.context_metadata_invalid;
      break;
    }
  }
  return model;
}

std::vector<Model> SessionModelContexts(std::string_view raw, const std::vector<ConfigOption>& rows,
                                        std::vector<Model> models) {
  Result<Value> decoded = DecodeModelCatalog(raw);
  if (!decoded) return models;
  const Value* available = Find(Find(&*decoded, "models"), "availableModels");
  const canonical::ArrayView entries =
      available != nullptr && available->IsArray() ? available->AsArray() : canonical::ArrayView{};
  for (Model& m : models) {
    // The row's data goes in first, so a catalog entry that contradicts it is caught as a conflict
    // in the merge below.
    m = ModelContextFromChoices(rows, std::move(m));
    bool seen = false;
    for (const Value& entry : entries) {
      const Value* id = Find(&entry, "modelId");
      if (id == nullptr || !id->IsString() || id->AsString() != m.id) continue;
      // A second entry marks the model even if both agree or the second has no metadata. The
      // resolved id taken from the first entry stays.
      if (seen) {
        m.context_window_tokens = 0;
        m.context_metadata_invalid = true;
        break;
      }
      seen = true;
      MergeModelContext(m, ModelChoiceMetadata(entry));
    }
  }
  return models;
}

std::vector<Model> RouteModelContexts(std::string_view provider, std::vector<Model> models) {
  if (provider != "devin") return models;
  for (Model& m : models) {
    if (m.context_metadata_invalid || !SafeConfigValue(m.id) || m.id.starts_with("fusion-")) {
      continue;
    }
    const size_t dash = m.id.rfind('-');
    // A dash at position 0 would leave no name before the suffix.
    if (dash == std::string::npos || dash == 0) continue;
    const std::string_view suffix = std::string_view(m.id).substr(dash + 1);
    if (suffix.size() < 2 || suffix.back() != 'm' || !Digits(suffix.substr(0, suffix.size() - 1))) {
      continue;
    }
    const std::string_view digits = suffix.substr(0, suffix.size() - 1);
    // Leading zeros are ignored, so "-001m" means 1 million.
    const size_t nonzero = digits.find_first_not_of('0');
    const std::string_view significant =
        nonzero == std::string_view::npos ? std::string_view() : digits.substr(nonzero);
    // No digits left means the number was zero; more than four means it is over 2000 and becomes
    // -1. Both fail the range check below, and std::stoll sees four digits at most.
    const int64_t n = significant.empty() || significant.size() > 4
                          ? (significant.empty() ? 0 : -1)
                          : std::stoll(std::string(significant));
    if (n < 1 || n > 2000) {
      m.context_window_tokens = 0;
      m.context_metadata_invalid = true;
      continue;
    }
    ModeOption report;
    // With n at most 2000 the product stays within kMaxContextCapacity. Merging instead of
    // assigning means a model that already reported 200000 but whose id ends in "-1m" is marked
    // invalid.
    report.context_window_tokens = n * 1'000'000;
    MergeModelContext(m, report);
  }
  return models;
}

}  // namespace darovidiz::acp
