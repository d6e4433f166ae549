// Memory recall: the query over one root goal stream (Service::QueryMemories in
// memory_rank.cpp) and the ranking it ends with. The query reads the stream's memories as known
// at a knowledge time, keeps those of the asked statuses (active by default) that the actor may
// see and that are valid at a validity time, and leaves out the members of conflicts open at the
// knowledge time unless the statuses name "disputed", which then brings the disputed ones. The
// ranking scores each candidate with BM25 (k1 = 1.2, b = 0.75) against the query's terms over the
// string leaves of the candidate's payload, orders by score, then latest validity start, then
// memory id, and drops zero scores and near-duplicates when anything matched at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/memory.h"

namespace darovidiz::service {

// The ranking's tokens of text: the text lower-cased character by character (simple Unicode
// lower-case mapping, no folding or normalisation; an invalid byte reads as U+FFFD), then its
// MemoryTokens.
std::vector<std::string> MemoryRankTokens(std::string_view text);

// Appends the string leaves of value to out, each followed by one space: objects by key in
// ascending byte order, arrays in element order. Keys, numbers, booleans and null add nothing.
void CollectMemoryText(const canonical::Value& value, std::string& out);

// The tokens of the record's payload: its canonical object after request normalisation, encoded
// as canonical JSON and read back, with its string leaves tokenised. Empty when the record has
// no payload or the payload cannot be encoded or read back.
std::vector<std::string> MemoryPayloadTokens(const domain::MemoryRecord& record);

// The BM25 scores of the records against the query text, in record order. Every score is 0 when
// the query has no token or there are no records; N, the document frequencies and the average
// length are those of these records only.
struct MemoryScores {
  std::vector<double> scores;
  bool any_positive = false;
};
MemoryScores ScoreMemories(const std::vector<domain::MemoryRecord>& records,
                           std::string_view query);

// Whether two token lists, as sets, have a Jaccard similarity of at least 0.9.
bool NearDuplicateTokens(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The records ranked against the query text: higher score first, then the later validity start,
// then the smaller memory id (a stable sort). When some record scores above zero, records
// scoring zero are dropped, and so is each record whose payload kind equals that of a record
// already kept and whose tokens are near-duplicates of that record's. Otherwise every record is
// returned, latest validity start first.
std::vector<domain::MemoryRecord> RankMemories(std::vector<domain::MemoryRecord> records,
                                               std::string_view query);

}  // namespace darovidiz::service
