// The cached resume bundle's reader on arbitrary bytes: it may refuse, never crash or hang.
// Seeds: fuzz/seeds/records
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "service/resume.h"

using namespace darovidiz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)service::DecodeResumeBundle(fuzz::AsText(data, size));
  return 0;
}
