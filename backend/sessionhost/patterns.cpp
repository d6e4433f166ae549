/*
 * Builds the pattern set once, under the thread-safe initialisation of a function-local static,
 * and hands out that one object.
 */
#include "sessionhost/patterns.h"

#include <cstdlib>

namespace darovidiz::sessionhost {

const HostPatterns& Patterns() {
  static const HostPatterns* patterns = [] {
    // Never deleted, so code that runs during static destruction can still use the patterns.
    auto* p = new HostPatterns();
    for (const RE2* re :
         {&p->identifier, &p->host_id, &p->idempotency_key, &p->reason_code, &p->count_name,
          &p->provider_handle, &p->hex_digest, &p->model_id, &p->skill_name, &p->native_session_id,
          &p->child_task_id, &p->windows_drive_path, &p->absolute_path, &p->no_memory_writes,
          &p->secret_file}) {
      if (!re->ok()) std::abort();  // a constant of the program
    }
    return p;
  }();
  return *patterns;
}

}  // namespace darovidiz::sessionhost
