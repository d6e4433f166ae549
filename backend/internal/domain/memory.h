// A whole memory: as a caller asks the Core to store it (MemoryWrite) and as the store keeps and
// returns it (MemoryRecord). Both carry a payload with its provenance and bitemporal window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/memory_payload.h"
#include "internal/domain/provenance.h"

namespace darovidiz::domain {

// A stored memory. An agent-private memory names its owner, a superseded one names its
// successor, and no memory supersedes itself.
struct MemoryRecord {
  std::string memory_id;
  std::string workspace_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> owner_agent_id;
  MemoryVisibility visibility;
  // Always present in a decoded record; a record built without one has no canonical form.
  std::optional<MemoryPayload> payload;
  Provenance provenance;
  BitemporalWindow temporal;
  MemoryStatus status = "active";
  int64_t revision = 1;
  std::optional<std::string> supersedes_memory_id;
  std::optional<std::string> superseded_by_memory_id;
  std::optional<std::string> claim_hash;

  static const Fields<MemoryRecord>& Table();
  static void Check(Reader& r, const MemoryRecord& m);
};

// A requested memory write. It has no workspace, status, successor or claim hash: the write
// operation sets them. Replacing an earlier memory names it together with the revision the
// caller expects it to have.
struct MemoryWrite {
  std::string memory_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> owner_agent_id;
  MemoryVisibility visibility;
  std::optional<MemoryPayload> payload;  // as in MemoryRecord
  Provenance provenance;
  BitemporalWindow temporal;
  int64_t revision = 1;
  std::optional<std::string> supersedes_memory_id;
  std::optional<int64_t> expected_prior_revision;

  static const Fields<MemoryWrite>& Table();
  static void Check(Reader& r, const MemoryWrite& w);
};

Result<MemoryRecord> DecodeMemoryRecord(std::string_view path, const canonical::Value& v);
Result<MemoryWrite> DecodeMemoryWrite(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
