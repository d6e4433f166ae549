// The process heap's settings.
#pragma once

namespace darovidiz::platform::process {

// Keeps freed heap memory for reuse rather than handing it back to the kernel after each large
// free: a call that builds and drops megabytes (a long stream's history, a resume bundle) would
// otherwise fault every page in again on the next call. The kept memory is bounded (64 MiB);
// single allocations of 32 MiB or more are still mapped and unmapped on their own. Call once,
// at start-up, before threads start.
void KeepFreedHeap();

}  // namespace darovidiz::platform::process
