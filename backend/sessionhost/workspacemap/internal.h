// What the map's database and capture share inside the folder.
#pragma once

#include "sessionhost/workspacemap/workspacemap.h"

namespace darovidiz::sessionhost::workspacemap {

Result<Value> DecodeSnapshot(std::string_view text);
Value ContentObject(const Value& root, const Value& fingerprint, const Value& facts);
Value RevisionHashObject(const Value& created_at, const Value& parent, const Value& sequence,
                         std::string_view content_hash);

}  // namespace darovidiz::sessionhost::workspacemap
