// The continuity API's request decoders on arbitrary request bodies, read as the API reads
// them: each may refuse, none may crash or hang.
// Seeds: fuzz/seeds/requests fuzz/seeds/records
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "httpapi/decode.h"

using namespace darovidiz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = canonical::Decode(fuzz::AsText(data, size));
  if (!v || !v->IsObject()) return 0;
  const canonical::ObjectView body = v->AsObject();
  (void)httpapi::DecodeCreateGoal(body);
  (void)httpapi::DecodeUpdateGoal(body, "goal-1");
  (void)httpapi::DecodeTransition(body, "goal-1");
  (void)httpapi::DecodeMemoryWriteBody(body);
  (void)httpapi::DecodeResume(body);
  (void)httpapi::DecodeConflict(body, "conflict-1");
  (void)httpapi::DecodeDrift(body);
  (void)httpapi::DecodeResolveDrift(body, "drift-1");
  (void)httpapi::DecodeCheckpoint(body, "goal-1");
  (void)httpapi::DecodeMemoryQuery(body);
  (void)httpapi::DecodeSubgoal("subgoal", *v);
  return 0;
}
