/*
 * Turns a notices folder into one JSON document and serves it over HTTP. The loader checks the
 * head of index.json, then takes the evidence records in order: it validates the fields, cleans
 * the path, reads the file, compares size and digest, and adds the text to its component's
 * package. The first failure ends the whole load, so a caller gets either everything or a single
 * reason, never a partial list. Encoding starts only after the last record has passed. The handler
 * keeps nothing but the folder name and turns a failed load into a 503.
 */
#include "gateway/notices.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/root.h"
#include "platform/text/text.h"

namespace darovidiz::gateway {

namespace http = platform::http;
namespace fs = platform::fs;
namespace canonical = darovidiz::canonical;

namespace {

// An index of exactly this size is still read; one more byte makes the read fail, which is
// reported as unavailable, not malformed.
constexpr size_t kMaxIndexBytes = 32 * 1024 * 1024;
// Records with this identity are verified like the others but are left out of the package list.
constexpr std::string_view kOwnComponent = "application:Vantorel";

// These texts reach the client as the 503 detail, and the tests compare them literally.
const char* kDirUnavailable = "the installed notices directory is unavailable";
const char* kIndexUnavailable = "the installed notices manifest is unavailable or malformed";
const char* kMalformed = "the installed notices manifest is malformed";
const char* kInvalidRecord = "the installed notices manifest contains an invalid record";
const char* kDuplicate = "the installed notices manifest contains duplicate evidence";
const char* kUnsafe = "packaged notices contain an unsafe evidence path";
const char* kIntegrity = "a packaged notice file failed its manifest integrity check";
const char* kNotUTF8 = "a packaged notice file is not valid UTF-8";
const char* kIdentity = "the installed notices manifest contains an invalid component identity";
const char* kConflict = "the installed notices manifest contains conflicting license identifiers";

struct NoticeFile {
  std::string path;
  std::string text;
};

// Collected over all records that share a component. Ecosystem, name and version are set by the
// first record; the set keeps sources sorted and free of repeats; license stays empty until some
// record states one.
struct Package {
  std::string ecosystem, name;
  std::optional<std::string> version;
  std::string license;
  std::optional<std::string> homepage;
  std::set<std::string> sources;
  std::vector<NoticeFile> files;
};

// A member read as a string and trimmed; missing or not a string is empty.
std::string Member(const canonical::ObjectView& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  // A blank string also ends up empty after trimming, so the caller's empty() tests refuse
  // missing, mistyped and blank members alike.
  if (v == nullptr || !v->IsString()) return {};
  return std::string(platform::text::TrimSpace(v->AsString()));
}

// Accepts lower-case digits only; the caller lowers the digest first.
bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The cleaned relative path, or none when it is unsafe.
std::optional<std::string> SafePath(std::string_view path) {
  // Refused before splitting, because the split below knows only "/" and drops empty parts, which
  // would turn "/evidence/x" into a relative path.
  if (path.find('\\') != std::string_view::npos || path.starts_with("/")) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (part == "..") {
      // A ".." removes the part before it; with nothing to remove it is kept, so that the check
      // after the loop sees it. "evidence/a/../x" gives evidence/x, while "evidence/../../x" gives
      // "..", "x" and is refused.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Tested on the cleaned parts, so "evidence/../notes/x" is judged as notes/x. Two parts are
  // needed because "evidence" alone names the folder.
  if (parts.size() < 2 || parts[0] != "evidence") return std::nullopt;
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The file at the cleaned path below root, through no link, a regular file, read to at most
// size + 1 bytes.
std::optional<std::string> ReadNotice(const fs::Root& root, const std::string& path, int64_t size) {
  // Visits each parent in turn: for evidence/a/x first "evidence", then "evidence/a". Lstat
  // describes a link itself and not its target, so a link to a folder fails IsDir.
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    auto info = root.Lstat(path.substr(0, at));
    if (!info || !info->IsDir()) return std::nullopt;
  }
  auto info = root.Lstat(path);
  if (!info || !info->IsRegular()) return std::nullopt;
  auto file = root.OpenReadOnly(path);
  if (!file) return std::nullopt;
  auto opened = file->Stat();
  // The name could have been given to another file between Lstat and the open; comparing the two
  // identities ties the checks above to the file that is read.
  if (!opened || !fs::SameFile(*opened, *info) || !opened->IsRegular()) return std::nullopt;
  // The extra byte exposes a file longer than its record: with size 1 and content "xy" both bytes
  // come back and the caller's length comparison fails. The caller must have refused negative
  // sizes, since the cast relies on it.
  auto content = file->ReadAll(static_cast<size_t>(size) + 1);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void AppendNullable(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    jsonwriter::AppendString(out, *s);
  } else {
    out += "null";
  }
}

// Member order is fixed by the code and package order by the map, so the same folder gives the
// same bytes each time.
std::string Encode(const std::string& source, const std::map<std::string, Package>& packages) {
  std::string out = "{\"schema_version\":1,\"release_specific\":true,\"source\":";
  jsonwriter::AppendString(out, source);
  out += ",\"packages\":[";
  bool first = true;
  for (const auto& [identity, p] : packages) {
    if (!first) out += ',';
    first = false;
    out += "{\"ecosystem\":";
    jsonwriter::AppendString(out, p.ecosystem);
    out += ",\"name\":";
    jsonwriter::AppendString(out, p.name);
    out += ",\"version\":";
    AppendNullable(out, p.version);
    out += ",\"license_expression\":";
    // A missing license becomes a readable phrase, whereas a missing version or homepage becomes
    // null.
    jsonwriter::AppendString(
        out, p.license.empty() ? "License / terms identifier unavailable" : p.license);
    out += ",\"homepage\":";
    AppendNullable(out, p.homepage);
    std::string sources;
    for (const std::string& s : p.sources) {
      if (!sources.empty()) sources += "; ";
      sources += s;
    }
    out += ",\"source\":";
    jsonwriter::AppendString(out, sources);
    out += ",\"notice_files\":[";
    // Sorts pointers, which leaves the const package untouched and copies no notice text.
    std::vector<const NoticeFile*> files;
    for (const NoticeFile& f : p.files) files.push_back(&f);
    std::sort(files.begin(), files.end(),
              [](const NoticeFile* a, const NoticeFile* b) { return a->path < b->path; });
    for (size_t i = 0; i < files.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"path\":";
      jsonwriter::AppendString(out, files[i]->path);
      out += ",\"text\":";
      jsonwriter::AppendString(out, files[i]->text);
      out += '}';
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

void Answer(http::Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body);
}

class Notices : public http::Handler {
 public:
  explicit Notices(std::string dir) : dir_(std::move(dir)) {}
  void Serve(const http::Request& request, http::Response& response) override {
    // Set before the method check, so the 405 and 503 answers carry both headers too.
    response.SetHeader("Cache-Control", "no-store");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    // HEAD is refused as well, and so is a GET with any query string.
    if (request.method != "GET" || !request.raw_query.empty()) {
      return Answer(response, 405, "{\"code\":\"method_not_allowed\"}\n");
    }
    auto loaded = LoadPackagedNotices(dir_);
    if (!loaded) {
      std::string body = "{\"code\":\"packaged_notices_unavailable\",\"detail\":";
      jsonwriter::AppendString(body, loaded.error().Message());
      return Answer(response, 503, body + "}\n");
    }
    Answer(response, 200, std::move(*loaded));
  }

 private:
  std::string dir_;
};

}  // namespace

errors::Result<std::string> LoadPackagedNotices(const std::string& dir) {
  if (platform::text::IsBlank(dir)) return errors::Fail(kDirUnavailable);
  // Links in the folder's own path are resolved here, so the folder may be reached through one;
  // links below it are refused in ReadNotice.
  auto resolved = fs::RealPath(dir);
  if (!resolved) return errors::Fail(kDirUnavailable);
  auto root = fs::Root::Open(*resolved);
  if (!root) return errors::Fail(kDirUnavailable);
  auto index_file = root->OpenReadOnly("index.json");
  if (!index_file) return errors::Fail(kIndexUnavailable);
  auto text = index_file->ReadAll(kMaxIndexBytes);
  if (!text) return errors::Fail(kIndexUnavailable);
  auto index = canonical::Decode(*text);
  if (!index || !index->IsObject()) return errors::Fail(kMalformed);
  const canonical::ObjectView top = index->AsObject();
  const canonical::Value* version = top.Find("schema_version");
  const canonical::Value* release = top.Find("release_specific");
  const canonical::Value* evidence = top.Find("evidence");
  // Int64 yields the value and whether it fitted, so the pair {1, true} refuses other versions and
  // oversized integers in one comparison. An empty evidence array counts as malformed.
  if (version == nullptr || !version->IsInt() ||
      version->AsInt().Int64() != std::pair<int64_t, bool>{1, true} || release == nullptr ||
      !release->IsBool() || !release->AsBool() || evidence == nullptr || !evidence->IsArray() ||
      evidence->AsArray().empty()) {
    return errors::Fail(kMalformed);
  }
  std::string source = Member(top, "source");
  if (source.empty()) source = "packaged notices/index.json";

  std::set<std::string> seen;
  // Keyed by the whole component, version included, so two versions of one package stay separate
  // entries.
  std::map<std::string, Package> packages;
  for (const canonical::Value& item : evidence->AsArray()) {
    if (!item.IsObject()) return errors::Fail(kInvalidRecord);
    const canonical::ObjectView e = item.AsObject();
    const std::string component = Member(e, "component");
    const std::string from = Member(e, "source");
    const std::string path = Member(e, "path");
    std::string digest = Member(e, "sha256");
    // Lets an upper-case digest pass Hex64 and match the computed one.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const canonical::Value* size_value = e.Find("size");
    if (component.empty() || from.empty() || path.empty() || !Hex64(digest) ||
        size_value == nullptr || !size_value->IsInt()) {
      return errors::Fail(kInvalidRecord);
    }
    auto [size, fits] = size_value->AsInt().Int64();
    if (!fits || size < 0) return errors::Fail(kInvalidRecord);
    // Holds across components: if a:b and a:c both list evidence/x, the second record fails.
    if (!seen.insert(path).second) return errors::Fail(kDuplicate);
    std::optional<std::string> clean = SafePath(path);
    if (!clean) return errors::Fail(kUnsafe);
    std::optional<std::string> content = ReadNotice(*root, *clean, size);
    // The length is compared first, so a file of the wrong size is never hashed.
    if (!content || static_cast<int64_t>(content->size()) != size ||
        platform::crypto::SHA256Hex(*content) != digest) {
      return errors::Fail(kIntegrity);
    }
    // The text goes into a JSON string, which has to be UTF-8.
    if (!platform::text::ValidUTF8(*content)) return errors::Fail(kNotUTF8);
    // Must stay below the file checks, so that a damaged file of this component still fails the
    // load.
    if (component == kOwnComponent) continue;

    // The first colon ends the ecosystem; later ones stay in the name. "npm:" and ":x" are
    // refused.
    const size_t colon = component.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == component.size()) {
      return errors::Fail(kIdentity);
    }
    const std::string rest = component.substr(colon + 1);
    std::string name = rest;
    std::optional<std::string> package_version;
    const size_t at = rest.rfind('@');
    // The last "@" starts the version unless it opens or ends the name: "@a@1" splits into "@a"
    // and "1", while "@a" and "a@" stay whole with no version.
    if (at != std::string::npos && at != 0 && at + 1 != rest.size()) {
      name = rest.substr(0, at);
      package_version = rest.substr(at + 1);
    }
    auto [it, created] = packages.try_emplace(component);
    Package& p = it->second;
    if (created) {
      p.ecosystem = component.substr(0, colon);
      p.name = name;
      p.version = package_version;
    }
    p.sources.insert(from);
    std::string license;
    // Within one record the first non-empty key in this order wins and the rest are not looked at.
    for (std::string_view key : {"license_expression", "license", "spdx", "terms"}) {
      license = Member(e, key);
      if (!license.empty()) break;
    }
    if (!license.empty()) {
      // Compares across records of the same component, as exact text. A record without a license
      // agrees with any other.
      if (!p.license.empty() && p.license != license) return errors::Fail(kConflict);
      p.license = license;
    }
    const std::string homepage = Member(e, "homepage");
    // Keeps the smallest homepage by byte order, so the result does not depend on the order of the
    // records.
    if (!homepage.empty() && (!p.homepage || homepage < *p.homepage)) p.homepage = homepage;
    p.files.push_back({*clean, std::move(*content)});
  }
  return Encode(source, packages);
}

// The folder is not checked here; a bad one shows up as a 503 on each request.
std::shared_ptr<http::Handler> PackagedNoticesHandler(std::string dir) {
  return std::make_shared<Notices>(std::move(dir));
}

}  // namespace darovidiz::gateway
