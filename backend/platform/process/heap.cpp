#include "platform/process/heap.h"

#include <malloc.h>

namespace darovidiz::platform::process {

void KeepFreedHeap() {
  // A fixed mapping threshold also stops glibc from raising it (and the trim threshold with it)
  // as large blocks come and go.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace darovidiz::platform::process
