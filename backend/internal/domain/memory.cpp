#include "internal/domain/memory.h"

namespace darovidiz::domain {

namespace {

// Required and not null, decoded by DecodeMemoryPayload at the key's path.
void ReadPayload(Reader& r, std::string_view key, std::optional<MemoryPayload>& payload) {
  payload.reset();
  const canonical::Value* v = r.Required(key);
  if (v == nullptr) return;
  Result<MemoryPayload> decoded = DecodeMemoryPayload(r.Child(key), *v);
  if (!decoded) {
    r.Add(key, std::move(decoded).error());
    return;
  }
  payload = std::move(*decoded);
}

Status WritePayload(canonical::Object& out, std::string_view key,
                    const std::optional<MemoryPayload>& payload) {
  if (!payload) return errors::Fail(Invalid(std::string(key), "field is required"));
  canonical::Value v = DZ_TRY(Canonical(*payload));
  out.Set(std::string(key), std::move(v));
  return {};
}

template <class M>
void CheckOwner(Reader& r, const M& m) {
  if (domain::IsAgentPrivate(m.visibility) && !m.owner_agent_id) {
    r.Fail("owner_agent_id", "agent-private memory requires owner_agent_id");
  }
}

bool Names(const std::optional<std::string>& link, const std::string& id) {
  return link && *link == id;
}

}  // namespace

const Fields<MemoryRecord>& MemoryRecord::Table() {
  static const Fields<MemoryRecord> table{
      EntityID<&MemoryRecord::memory_id>("memory_id"),
      EntityID<&MemoryRecord::workspace_id>("workspace_id"),
      OptionalEntityID<&MemoryRecord::goal_id>("goal_id"),
      OptionalEntityID<&MemoryRecord::owner_agent_id>("owner_agent_id"),
      Enum<&MemoryRecord::visibility>("visibility", "MemoryVisibility"),
      Custom<&MemoryRecord::payload>("payload", &ReadPayload, &WritePayload),
      Model<&MemoryRecord::provenance>("provenance"),
      Model<&MemoryRecord::temporal>("temporal"),
      Enum<&MemoryRecord::status>("status", "MemoryStatus", "active", /*optional=*/true),
      IntegerDefault<&MemoryRecord::revision>("revision", 1, 1),
      OptionalEntityID<&MemoryRecord::supersedes_memory_id>("supersedes_memory_id"),
      OptionalEntityID<&MemoryRecord::superseded_by_memory_id>("superseded_by_memory_id"),
      OptionalSHA256<&MemoryRecord::claim_hash>("claim_hash"),
  };
  return table;
}

void MemoryRecord::Check(Reader& r, const MemoryRecord& m) {
  CheckOwner(r, m);
  if (m.status == "superseded" && !m.superseded_by_memory_id) {
    r.Fail("superseded_by_memory_id", "superseded memory requires superseded_by_memory_id");
  }
  if (Names(m.supersedes_memory_id, m.memory_id) || Names(m.superseded_by_memory_id, m.memory_id)) {
    r.Fail("memory_id", "memory cannot supersede itself");
  }
}

const Fields<MemoryWrite>& MemoryWrite::Table() {
  static const Fields<MemoryWrite> table{
      EntityID<&MemoryWrite::memory_id>("memory_id"),
      OptionalEntityID<&MemoryWrite::goal_id>("goal_id"),
      OptionalEntityID<&MemoryWrite::owner_agent_id>("owner_agent_id"),
      Enum<&MemoryWrite::visibility>("visibility", "MemoryVisibility"),
      Custom<&MemoryWrite::payload>("payload", &ReadPayload, &WritePayload),
      Model<&MemoryWrite::provenance>("provenance"),
      Model<&MemoryWrite::temporal>("temporal"),
      IntegerDefault<&MemoryWrite::revision>("revision", 1, 1),
      OptionalEntityID<&MemoryWrite::supersedes_memory_id>("supersedes_memory_id"),
      OptionalInteger<&MemoryWrite::expected_prior_revision>("expected_prior_revision", 1),
  };
  return table;
}

void MemoryWrite::Check(Reader& r, const MemoryWrite& w) {
  CheckOwner(r, w);
  if (w.supersedes_memory_id.has_value() != w.expected_prior_revision.has_value()) {
    r.Fail("supersedes_memory_id",
           "supersedes_memory_id and expected_prior_revision must be supplied together");
  }
  if (Names(w.supersedes_memory_id, w.memory_id)) {
    r.Fail("supersedes_memory_id", "memory cannot supersede itself");
  }
}

Result<MemoryRecord> DecodeMemoryRecord(std::string_view path, const canonical::Value& v) {
  return Decode<MemoryRecord>(path, v);
}

Result<MemoryWrite> DecodeMemoryWrite(std::string_view path, const canonical::Value& v) {
  return Decode<MemoryWrite>(path, v);
}

}  // namespace darovidiz::domain
