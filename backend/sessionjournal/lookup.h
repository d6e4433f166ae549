// Reading entries inside a journal transaction.
#pragma once

#include <string_view>

#include "platform/sql/sql.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionjournal::internal {

// The entry of the full identity: kErrTurnNotFound, kErrReceiptExpired or
// kErrIdempotencyConflict when there is none for it.
Result<Entry> GetEntry(platform::sql::Tx& tx, const Identity& identity);

// The answer for a turn key without an entry; an empty fingerprint matches any.
Error ExpiredIdentity(platform::sql::Tx& tx, const Scope& scope, std::string_view handle,
                      std::string_view key, std::string_view fingerprint);

}  // namespace darovidiz::sessionjournal::internal
