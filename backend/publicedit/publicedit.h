// The public record of one file edit that an agent made during a prompt turn and that the
// daemon verified against the workspace, and the projection carrying all such receipts of a
// turn. Only receipts whose texts may be shown in public and whose digests match their texts
// are valid. Everything here is a pure function over plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/fields.h"

namespace darovidiz::publicedit {

inline constexpr size_t kMaxReceipts = 128;
inline constexpr size_t kMaxTextBytes = 65536;
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxProjectionBytes = 262144;
inline constexpr int64_t kMaxGeneration = 9007199254740991;  // 2^53 - 1
inline constexpr std::string_view kCoverage = "qualified_structured_edits_only";
inline constexpr std::string_view kVerification = "workspace_verified";
inline constexpr std::string_view kProvenance = "provider_reported_edit";
inline constexpr std::string_view kEvidenceComplete = "complete";

// One verified file edit.
struct Receipt {
  int64_t version = 1;
  std::string id;
  int64_t sequence = 0;  // position within the turn, 1 to 128
  std::string workspace_id;
  std::string session_id;
  std::string turn_id;
  std::string host_id;
  int64_t generation = 0;  // turn admission generation, 1 to 2^53 - 1
  std::string root_goal_id;
  std::string goal_id;
  std::string path;           // workspace-relative, after the edit
  std::string previous_path;  // before a rename; only on kind "rename"
  std::string kind;           // "add", "modify", "delete", "rename"
  bool old_exists = false;
  bool new_exists = false;
  std::string old_text;
  std::string new_text;
  std::string before_sha256;  // lower-case hex SHA-256 of old_text
  std::string after_sha256;   // lower-case hex SHA-256 of new_text
  std::string verification;
  std::string provenance;
  std::string evidence_state;

  static const domain::Fields<Receipt>& Table();
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// One file edit as the agent runtime reported it, before the daemon grades it against the
// workspace (verification "unverified" until then). Texts and digests are set only with
// evidence "complete".
struct StructuredEditReceipt {
  int64_t version = 0;
  std::string id;
  int64_t sequence = 0;
  std::string path;
  std::string previous_path;
  std::string kind;  // "add", "modify", "delete", "rename"
  bool old_exists = false;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::string before_sha256;
  std::string after_sha256;
  std::string evidence_state;
  std::string verification;
  std::string provenance;
  friend bool operator==(const StructuredEditReceipt&, const StructuredEditReceipt&) = default;
};

// The public edits of one turn, in the order they were first merged.
struct Projection {
  int64_t version = 1;
  std::string coverage = std::string(kCoverage);
  bool partial = false;  // some proven receipts were left out because the projection was full
  std::vector<Receipt> receipts;

  static const domain::Fields<Projection>& Table();
  friend bool operator==(const Projection&, const Projection&) = default;
};

// Whether text may be shown in public as it is: with its CR LF pairs read as LF, Sanitize with
// a limit of its length plus 32 leaves it unchanged.
bool SafeText(std::string_view text);

// Whether one receipt is complete, consistent and public.
bool ValidReceipt(const Receipt& receipt);

// Whether a whole projection may be stored: version, coverage, at most 128 valid receipts with
// pairwise different ids, and a compact JSON form of at most 262144 bytes.
bool Valid(const Projection& projection);
// The size of that compact JSON form when the projection is Valid; none otherwise.
std::optional<size_t> ValidSize(const Projection& projection);

// The held projection with the new one's receipts appended (receipts already held must repeat
// unchanged); receipts that no longer fit are left out and mark the result partial. A new
// projection that is absent or invalid, an invalid held one, or a held id repeated with another
// content gives the held projection and false.
std::pair<std::optional<Projection>, bool> Merge(const std::optional<Projection>& held,
                                                 const std::optional<Projection>& incoming);

// Merges one projection after another into a held one, as Merge does each time, without
// proving again what it already holds: the receipts it took, their ids and its size are kept. It
// starts from an empty projection with the given partial flag.
class Merger {
 public:
  explicit Merger(bool partial);
  // Merge(held, incoming) with held the merged projection so far: false (nothing changed) for
  // an absent or invalid incoming projection or a held id repeated with another content.
  bool Add(const std::optional<Projection>& incoming);
  // Add of a projection the caller has already found Valid (or that holds only receipts of one
  // it found Valid, under its version and coverage): the same answer without checking again.
  // valid_size, when given, is ValidSize of incoming itself.
  bool AddValidated(const Projection& incoming, std::optional<size_t> valid_size = std::nullopt);
  const Projection& projection() const { return out_; }
  // The compact JSON size of the merged projection.
  size_t size() const { return size_; }
  // Receipts taken since a mark are dropped again by Restore.
  struct Mark {
    size_t count = 0;
    bool partial = false;
    size_t size = 0;
  };
  Mark Marked() const { return {out_.receipts.size(), out_.partial, size_}; }
  void Restore(const Mark& mark);

 private:
  size_t HeaderSize() const;
  Projection out_;
  size_t size_ = 0;
  std::map<std::string, size_t, std::less<>> ids_;  // receipt id: its index
};

}  // namespace darovidiz::publicedit
