/*
 * Works out where one workspace's state lives and creates nothing on disk. The root, the id and
 * the state home are settled in that order, so with several bad inputs the first of them decides
 * the error. The root is cleaned as text and then taken through its links, and the result gives
 * both halves of the workspace key: its last name becomes the readable slug and its hash tells
 * equal names apart. The id is checked on each call but enters the key only when the root has no
 * last name.
 */
#include "statepaths/paths.h"

#include <cstdlib>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"
#include "statepaths/internal.h"

namespace darovidiz::statepaths {

namespace fs = platform::fs;
namespace text = platform::text;

Result<Paths> Resolve(std::string_view workspace_root, std::string_view workspace_id,
                      const LookupEnv& lookup) {
  LookupEnv env = lookup;
  if (!env) {
    env = [](std::string_view name) -> std::optional<std::string> {
      // getenv needs a terminated string, which a string_view does not promise, hence the
      // temporary.
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      // Copied at once, since a later change to the environment may overwrite what getenv
      // returned.
      return std::string(value);
    };
  }
  return ResolveWithHome(workspace_root, workspace_id, env, [] { return fs::UserHomeDir(); });
}

Result<Paths> ResolveWithHome(std::string_view workspace_root, std::string_view workspace_id,
                              const LookupEnv& env, const HomeDirFunc& home_dir) {
  const std::string root = DZ_TRY(CanonicalWorkspaceRoot(workspace_root));
  const std::string id = DZ_TRY(NormalizedWorkspaceID(workspace_id));
  const std::string home = DZ_TRY(VantorelHome(env, home_dir));
  std::string source = WorkspaceName(root);
  if (source.empty()) source = id;
  // The hash covers the whole canonical path: /a/app and /b/app share the slug "app" but get
  // different keys. The first 8 digest bytes give the 16 hex digits.
  const auto digest = platform::crypto::SHA256(RootIdentity(root));
  const std::string key = WorkspaceSlug(source) + "-" +
                          platform::crypto::HexEncode(
                              std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  Paths p;
  p.home = home;
  p.workspace_key = key;
  p.workspace_dir = fs::Join(home, kWorkspacesDirName, key);
  p.core_database = fs::Join(p.workspace_dir, kCoreDatabaseName);
  p.runtime_dir = fs::Join(p.workspace_dir, kRuntimeDirName);
  p.workspace_root = root;
  return p;
}

Result<std::string> CanonicalWorkspaceRoot(std::string_view root) {
  if (!fs::IsAbs(root)) {
    return errors::Fail(NewPathError("workspace_root must be an absolute host path"));
  }
  // Cleaning comes before any link is read, so ".." removes the name written before it, even where
  // that name is a link.
  return ResolveExistingPrefix(fs::Clean(root));
}

// Climbs to the deepest entry that exists, resolves that one, then puts the missing names back.
// For /link/new/Sub with only /link present and pointing to /real, missing is {"Sub", "new"} and
// the result is /real/new/Sub.
Result<std::string> ResolveExistingPrefix(const std::string& cleaned) {
  std::vector<std::string> missing;  // from the deepest element up
  std::string path = cleaned;
  while (true) {
    // Lstat reports a link itself, so a dangling link ends the climb as an existing entry and then
    // fails in RealPath instead of passing for a missing name.
    auto info = fs::Lstat(path);
    if (info) break;
    if (!fs::IsNotExist(info.error())) {
      return errors::Fail(errors::Wrap(info.error(), "canonicalize workspace root"));
    }
    missing.push_back(fs::Base(path));
    std::string parent = fs::Dir(path);
    // The top of the tree is its own parent; without this check the loop would not end when even
    // that is missing.
    if (parent == path) return errors::Fail("canonicalize workspace root: volume is unavailable");
    path = std::move(parent);
  }
  auto resolved = fs::RealPath(path);
  if (!resolved) return errors::Fail(errors::Wrap(resolved.error(), "canonicalize workspace root"));
  std::string out = std::move(*resolved);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    out += '/';
    out += *it;
  }
  // When the climb ended at "/", the first append gives a double slash, which cleaning folds.
  return fs::Clean(out);
}

Result<std::string> NormalizedWorkspaceID(std::string_view id) {
  // Invalid UTF-8 cannot be normalised; its bytes stand for U+FFFD, which the slug drops.
  auto nfc = text::NFC(text::ToValidUTF8(id));
  if (!nfc) return errors::Fail(nfc.error());
  const std::string_view trimmed = text::TrimSpace(*nfc);
  // The length 3 is spelled out because the literal starts with a NUL; measured as a C string it
  // would be empty and match nothing.
  if (trimmed.empty() ||
      trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return errors::Fail(NewPathError("workspace_id must be a non-empty single-line identifier"));
  }
  return std::string(trimmed);
}

std::optional<std::string> EnvironmentValue(const LookupEnv& env, std::string_view name) {
  // Calling an empty std::function throws, so no lookup counts as a variable that is not set.
  if (!env) return std::nullopt;
  return env(name);
}

Result<std::string> VantorelHome(const LookupEnv& env, const HomeDirFunc& home_dir) {
  if (auto value = EnvironmentValue(env, kHomeEnvironmentVariable)) {
    const std::string_view trimmed = text::TrimSpace(*value);
    // A blank value falls through to the user's home, while a relative one is refused.
    if (!trimmed.empty()) {
      if (!fs::IsAbs(trimmed)) {
        return errors::Fail(NewPathError("VANTOREL_HOME must be an absolute path"));
      }
      return fs::Clean(trimmed);
    }
  }
  auto home = home_dir ? home_dir() : fs::UserHomeDir();
  if (!home) return errors::Fail(errors::Wrap(home.error(), "resolve user home"));
  if (!fs::IsAbs(*home)) {
    return errors::Fail(NewPathError("the user profile path must be absolute"));
  }
  return fs::Join(*home, kDefaultHomeName);
}

std::string WorkspaceName(std::string_view canonical_root) {
  std::string name = fs::Base(canonical_root);
  // Empty tells the caller to take the slug from the id.
  if (name == "/" || name == ".") return "";
  return name;
}

// The exact bytes that are hashed. Any change here gives existing workspaces new keys, and so new,
// empty state directories.
std::string RootIdentity(std::string_view canonical_root) { return std::string(canonical_root); }

std::string WorkspaceSlug(std::string_view source) {
  // NFKD turns compatibility forms and accented letters into ASCII where it can; every byte of
  // what is left beyond ASCII belongs to a dropped character.
  const std::string s = text::NFKD(text::ToValidUTF8(source)).value_or(std::string());
  std::string slug;
  // Set by a separator and paid out as one dash before the next kept character, so "a--b..c"
  // becomes "a-b-c" and leading or trailing separators leave nothing.
  bool pending = false;
  for (unsigned char c : s) {
    // Skipped without setting pending: a dropped character joins its neighbours, as in "Straße" to
    // "strae".
    if (c >= 0x80) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !slug.empty()) slug.push_back('-');
      slug.push_back(static_cast<char>(c));
      pending = false;
    } else {
      pending = true;
    }
  }
  // The loop never writes a dash at either end; a cut may leave one at the end, which stays.
  if (slug.size() > kMaxSlugBytes) slug.resize(kMaxSlugBytes);
  if (slug.empty()) return "workspace";
  return slug;
}

}  // namespace darovidiz::statepaths
