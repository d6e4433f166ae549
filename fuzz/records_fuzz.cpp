// The strict record reader over every stored record type and every receipt: a document is
// decoded as each of them; none may crash, and each record that decodes writes a canonical
// form that decodes again to the same form.
// Seeds: fuzz/seeds/records
#include <cstddef>
#include <cstdint>

#include "core/receipts.h"
#include "core/session.h"
#include "fuzz_support.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/conflict.h"
#include "internal/domain/context.h"
#include "internal/domain/drift.h"
#include "internal/domain/event.h"
#include "internal/domain/goal.h"
#include "internal/domain/manifest.h"
#include "internal/domain/memory.h"

using namespace darovidiz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = canonical::Decode(fuzz::AsText(data, size));
  if (!v) return 0;
  fuzz::CheckRecord<domain::Goal>("goal", *v);
  fuzz::CheckRecord<domain::MemoryRecord>("memory", *v);
  fuzz::CheckRecord<domain::MemoryWrite>("memory_write", *v);
  fuzz::CheckRecord<domain::Checkpoint>("checkpoint", *v);
  fuzz::CheckRecord<domain::Conflict>("conflict", *v);
  fuzz::CheckRecord<domain::DriftEvent>("drift", *v);
  fuzz::CheckRecord<domain::ActionIntent>("intent", *v);
  fuzz::CheckRecord<domain::EventRecord>("event", *v);
  fuzz::CheckRecord<domain::ResumeManifest>("manifest", *v);
  fuzz::CheckRecord<domain::Provenance>("provenance", *v);
  fuzz::CheckRecord<core::MemoryBatch>("memory_batch", *v);
  fuzz::CheckRecord<core::CheckpointReceipt>("checkpoint_receipt", *v);
  fuzz::CheckRecord<core::DriftCheckReceipt>("drift_check_receipt", *v);
  fuzz::CheckRecord<core::DriftResolutionReceipt>("drift_resolution_receipt", *v);
  fuzz::CheckRecord<core::ResumeBundle>("resume_bundle", *v);
  fuzz::CheckRecord<core::SessionReceipt>("session_receipt", *v);
  return 0;
}
