/*
 * Decides which computer-use routes a harness gets, by filtering the catalog's servers through a
 * preference file that lies in the same directory. Reading that file goes from a path check to an
 * open descriptor, two full reads and a second identity check, and the bytes are decoded after all
 * of these agree. Grant joins the decoded preferences with the catalog snapshot and hashes what
 * the decision rests on into a digest. The two grant resolvers differ in whether the preferences
 * apply, while the preference snapshot reports the Codex choice alone. No state is kept between
 * calls, so the files are read afresh.
 */
#include "mcpregistry/computer_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "acp/artifacts/record_json.h"
#include "mcpregistry/catalog.h"
#include "mcpregistry/json_form.h"
#include "mcpregistry/tool_proxy.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"

namespace darovidiz::mcpregistry {
namespace {

namespace fs = platform::fs;

const errors::Error kErrAuthority("invalid computer route preference authority");
const errors::Error kErrUnavailable("computer route preferences unavailable");
const errors::Error kErrInvalid("invalid computer route preferences");
const errors::Error kErrMixedCodex("mixed Codex computer route preferences");

// Equals 2^53 - 1. A revision of 9007199254740991 is accepted and 9007199254740992 makes the whole
// file invalid.
constexpr uint64_t kMaxRevision = 9007199254740991ULL;

// What identifies a file between checks: device and inode tell which file it is, size and
// modification time hint whether its content changed. A rewrite that keeps the size and puts the
// time back compares equal, which is why the bytes are also read twice.
struct Looked {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0;
  friend bool operator==(const Looked&, const Looked&) = default;
};

// Uses lstat, so a symbolic link is seen as a link and yields nothing, as a directory does.
// `missing` is written only when lstat fails, so the caller must initialise it; it stays false for
// a path that exists but is not a regular file.
std::optional<Looked> LookPath(const std::string& path, bool* missing = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
  return Looked{st.st_dev, st.st_ino, st.st_size,
                st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The open file's status when it is a regular file with exactly one hard link.
std::optional<Looked> LookOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  return Looked{st.st_dev, st.st_ino, st.st_size,
                st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Reads from offset 0 with pread, which leaves the descriptor's position alone, so a second call
// sees the file from its start again. The size is tested before each read, so the result can pass
// the limit by up to one buffer: 65536 bytes in hand still allow another 8192. The caller rejects
// such a result by comparing its length with the size seen first.
std::optional<std::string> ReadAt0(int fd) {
  std::string out;
  char buf[8192];
  off_t off = 0;
  while (out.size() <= kMaxComputerPreferencesBytes) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

errors::Result<ComputerRoutePreferences> DecodePreferences(std::string_view bytes) {
  if (bytes.size() > kMaxComputerPreferencesBytes || !platform::text::ValidUTF8(bytes) ||
      !UniqueProxyJSON(bytes)) {
    return errors::Fail(kErrInvalid);
  }
  errors::Result<canonical::Value> v = acp::DecodeOneJSON(bytes);
  // Exactly three members, together with the three lookups below, means that no unknown key is
  // accepted.
  if (!v || !v->IsObject() || v->AsObject().size() != 3) return errors::Fail(kErrInvalid);
  const canonical::ObjectView o = v->AsObject();
  const canonical::Value* schema = o.Find("schemaVersion");
  const canonical::Value* revision = o.Find("revision");
  const canonical::Value* routes = o.Find("routes");
  if (schema == nullptr || revision == nullptr || routes == nullptr || !routes->IsObject() ||
      routes->AsObject().size() > 128 || !schema->IsInt() || !revision->IsInt()) {
    return errors::Fail(kErrInvalid);
  }
  ComputerRoutePreferences out;
  auto [s, s_ok] = schema->AsInt().Int64();
  auto [r, r_ok] = revision->AsInt().Int64();
  if (!s_ok || s != 1 || !r_ok || r < 0 || static_cast<uint64_t>(r) > kMaxRevision) {
    return errors::Fail(kErrInvalid);
  }
  out.schema_version = s;
  out.revision = static_cast<uint64_t>(r);
  // A missing key, a value that is not a string and any other spelling all fail here, so later
  // code can compare the stored strings without a fallback.
  auto choice = [](const canonical::Value* c) {
    return c != nullptr && c->IsString() &&
           (c->AsString() == "vantorel" || c->AsString() == "harness_native");
  };
  for (const auto& [harness, selection] : routes->AsObject()) {
    if (!ValidIdentifier(harness) || !selection.IsObject() || selection.AsObject().size() != 2) {
      return errors::Fail(kErrInvalid);
    }
    const canonical::Value* desktop = selection.AsObject().Find("desktop");
    const canonical::Value* browser = selection.AsObject().Find("browser");
    if (!choice(desktop) || !choice(browser)) return errors::Fail(kErrInvalid);
    out.routes[std::string(harness)] = {std::string(desktop->AsString()),
                                        std::string(browser->AsString())};
  }
  // Hashes the raw bytes, not the decoded values, so a change of white space alone gives a
  // different hash.
  out.source_sha256 = platform::crypto::SHA256Hex(bytes);
  return out;
}

// Builds the route list first and the digest second, because a grant without routes carries no
// digest.
errors::Result<ComputerGrant> Grant(std::string_view catalog, std::string_view harness,
                                    std::string_view session, std::string_view project,
                                    bool apply_preferences) {
  GlobalSnapshot snapshot = DZ_TRY(ReadGlobalSnapshot(catalog, harness, session, project));
  std::optional<ComputerRoutePreferences> prefs = DZ_TRY(ReadComputerRoutePreferences(catalog));
  // The preferences are dropped after they were read, so an invalid or unavailable file still
  // fails a grant that does not apply them.
  if (!apply_preferences) prefs.reset();
  auto permits = [&](std::string_view kind) {
    return !prefs || prefs->PermitsVantorel(harness, kind);
  };
  ComputerGrant grant;
  for (const GlobalServer& s : snapshot.servers) {
    if (!s.enabled ||
        std::find(s.harnesses->begin(), s.harnesses->end(), harness) == s.harnesses->end()) {
      continue;
    }
    // Ids are matched exactly. Both desktop servers follow the "desktop" choice and may be granted
    // together; the playwright server follows "browser".
    if (s.id == "computer-windows" && permits("desktop")) grant.routes.push_back("windows-mcp");
    if (s.id == "computer-open-use" && permits("desktop")) {
      grant.routes.push_back("open-computer-use");
    }
    if (s.id == "computer-playwright" && permits("browser")) grant.routes.push_back("playwright");
  }
  if (grant.routes.empty()) return grant;
  std::sort(grant.routes.begin(), grant.routes.end());
  // Harness lists and servers are put in a fixed order before hashing, so that reordering the
  // catalog does not alter the digest.
  for (GlobalServer& s : snapshot.servers) std::sort(s.harnesses->begin(), s.harnesses->end());
  std::sort(snapshot.servers.begin(), snapshot.servers.end(),
            [](const GlobalServer& a, const GlobalServer& b) { return a.id < b.id; });
  JSONForm w(false);
  w.BeginObject();
  w.Key("Snapshot");
  AppendGlobalSnapshot(w, snapshot);
  w.Key("Harness").String(harness);
  w.Key("SessionID").String(session);
  w.Key("ProjectID").String(project);
  if (prefs) {
    // Written only for a restrictive entry, so an entry with "vantorel" for both kinds hashes like
    // no entry at all. Since at least one route was granted by now, a selection written here has
    // exactly one kind set to "vantorel". The file's revision and hash stay out of the digest.
    if (std::optional<ComputerRouteSelection> sel = prefs->RestrictiveSelection(harness)) {
      w.Key("Selection").BeginObject();
      w.Key("desktop").String(sel->desktop);
      w.Key("browser").String(sel->browser);
      w.EndObject();
    }
  }
  w.EndObject();
  grant.digest = platform::crypto::SHA256Hex(w.Take());
  return grant;
}

}  // namespace

bool ComputerRoutePreferences::PermitsVantorel(std::string_view harness,
                                               std::string_view kind) const {
  auto it = routes.find(std::string(harness));
  if (it == routes.end()) return true;
  // Any kind other than "desktop" is answered from the browser choice.
  return (kind == "desktop" ? it->second.desktop : it->second.browser) == "vantorel";
}

std::optional<ComputerRouteSelection> ComputerRoutePreferences::RestrictiveSelection(
    std::string_view harness) const {
  auto it = routes.find(std::string(harness));
  if (it == routes.end()) return std::nullopt;
  if (it->second.desktop == "vantorel" && it->second.browser == "vantorel") return std::nullopt;
  return it->second;
}

errors::Result<std::optional<ComputerRoutePreferences>> ReadComputerRoutePreferences(
    std::string_view catalog, const ComputerPreferenceReadSteps& steps) {
  if (catalog.empty()) return std::optional<ComputerRoutePreferences>();
  // A relative catalog path is refused before any file is touched.
  if (catalog.front() != '/') return errors::Fail(kErrAuthority);
  const std::string path = fs::Join(fs::Dir(catalog), kComputerPreferencesFileName);
  bool missing = false;
  std::optional<Looked> first = LookPath(path, &missing);
  if (!first) {
    // Only a path that does not exist counts as having no preferences. Other failures must be
    // errors, or an unreadable file would lift the restrictions it holds.
    if (missing) return std::optional<ComputerRoutePreferences>();
    return errors::Fail(kErrUnavailable);
  }
  if (first->size > static_cast<int64_t>(kMaxComputerPreferencesBytes)) {
    return errors::Fail(kErrUnavailable);
  }
  // Links are refused at the open as well, since the path may have become one after the lstat
  // above.
  errors::Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!file) return errors::Fail(kErrUnavailable);
  // The descriptor and the path must both still show the file seen first. A file with a second
  // hard link fails here, because LookOpen then returns nothing, and nothing never equals a filled
  // value.
  if (LookOpen(file->Fd()) != first || LookPath(path) != first) {
    return errors::Fail(kErrUnavailable);
  }
  std::optional<std::string> a = ReadAt0(file->Fd());
  if (steps.between_reads) steps.between_reads();
  std::optional<std::string> b = ReadAt0(file->Fd());
  if (steps.after_reads) steps.after_reads();
  // The equal reads catch a rewrite in place, the length catches growth or truncation, and the two
  // looks catch a file swapped or touched meanwhile. They must follow both reads, or a change
  // during the second one would go unseen.
  if (!a || !b || *a != *b || static_cast<int64_t>(a->size()) != first->size ||
      LookOpen(file->Fd()) != first || LookPath(path) != first) {
    return errors::Fail(kErrUnavailable);
  }
  return std::optional<ComputerRoutePreferences>(DZ_TRY(DecodePreferences(*a)));
}

errors::Result<ComputerGrant> ResolveComputerGrant(std::string_view catalog,
                                                   std::string_view harness,
                                                   std::string_view session,
                                                   std::string_view project) {
  return Grant(catalog, harness, session, project, true);
}

errors::Result<ComputerGrant> ResolveComputerDescriptorGrant(std::string_view catalog,
                                                             std::string_view harness,
                                                             std::string_view session,
                                                             std::string_view project) {
  return Grant(catalog, harness, session, project, harness != "codex");
}

errors::Result<ComputerRoutePreferenceSnapshot> ResolveComputerRoutePreferenceSnapshot(
    std::string_view catalog, std::string_view harness) {
  // An empty catalog path is an error here, whereas the reader takes it to mean no preferences.
  if (catalog.empty() || !ValidIdentifier(harness)) return errors::Fail(kErrAuthority);
  std::optional<ComputerRoutePreferences> prefs = DZ_TRY(ReadComputerRoutePreferences(catalog));
  // Without a file the answer is "vantorel" at revision 0 with the hash of a fixed text, so it can
  // be told from a real file whose revision is also 0.
  ComputerRoutePreferenceSnapshot out{"vantorel", 0,
                                      platform::crypto::SHA256Hex(kMissingPreferencesText)};
  if (!prefs) return out;
  out.revision = prefs->revision;
  out.content_sha256 = prefs->source_sha256;
  auto codex = prefs->routes.find("codex");
  if (codex != prefs->routes.end()) {
    // One provider has to stand for both kinds, so differing choices cannot be reported. The check
    // comes before the harness is looked at, so a mixed Codex entry fails the call for other
    // harnesses too.
    if (codex->second.desktop != codex->second.browser) return errors::Fail(kErrMixedCodex);
    if (harness == "codex") out.provider = codex->second.desktop;
  }
  return out;
}

}  // namespace darovidiz::mcpregistry
