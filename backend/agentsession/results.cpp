/*
 * Writes the session's results as canonical values and memory payloads as single lines of text.
 * The Canonical methods build objects with a fixed set of names, putting null or an empty array
 * where there is nothing to report, so a reader finds the same names each time. MemoryText picks a
 * layout by payload kind and relies on ValueText and FieldsText for free-form values, whose
 * encoding errors it passes on. FormatG serves it for the confidence.
 */
#include "agentsession/results.h"
#include "agentsession/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/canonical/canonical.h"
#include "internal/retrieval/text_forms.h"

namespace darovidiz::agentsession {
namespace {

// A string unchanged; any other value (absent as null) in its canonical JSON.
errors::Result<std::string> ValueText(const canonical::Value& v) {
  if (v.IsAbsent()) return std::string("null");
  // Strings are written without quotes, so the text "1" and the number 1 read the same in the
  // line.
  if (v.IsString()) return std::string(v.AsString());
  return canonical::Encode(v);
}

// key=value pairs in key order, joined by "; ".
errors::Result<std::string> FieldsText(const canonical::Object& object) {
  // An empty object gives an empty string, which MemoryText uses to leave out the whole part.
  std::vector<std::string> parts;
  for (const auto& [key, value] : object) parts.push_back(key + "=" + DZ_TRY(ValueText(value)));
  return retrieval::Join(parts, "; ");
}

}  // namespace

std::string FormatG(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double; the
  // code below only rearranges them.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string sci(buf, end);  // "-d.ddde±XX"
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exp = std::atoi(sci.c_str() + e + 1);
  // With the point gone, 1500000 is held as digits "15" and exponent 6, which becomes "1.5e+06"
  // below.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // The sign was taken off earlier, so negative zero gives "-0".
  if (x == 0) return sign + "0";
  if (exp < -4 || exp >= 6) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + mantissa + ebuf;
  }
  // For 0.00015 the digits are "15" and the exponent is -4, so three zeros follow the point.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // Pads whole numbers: 1200 has digits "12" and needs four places, so two zeros are added. For
  // 12.5 the digits "125" are split after the second instead.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

errors::Result<std::string> MemoryText(const std::optional<domain::MemoryPayload>& payload) {
  if (!payload) return errors::Fail("unsupported memory payload <nil>");
  if (const auto* w = payload->As<domain::WorkingMemoryPayload>()) {
    return w->key + " = " + DZ_TRY(ValueText(w->value));
  }
  if (const auto* s = payload->As<domain::SemanticMemoryPayload>()) {
    std::string line = s->subject + ": " + s->predicate + " → " + DZ_TRY(ValueText(s->object));
    if (std::string q = DZ_TRY(FieldsText(s->qualifiers)); !q.empty()) {
      line += " (qualifiers: " + q + ")";
    }
    // Full confidence is left unsaid; a value of 0.85 adds " (confidence: 0.85)".
    if (s->confidence != 1) line += " (confidence: " + FormatG(s->confidence) + ")";
    return line;
  }
  if (const auto* p = payload->As<domain::ProceduralMemoryPayload>()) {
    std::vector<std::string> steps;
    for (const domain::ProcedureStep& step : p->steps) {
      std::string s = std::to_string(step.ordinal) + ". " + step.instruction;
      // An empty guard is treated like an absent one, so no bare "[when: ]" appears.
      if (step.guard && !step.guard->empty()) s += " [when: " + *step.guard + "]";
      steps.push_back(std::move(s));
    }
    return p->procedure + " (" + p->applicability + "): " + retrieval::Join(steps, "; ");
  }
  // The other three kinds have returned by now, so the payload is taken to be episodic without a
  // check; a new kind needs its own branch above this line.
  const auto* e = payload->As<domain::EpisodicMemoryPayload>();
  std::vector<std::string> parts{e->summary, "occurred: " + retrieval::PythonISO(e->occurred_at)};
  if (!e->participants.empty())
    parts.push_back("participants: " + retrieval::Join(e->participants, ", "));
  if (std::string d = DZ_TRY(FieldsText(e->details)); !d.empty()) parts.push_back("details: " + d);
  return retrieval::Join(parts, "; ");
}

canonical::Value GoalSummary::Canonical() const {
  std::vector<std::string> criteria;
  // Only the descriptions are passed on, in the goal's order; criterion ids and their state are
  // left out.
  for (const auto& c : goal.criteria) criteria.push_back(c.description);
  canonical::Object o;
  o.Set("goal_id", canonical::Value(goal.goal_id));
  o.Set("title", canonical::Value(goal.title));
  o.Set("description", canonical::Value(goal.description));
  o.Set("status", canonical::Value(goal.status));
  o.Set("criteria", StringArray(criteria));
  o.Set("tags", StringArray(goal.tags));
  return canonical::Value(std::move(o));
}

canonical::Value Completion::Canonical() const {
  std::vector<std::string> ids;
  // The ids come from the evidence as supplied, not from the goal's criteria, so their order and
  // any repeats are kept.
  for (const auto& e : evidence) ids.push_back(e.criterion_id);
  canonical::Object o;
  o.Set("goal", goal_summary.Canonical());
  o.Set("checkpoint_id", canonical::Value(checkpoint.checkpoint_id));
  o.Set("checkpoint_state_hash", canonical::Value(checkpoint.state_hash));
  o.Set("checkpoint_goal_version", canonical::Value(checkpoint.goal_version));
  o.Set("checkpoint_stream_version", canonical::Value(checkpoint.stream_version));
  o.Set("satisfied_criterion_ids", StringArray(ids));
  return canonical::Value(std::move(o));
}

canonical::Value Remembered::Canonical() const {
  canonical::Object o;
  o.Set("memory_id", canonical::Value(record.memory_id));
  // A record without a payload gets an empty kind rather than null.
  o.Set("kind", canonical::Value(record.payload ? record.payload->Kind() : std::string()));
  o.Set("text", canonical::Value(text));
  o.Set("visibility", canonical::Value(record.visibility));
  o.Set("auto_checkpointed", canonical::Value(auto_checkpointed));
  o.Set("auto_checkpoint_warning", canonical::Value(canonical::Null{}));
  o.Set("suggested_focus", canonical::Value(canonical::Null{}));
  return canonical::Value(std::move(o));
}

canonical::Value Track::Canonical() const {
  const canonical::Value null{canonical::Null{}};
  canonical::Object o;
  // Both conditions are needed: a Track marked as checked but holding no receipt is written as
  // unchecked.
  o.Set("checked", canonical::Value(checked && receipt.has_value()));
  if (checked && receipt) {
    const std::string& outcome = receipt->result.outcome;
    o.Set("outcome", canonical::Value(outcome));
    // Only "allow" counts as on track, so a "warn" outcome gives false. The warning carries just
    // the first signal, even when the receipt has several.
    o.Set("on_track", canonical::Value(outcome == "allow"));
    o.Set("warning", receipt->signals.empty() ? null : canonical::Value(receipt->signals.front()));
    o.Set("violated_constraint_ids", StringArray(receipt->result.violated_constraint_id));
  } else {
    o.Set("outcome", null);
    // Null, not false: without a check it is unknown whether the agent is on track.
    o.Set("on_track", null);
    o.Set("warning", canonical::Value(kNoIntentWarning));
    o.Set("violated_constraint_ids", canonical::Value(canonical::Array{}));
  }
  o.Set("advisories", canonical::Value(canonical::Array{}));
  o.Set("open_conflicts", canonical::Value(canonical::Array{}));
  o.Set("open_drift_signals", canonical::Value(canonical::Array{}));
  o.Set("suggested_focus", null);
  return canonical::Value(std::move(o));
}

}  // namespace darovidiz::agentsession
