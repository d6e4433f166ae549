// The module-tree digest, one SHA-256 over a whole directory tree (paths, contents, sizes and
// links), and the Qwen bundle proved against its reviewed digests before every use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/adapters.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// One line per file ("path NUL sha256 NUL size LF") and per link to a file inside the tree
// ("path NUL link NUL target LF"), sorted bytewise, concatenated and hashed. Directories add
// nothing. A link that leaves the tree or points at anything but a regular file fails with "acp:
// module tree contains a link"; a device, pipe or socket with "acp: module tree contains a
// non-regular file".
errors::Result<std::string> ModuleTreeDigest(const std::string& root);

// A regular file of the tree whose own SHA-256 a caller wants from the same walk.
struct TreeFileDigest {
  std::string_view rel;  // relative to the root, "a/b"
  std::string* sha256;   // set to the file's digest; left empty when no regular file is there
};
// The same digest; each named file met as a regular file on the way has its digest put in its
// slot, so the caller reads it only once.
errors::Result<std::string> ModuleTreeDigest(const std::string& root,
                                             std::span<const TreeFileDigest> files);

// What Verify's refusals reach, beside their own texts: the bundle on disk is not the reviewed
// one (an archive, tree or launch component digest differs), or it is missing or incomplete.
inline const errors::Error kErrQwenBundleChanged =
    errors::Error("acp: Qwen bundle differs from reviewed release");
inline const errors::Error kErrQwenBundleUnavailable =
    errors::Error("acp: Qwen bundle is unavailable");

struct QwenBundle {
  std::string root;     // the extracted bundle: node/node.exe, lib/cli-entry.js, its modules
  std::string archive;  // the release archive it came from
  std::string archive_sha256, tree_sha256, node_sha256, entry_sha256;

  // Every digest again, from the files on disk.
  errors::Status Verify() const;
  // Verify, then the Node adapter of the bundle's launch components (NewQwenBundleAdapter)
  // running in working_dir with the allowed part of env.
  errors::Result<std::shared_ptr<const PinnedAdapter>> VerifiedAdapter(
      std::string_view working_dir, const std::vector<std::string>& env) const;
  std::string Node() const;
  std::string Entry() const;
};

class TreeWatch;

// The bundle's proof kept between uses while nothing it read may have changed. Before a proof
// reads the disk, a change notice is armed over everything it reads: each directory of the tree
// and each entry in it (as the walk meets them, never through a link), the path to the root and
// to the archive, and the mount table. A later Verify answers from the kept proof only while that
// notice has seen nothing at all; any event, a queue overflow, a notice that cannot be armed or a
// tree it cannot follow proves the tree from the disk again, and that answer replaces the kept
// one. A failed proof is never kept. One value holds one bundle's digests: a proof is never kept
// beyond it. Thread-safe.
class KeptBundleProof {
 public:
  explicit KeptBundleProof(QwenBundle bundle);
  ~KeptBundleProof();
  KeptBundleProof(const KeptBundleProof&) = delete;
  KeptBundleProof& operator=(const KeptBundleProof&) = delete;

  const QwenBundle& Bundle() const { return bundle_; }
  // QwenBundle::Verify, or the kept answer of the last one while nothing changed since.
  errors::Status Verify();
  // Verify, then the Node adapter of the bundle's launch components.
  errors::Result<std::shared_ptr<const PinnedAdapter>> VerifiedAdapter(
      std::string_view working_dir, const std::vector<std::string>& env);

  // How many proofs read the disk.
  uint64_t ProofsForTesting() const;
  // Whether a notice is armed over the kept proof.
  bool KeptForTesting() const;
  // Every later notice fails to arm (as when the system's watches run out).
  void RefuseWatchesForTesting(bool refuse);

 private:
  const QwenBundle bundle_;
  mutable std::mutex mu_;
  std::unique_ptr<TreeWatch> kept_;  // armed before the kept proof read the tree
  uint64_t proofs_ = 0;
  bool refuse_watches_ = false;
};

}  // namespace darovidiz::acp
