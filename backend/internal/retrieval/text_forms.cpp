/*
 * Turns memory values, times and payloads into fixed text and breaks text into folded tokens.
 * PayloadDumpText gathers a payload's fields and sends their values through PythonText, which
 * walks objects and arrays and leaves scalars to PythonStr. Tokens repairs invalid UTF-8, cuts out
 * the words and folds each with CaseFold. The functions keep no state between calls apart from one
 * compiled pattern.
 */
#include "internal/retrieval/text_forms.h"

#include <re2/re2.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::retrieval {
namespace {

namespace text = platform::text;

// Absence is tested first, so kind() is asked only of a value that is present.
std::string TypeName(const canonical::Value& v) {
  if (v.IsAbsent()) return "<nil>";
  return std::string(canonical::KindName(v.kind()));
}

std::string DateTime(Instant t, char separator) {
  const platform::time::CivilTime c = platform::time::ToCivilUTC(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day,
                separator, c.hour, c.minute, c.second);
  std::string out = buf;
  // Cuts to whole microseconds instead of rounding: 999999999 ns gives .999999 and never carries
  // into the seconds, while 999 ns gives 0 and so no fraction at all.
  const int32_t micros = c.nanos / 1000;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", micros);
    out += buf;
  }
  return out + "+00:00";
}

// A value's text where an absent value reads as null.
errors::Result<std::string> TextOrNone(const canonical::Value& v) {
  // Without this test an absent value would reach PythonStr and fail as "unsupported scalar
  // <nil>".
  if (v.IsAbsent()) return std::string("None");
  return PythonText(v);
}

}  // namespace

// An empty part still gets its separators, so two blanks in a row can appear in joined text.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

double PythonRound(int places, double x) {
  // glibc prints the exact binary value correctly rounded, halves to even.
  char buf[512];
  // snprintf returns the length the full text needs, so a value of at least the buffer size means
  // the text was cut; x is then returned unrounded. With 8 places, 1 + 2/3 prints as "1.66666667"
  // and is read back as that double.
  const int n = std::snprintf(buf, sizeof buf, "%.*f", places, x);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return x;
  // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
  // earlier call would be taken for a failure here.
  errno = 0;
  char* end = nullptr;
  const double back = std::strtod(buf, &end);
  if (end == buf || *end != '\0' || errno == ERANGE) return x;
  return back;
}

errors::Result<std::string> PythonStr(const canonical::Value& v) {
  // An absent value is sent in as Array, a kind without a case of its own, so it lands in default
  // without a call to kind().
  switch (v.IsAbsent() ? canonical::Kind::Array : v.kind()) {
    case canonical::Kind::Int:
      return v.AsInt().String();
    case canonical::Kind::Float:
      return canonical::FormatFloat(v.AsFloat());
    case canonical::Kind::Bool:
      return std::string(v.AsBool() ? "True" : "False");
    case canonical::Kind::String:
      return std::string(v.AsString());
    case canonical::Kind::Null:
      return std::string("None");
    default:
      return errors::Fail("unsupported scalar " + TypeName(v));
  }
}

// Calls itself for members and elements, so nesting flattens into one line without brackets. An
// empty object or array gives an empty text, but its key keeps the blank after it: {"z":{}}
// becomes "z ".
errors::Result<std::string> PythonText(const canonical::Value& v) {
  if (!v.IsAbsent() && v.IsObject()) {
    std::vector<std::string> parts;
    for (const auto& [key, member] : v.AsObject()) {  // members are kept in byte order
      parts.push_back(std::string(key) + " " + DZ_TRY(PythonText(member)));
    }
    return Join(parts, " ");
  }
  if (!v.IsAbsent() && v.IsArray()) {
    std::vector<std::string> parts;
    for (const canonical::Value& element : v.AsArray())
      parts.push_back(DZ_TRY(PythonText(element)));
    return Join(parts, " ");
  }
  return PythonStr(v);
}

std::string PythonDateTime(Instant t) { return DateTime(t, ' '); }
std::string PythonISO(Instant t) { return DateTime(t, 'T'); }

std::string CaseFold(std::string_view input) {
  // ASCII folds by its capitals alone; only other text needs the Unicode tables.
  bool ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative, pass as below
  // 0x80 and skip the Unicode folding.
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(input);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string valid = text::ValidUTF8(input) ? std::string(input) : text::ToValidUTF8(input);
  auto folded = text::CaseFold(valid);
  if (!folded) return valid;  // cannot happen on valid UTF-8
  return std::move(*folded);
}

// Words are cut out before folding, not after. Folding turns "İ" into "i" and a combining dot, and
// the pattern does not match that mark, so folding first would split "İstanbul" into two tokens.
std::set<std::string> Tokens(std::string_view input) {
  static const RE2 kToken("([\\p{L}\\p{N}_]+)");
  const std::string valid = text::ValidUTF8(input) ? std::string(input) : text::ToValidUTF8(input);
  std::set<std::string> out;
  // A view into valid that moves forward past each match, so valid has to outlive the loop.
  re2::StringPiece rest(valid);
  std::string token;
  while (RE2::FindAndConsume(&rest, kToken, &token)) out.insert(CaseFold(token));
  return out;
}

// The kind entry is written for any payload; the other fields depend on which type matches. A new
// payload type needs its own branch, or its dump holds the kind alone.
errors::Result<std::string> PayloadDumpText(const domain::MemoryPayload& payload) {
  std::map<std::string, std::string> fields;  // ordered by name, bytewise
  fields["kind"] = "MemoryKind." + platform::text::AsciiUpper(payload.Kind());
  if (const auto* w = payload.As<domain::WorkingMemoryPayload>()) {
    fields["key"] = w->key;
    fields["value"] = DZ_TRY(TextOrNone(w->value));
    fields["purpose"] = w->purpose.value_or("None");
    fields["expires_at"] = w->expires_at ? PythonDateTime(*w->expires_at) : "None";
  } else if (const auto* s = payload.As<domain::SemanticMemoryPayload>()) {
    fields["subject"] = s->subject;
    fields["predicate"] = s->predicate;
    fields["object"] = DZ_TRY(TextOrNone(s->object));
    // Goes through a float value, so a confidence of 1 reads "1.0", not "1".
    fields["confidence"] = DZ_TRY(PythonStr(canonical::Value(s->confidence)));
    fields["qualifiers"] = DZ_TRY(PythonText(canonical::Value(s->qualifiers)));
  } else if (const auto* e = payload.As<domain::EpisodicMemoryPayload>()) {
    fields["episode_id"] = e->episode_id;
    fields["summary"] = e->summary;
    fields["occurred_at"] = PythonDateTime(e->occurred_at);
    fields["participants"] = Join(e->participants, " ");
    fields["details"] = DZ_TRY(PythonText(canonical::Value(e->details)));
  } else if (const auto* p = payload.As<domain::ProceduralMemoryPayload>()) {
    fields["procedure"] = p->procedure;
    fields["applicability"] = p->applicability;
    std::vector<std::string> steps;
    for (const domain::ProcedureStep& step : p->steps) {
      // Step fields do not pass through the map, so their byte order (guard, instruction, ordinal)
      // is written out by hand.
      steps.push_back("guard " + step.guard.value_or("None") + " instruction " + step.instruction +
                      " ordinal " + std::to_string(step.ordinal));
    }
    fields["steps"] = Join(steps, " ");
  }
  std::vector<std::string> parts;
  for (const auto& [name, value] : fields) parts.push_back(name + " " + value);
  return Join(parts, " ");
}

}  // namespace darovidiz::retrieval
