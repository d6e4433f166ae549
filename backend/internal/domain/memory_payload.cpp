#include "internal/domain/memory_payload.h"

#include <fmt/format.h>

namespace darovidiz::domain {

namespace {

constexpr std::string_view kKindKey = "kind";

template <class P>
Result<MemoryPayload> DecodeKind(std::string_view path, const canonical::Value& v) {
  P p = DZ_TRY(Decode<P>(path, v));
  return MemoryPayload{std::move(p)};
}

// The payload kinds by the text of their "kind" key.
struct PayloadKind {
  std::string_view kind;
  Result<MemoryPayload> (*decode)(std::string_view path, const canonical::Value& v);
};

constexpr PayloadKind kPayloadKinds[] = {
    {WorkingMemoryPayload::kKind, &DecodeKind<WorkingMemoryPayload>},
    {EpisodicMemoryPayload::kKind, &DecodeKind<EpisodicMemoryPayload>},
    {SemanticMemoryPayload::kKind, &DecodeKind<SemanticMemoryPayload>},
    {ProceduralMemoryPayload::kKind, &DecodeKind<ProceduralMemoryPayload>},
};

template <class P>
Result<canonical::Object> IdentityOf(const P& p) {
  canonical::Value whole = DZ_TRY(Canonical(p));
  const canonical::ObjectView fields = whole.AsObject();
  canonical::Object identity;
  identity.Set(std::string(kKindKey), canonical::Value(P::kKind));
  for (std::string_view key : P::kIdentityKeys) {
    if (const canonical::Value* value = fields.Find(key)) identity.Set(std::string(key), *value);
  }
  return identity;
}

}  // namespace

const Fields<WorkingMemoryPayload>& WorkingMemoryPayload::Table() {
  static const Fields<WorkingMemoryPayload> table{
      Tag<WorkingMemoryPayload>(kKindKey, "MemoryKind", kKind),
      Text<&WorkingMemoryPayload::key>("key", 1, 300),
      RequiredAnyValue<&WorkingMemoryPayload::value>("value"),
      OptionalText<&WorkingMemoryPayload::purpose>("purpose"),
      OptionalTimestamp<&WorkingMemoryPayload::expires_at>("expires_at"),
  };
  return table;
}

const Fields<EpisodicMemoryPayload>& EpisodicMemoryPayload::Table() {
  static const Fields<EpisodicMemoryPayload> table{
      Tag<EpisodicMemoryPayload>(kKindKey, "MemoryKind", kKind),
      EntityID<&EpisodicMemoryPayload::episode_id>("episode_id"),
      Text<&EpisodicMemoryPayload::summary>("summary", 1, 10000),
      Timestamp<&EpisodicMemoryPayload::occurred_at>("occurred_at"),
      StringList<&EpisodicMemoryPayload::participants>("participants", 1, 160, kMaxListItems),
      JSONObject<&EpisodicMemoryPayload::details>("details"),
  };
  return table;
}

const Fields<SemanticMemoryPayload>& SemanticMemoryPayload::Table() {
  static const Fields<SemanticMemoryPayload> table{
      Tag<SemanticMemoryPayload>(kKindKey, "MemoryKind", kKind),
      Text<&SemanticMemoryPayload::subject>("subject", 1, 1000),
      Text<&SemanticMemoryPayload::predicate>("predicate", 1, 300),
      RequiredAnyValue<&SemanticMemoryPayload::object>("object"),
      UnitFloat<&SemanticMemoryPayload::confidence>("confidence", /*optional=*/true, 1.0),
      JSONObject<&SemanticMemoryPayload::qualifiers>("qualifiers"),
  };
  return table;
}

const Fields<ProcedureStep>& ProcedureStep::Table() {
  static const Fields<ProcedureStep> table{
      Integer<&ProcedureStep::ordinal>("ordinal", 1),
      Text<&ProcedureStep::instruction>("instruction", 1, 5000),
      OptionalText<&ProcedureStep::guard>("guard"),
  };
  return table;
}

const Fields<ProceduralMemoryPayload>& ProceduralMemoryPayload::Table() {
  static const Fields<ProceduralMemoryPayload> table{
      Tag<ProceduralMemoryPayload>(kKindKey, "MemoryKind", kKind),
      Text<&ProceduralMemoryPayload::procedure>("procedure", 1, 300),
      Text<&ProceduralMemoryPayload::applicability>("applicability", 1, 2000),
      List<&ProceduralMemoryPayload::steps>("steps", 1, nullptr, kMaxListItems),
  };
  return table;
}

// Only the steps that decoded are walked; a refused step is already reported at its own path.
void ProceduralMemoryPayload::Check(Reader& r, const ProceduralMemoryPayload& p) {
  for (size_t i = 0; i < p.steps.size(); ++i) {
    if (p.steps[i].ordinal != static_cast<int64_t>(i) + 1) {
      r.Fail("steps", "procedure step ordinals must be contiguous from 1");
      return;
    }
  }
}

MemoryKind MemoryPayload::Kind() const {
  return std::visit([](const auto& p) { return p.Kind(); }, value);
}

Result<canonical::Object> MemoryPayload::Identity() const {
  return std::visit([](const auto& p) { return IdentityOf(p); }, value);
}

Result<canonical::Value> MemoryPayload::ToCanonical(const MemoryPayload& p) {
  return std::visit([](const auto& payload) { return Canonical(payload); }, p.value);
}

Result<MemoryPayload> DecodeMemoryPayload(std::string_view path, const canonical::Value& v) {
  if (Result<Reader> opened = Reader::Open(path, v); !opened) {
    return std::unexpected(std::move(opened).error());
  }
  const std::string kind_path = Child(path, kKindKey);
  const canonical::Value* kind = v.AsObject().Find(kKindKey);
  if (kind == nullptr) return std::unexpected(Invalid(kind_path, "field is required"));
  if (!kind->IsString()) {
    return std::unexpected(Invalid(
        kind_path, fmt::format("expected a string, got {}", canonical::KindName(kind->kind()))));
  }
  for (const PayloadKind& k : kPayloadKinds) {
    if (k.kind == kind->AsString()) return k.decode(path, v);
  }
  return std::unexpected(Invalid(kind_path, fmt::format("{} is not a member of MemoryKind ({})",
                                                        errors::Quote(kind->AsString()),
                                                        errors::List(EnumValues("MemoryKind")))));
}

Result<ProcedureStep> DecodeProcedureStep(std::string_view path, const canonical::Value& v) {
  return Decode<ProcedureStep>(path, v);
}

}  // namespace darovidiz::domain
