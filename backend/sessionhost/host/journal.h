// The host's interface to the turn journal, and its adapter over the session journal: journal
// errors become the host's sentinels (kept joined with the journal's own error) or the fault
// "turn_receipt_expired".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionhost::host {

class Journal {
 public:
  virtual ~Journal() = default;
  virtual platform::errors::Result<sessionjournal::Progress> Progress(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      int64_t cursor) = 0;
  virtual platform::errors::Status MarkAmbiguous(const platform::sync::Context& ctx,
                                                 const sessionjournal::Identity& identity,
                                                 std::string_view reason) = 0;
};

// The journal error as the host reports it.
platform::errors::Error TranslateJournalError(const platform::errors::Error& err);

class JournalAdapter final : public Journal {
 public:
  explicit JournalAdapter(sessionjournal::Journal* journal) : journal_(journal) {}
  platform::errors::Result<sessionjournal::Progress> Progress(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      int64_t cursor) override;
  platform::errors::Status MarkAmbiguous(const platform::sync::Context& ctx,
                                         const sessionjournal::Identity& identity,
                                         std::string_view reason) override;

 private:
  sessionjournal::Journal* journal_;
};

}  // namespace darovidiz::sessionhost::host
