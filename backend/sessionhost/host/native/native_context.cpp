// The frozen context of a history continuation: made again from the stored snapshot for every
// turn, so every attempt of the first turn carries the same attachment and digest.
#include "acp/route/attachments.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/patterns.h"
#include "sessionhost/runtimestore/native_imports.h"

namespace darovidiz::sessionhost::host {

// Needs a request that FreezeNativeImportContext has filled; a missing context or a digest not in
// hex form is kErrConflict. Only the digest's form is tested here, while ValidLinkImportContext
// compares it with the text.
Result<std::vector<Attachment>> WithNativeImportContext(std::vector<Attachment> attachments,
                                                        const TurnRequest& request) {
  if (!request.import_context || !Matches(Patterns().hex_digest, request.import_context_digest))
    return errors::Fail(kErrConflict);
  Attachment context;
  context.type = "text";
  context.name = std::string(kNativeImportContextName);
  context.text = *request.import_context;
  attachments.push_back(std::move(context));
  // The check runs on the full list, with the context last, so the caller's attachments and the
  // context must be acceptable together.
  std::vector<acp::Attachment> list;
  for (const Attachment& a : attachments)
    list.push_back({a.type, a.name, a.mime_type.value_or(""), a.data, a.text});
  if (!acp::ValidateAttachments(list)) return errors::Fail(kErrInvalidRequest);
  return attachments;
}

Result<TurnRequest> NativeImports::FreezeNativeImportContext(const sync::Context& ctx,
                                                             std::string_view session_id,
                                                             std::string_view host_id,
                                                             TurnRequest request) {
  // Any context that came in with the request is dropped first, so the early returns below hand
  // back a request without one and only the stored snapshot can supply it.
  request.import_context.reset();
  request.import_context_digest.clear();
  auto* imports = dynamic_cast<NativeImportStore*>(host_.store_);
  if (imports == nullptr) return request;
  auto row = imports->ReadNativeImportSession(ctx, session_id);
  // A session with no import row is an ordinary one and passes through; any other store error
  // stops the turn.
  if (!row && errors::Is(row.error(), kErrNotFound)) return request;
  if (!row) return errors::Fail(row.error());
  const NativeImportHistory history = DZ_TRY(DecodeNativeImportHistory(row->snapshot_json));
  if (history.continuation_mode != kHistoryContinuation) return request;
  if (row->session_id != session_id || row->host_id != host_id) return errors::Fail(kErrConflict);
  NativeImportContext context = BuildNativeImportContext(history);
  // The hash must be taken before the next line moves the text away, or it would be the digest of
  // a moved-from string.
  request.import_context_digest = NativeImportTokenHash(context.attachment.text);
  request.import_context = std::move(context.attachment.text);
  return request;
}

// Answers false for every failure, store and decoding errors included, so the caller cannot tell a
// mismatch from a failed read.
bool NativeImports::ValidLinkImportContext(const sync::Context& ctx, std::string_view session_id,
                                           std::string_view host_id, const TurnRequest& request) {
  if (host_id != "opencode" || !request.import_context ||
      !Matches(Patterns().hex_digest, request.import_context_digest))
    return false;
  auto* imports = dynamic_cast<NativeImportStore*>(host_.store_);
  if (imports == nullptr) return false;
  auto row = imports->ReadNativeImportSession(ctx, session_id);
  if (!row || row->session_id != session_id || row->host_id != "opencode") return false;
  auto history = DecodeNativeImportHistory(row->snapshot_json);
  if (!history || history->continuation_mode != kHistoryContinuation) return false;
  // The context is rebuilt from the stored history and both text and digest are compared with it;
  // a digest that merely fits the request's own text would not show that the text came from the
  // snapshot. The last call, with no other attachments, confirms that the context passes
  // attachment validation by itself.
  const NativeImportContext rebuilt = BuildNativeImportContext(*history);
  // The request carries the attachment's text; its other members are the fixed ones.
  return rebuilt.attachment.text == *request.import_context &&
         NativeImportTokenHash(rebuilt.attachment.text) == request.import_context_digest &&
         WithNativeImportContext({}, request).has_value();
}

}  // namespace darovidiz::sessionhost::host
