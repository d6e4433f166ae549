// The claim a memory makes, in one of its four kinds: a working value kept at hand, an episode
// that happened, a semantic fact, or a procedure. The set of kinds is closed; every payload object
// names its kind under the key "kind", and DecodeMemoryPayload dispatches on it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// A keyed value that an agent keeps at hand.
struct WorkingMemoryPayload {
  static constexpr std::string_view kKind = "working";
  // The fields that name the claim, besides the kind.
  static constexpr std::array<std::string_view, 1> kIdentityKeys = {"key"};

  std::string key;
  canonical::Value value;  // any value, null included; absent is written as null
  std::optional<std::string> purpose;
  std::optional<Instant> expires_at;

  MemoryKind Kind() const { return MemoryKind(kKind); }
  static const Fields<WorkingMemoryPayload>& Table();
};

// Something that happened.
struct EpisodicMemoryPayload {
  static constexpr std::string_view kKind = "episodic";
  static constexpr std::array<std::string_view, 1> kIdentityKeys = {"episode_id"};

  std::string episode_id;
  std::string summary;
  Instant occurred_at;
  std::vector<std::string> participants;
  canonical::Object details;

  MemoryKind Kind() const { return MemoryKind(kKind); }
  static const Fields<EpisodicMemoryPayload>& Table();
};

// A fact as subject, predicate and object, held with a confidence from 0 to 1.
struct SemanticMemoryPayload {
  static constexpr std::string_view kKind = "semantic";
  static constexpr std::array<std::string_view, 3> kIdentityKeys = {"subject", "predicate",
                                                                    "qualifiers"};

  std::string subject;
  std::string predicate;
  canonical::Value object;  // any value, null included; absent is written as null
  double confidence = 1.0;
  canonical::Object qualifiers;

  MemoryKind Kind() const { return MemoryKind(kKind); }
  static const Fields<SemanticMemoryPayload>& Table();
};

// One step of a procedure; the steps of a procedure are numbered 1, 2, 3, ... in order.
struct ProcedureStep {
  int64_t ordinal = 0;
  std::string instruction;
  std::optional<std::string> guard;

  static const Fields<ProcedureStep>& Table();
  friend bool operator==(const ProcedureStep&, const ProcedureStep&) = default;
};

// How to do something.
struct ProceduralMemoryPayload {
  static constexpr std::string_view kKind = "procedural";
  static constexpr std::array<std::string_view, 2> kIdentityKeys = {"procedure", "applicability"};

  std::string procedure;
  std::string applicability;
  std::vector<ProcedureStep> steps;

  MemoryKind Kind() const { return MemoryKind(kKind); }
  static const Fields<ProceduralMemoryPayload>& Table();
  static void Check(Reader& r, const ProceduralMemoryPayload& p);
};

// A payload of any kind.
struct MemoryPayload {
  std::variant<WorkingMemoryPayload, EpisodicMemoryPayload, SemanticMemoryPayload,
               ProceduralMemoryPayload>
      value;

  // "working", "episodic", "semantic" or "procedural".
  MemoryKind Kind() const;
  // The claim identity object: "kind" and the fields that name the claim, valued as in the
  // canonical object (working: key; episodic: episode_id; semantic: subject, predicate and
  // qualifiers; procedural: procedure and applicability).
  Result<canonical::Object> Identity() const;
  // The canonical object of the payload held.
  static Result<canonical::Value> ToCanonical(const MemoryPayload& p);

  // The payload as kind T, or nullptr when it is of another kind.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&value);
  }
};

// Dispatches on the "kind" key before anything else is read: a missing kind, a kind that is not
// a string, or a text that names no kind is the single error at path.kind; otherwise the whole
// object is decoded, at path, by the decoder of that kind.
Result<MemoryPayload> DecodeMemoryPayload(std::string_view path, const canonical::Value& v);
Result<ProcedureStep> DecodeProcedureStep(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
