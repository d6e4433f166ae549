/*
 * Sets up frame readers and writers for the connection with ACP's own errors and size bound.
 * Readers also get a hook, RelaxedMembers, that inspects a decoded frame and names the values to
 * be held to looser bounds; readers and writers share the same FrameErrors.
 */
#include "acp/connection/framing.h"

namespace darovidiz::acp {
namespace {

// Takes null and non-objects and returns null for them, so lookups can be nested without a test at
// each step.
const canonical::Value* Member(const canonical::Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return nullptr;
  return v->AsObject().Find(key);
}

bool IsString(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

// params.update.rawInput and rawOutput of a tool-call session update notification.
std::vector<const canonical::Value*> RelaxedMembers(const canonical::Value& top) {
  if (!top.IsObject()) return {};
  // Any id, even a null one, makes the frame something other than a notification, and then nothing
  // is relaxed.
  if (!IsString(Member(&top, "jsonrpc"), "2.0") ||
      !IsString(Member(&top, "method"), "session/update") || Member(&top, "id") != nullptr) {
    return {};
  }
  const canonical::Value* update = Member(Member(&top, "params"), "update");
  const canonical::Value* kind = Member(update, "sessionUpdate");
  if (!IsString(kind, "tool_call") && !IsString(kind, "tool_call_update")) return {};
  // The pointers lead into top and are valid only as long as it is.
  std::vector<const canonical::Value*> out;
  for (std::string_view key : {"rawInput", "rawOutput"}) {
    if (const canonical::Value* v = Member(update, key)) out.push_back(v);
  }
  return out;
}

}  // namespace

jsonrpc::FrameErrors FrameErrors() {
  jsonrpc::FrameErrors e;
  e.bounds = kErrFrameBounds;
  e.non_protocol = kErrNonProtocol;
  e.prefix = "acp";
  return e;
}

jsonrpc::ReaderOptions ReaderOptions(int64_t max_bytes) {
  jsonrpc::ReaderOptions o;
  o.bounds.max_bytes = max_bytes;
  o.errors = FrameErrors();
  o.relax = RelaxedMembers;
  return o;
}

errors::Result<std::unique_ptr<jsonrpc::FrameReader>> NewFrameReader(jsonrpc::ReadFn source,
                                                                     int64_t max_bytes) {
  return jsonrpc::FrameReader::New(std::move(source), ReaderOptions(max_bytes));
}

std::unique_ptr<jsonrpc::FrameWriter> NewFrameWriter(jsonrpc::WriteFn sink, int64_t max_bytes) {
  return std::make_unique<jsonrpc::FrameWriter>(std::move(sink), max_bytes, FrameErrors());
}

}  // namespace darovidiz::acp
