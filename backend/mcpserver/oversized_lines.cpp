#include "mcpserver/oversized_lines.h"

#include "internal/canonical/canonical.h"
#include "mcpserver/protocol.h"

namespace darovidiz::mcpserver {

void OversizedLines::EndLine() {
  if (length_ > kMaxLineBytes && !found_.empty()) {
    // Only an id a client can have sent: a number or a string.
    auto v = Generic(found_);
    if (v && (v->IsString() || v->IsInt() || v->IsFloat() || v->IsNumberText()))
      ids_.push_back(found_);
  }
  length_ = 0;
  depth_ = 0;
  in_string_ = escape_ = expect_key_ = in_key_ = key_done_ = capturing_ = false;
  key_.clear();
  id_.clear();
  found_.clear();
}

}  // namespace darovidiz::mcpserver
