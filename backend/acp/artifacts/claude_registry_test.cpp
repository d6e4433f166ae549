/*
 * Checks how registry controls are loaded from a Claude bundle, by building small bundles on disk
 * and spoiling them in one respect at a time. The main table passes a layout through hooks that
 * run before the defaults, between the digests and the writing of the sidecar and provenance, and
 * after the files are in place; the loader then reads the result. The other tests call the
 * pinned-file copy, the native package lookup and the patch stage check directly. Each table row
 * is independent, because the files it needs are written afresh before it runs.
 */
#include "acp/artifacts/claude_registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "acp/artifacts/claude_registry_testing.h"

namespace darovidiz::acp {
namespace {

// One row of the bundle table. A hook left empty is skipped, and flags left off the end stay
// false, so a row that names none expects an accepted bundle without a registry. Which hook a
// change belongs in matters: a value that Defaults copies elsewhere must change in before, while
// one that Write computes can be changed only in fix or after.
struct Case {
  std::string name;
  std::function<void(Layout&)> before;                          // before the defaults are filled in
  std::function<void(Layout&)> fix;                             // after the digests are known
  std::function<void(BundleManifest&, RegistryBundle&)> after;  // after everything is written
  // When refused is true the other two are not looked at, since there are no controls to compare.
  bool registry = false, proved = false, refused = false;
};

TEST(ClaudeModelRegistry, BundleTable) {
  // Has to run as a before hook: Defaults copies both versions into the SDK package, the native
  // package, the sidecar and the addendum, and setting them later would leave those copies at
  // 0.3.232. The stages flag makes Write build the three-step digest chain.
  const auto v306 = [](Layout& l) {
    l.sdk_version = "0.3.306";
    l.runtime_version = "2.1.306";
    l.stages = true;
  };
  const std::vector<Case> cases = {
      {"SDK 0.3.232 registry, controls unproved", {}, {}, {}, true, false, false},
      {"SDK 0.3.306 registry with both stages proves the controls", v306, {}, {}, true, true},
      {"registry taken from the native binary",
       [](Layout& l) { l.from_native = true; },
       {},
       {},
       true},
      {"neither provenance nor sidecar",
       [](Layout& l) { l.list_provenance = l.list_sidecar = false; },
       {},
       {},
       false},
      {"provenance without addenda and no sidecar",
       [](Layout& l) { l.list_sidecar = false; },
       [](Layout& l) { l.addendum = Object{}; },
       {},
       false},
      {"sidecar without provenance",
       [](Layout& l) { l.list_provenance = false; },
       {},
       {},
       false,
       false,
       true},
      {"provenance without addendum but a sidecar",
       {},
       [](Layout& l) { l.addendum = Object{}; },
       {},
       false,
       false,
       true},
      {"a stage without a registry addendum",
       [](Layout& l) { l.list_sidecar = false; },
       [](Layout& l) {
         // Write leaves an empty addendum out of the provenance, so the provenance ends up with
         // this empty stage object as its one member.
         l.addendum = Object{};
         l.provenance.Set("vantorel_claude_sdk306_model_controls_addendum", Value(Object{}));
       },
       {},
       false,
       false,
       true},
      {"SDK 0.3.232 bundle whose package says 0.3.306",
       {},
       [](Layout& l) { l.sdk.Set("version", Value("0.3.306")); },
       {},
       false,
       false,
       true},
      {"only the model stage",
       v306,
       [](Layout& l) {
         // The copy is taken first because the next line empties the provenance, and the model
         // stage is then put back from it. The effort stage is what goes missing; Write still adds
         // the registry addendum afterwards.
         Object p = l.provenance;
         l.provenance = Object{};
         l.provenance.Set("vantorel_claude_sdk306_model_controls_addendum",
                          *p.Find("vantorel_claude_sdk306_model_controls_addendum"));
       },
       {},
       false,
       false,
       true},
      {"SDK 0.3.306 registry patch already ends at the entry",
       v306,
       [](Layout& l) {
         // The effort stage ends at the digest of the entry in the bundle. Making the registry
         // patch end there too, and the model stage start there, keeps each link equal to the
         // next: registry to entry, entry to model, model to effort, effort to entry. No broken
         // link can then explain the refusal, only a registry patch whose result is already the
         // final entry.
         const std::string entry(
             l.provenance.Find("vantorel_claude_sdk306_effort_controls_addendum")
                 ->AsObject()
                 .Find("final_sha256")
                 ->AsString());
         l.addendum.Set("final_sha256", Value(entry));
         // This is a copy of the stage, so the change counts only once it is set back into the
         // provenance below.
         Object model(
             l.provenance.Find("vantorel_claude_sdk306_model_controls_addendum")->AsObject());
         model.Set("preimage_sha256", Value(entry));
         l.provenance.Set("vantorel_claude_sdk306_model_controls_addendum", Value(model));
       },
       {},
       false,
       false,
       true},
      {"addendum with an eleventh member",
       {},
       [](Layout& l) { l.addendum.Set("note", Value("x")); },
       {},
       false,
       false,
       true},
      {"addendum member that is a number",
       {},
       [](Layout& l) { l.addendum.Set("runtime_version", Value(2)); },
       {},
       false,
       false,
       true},
      {"upper-case preimage digest",
       {},
       [](Layout& l) { l.addendum.Set("preimage_sha256", Value(std::string(64, 'A'))); },
       {},
       false,
       false,
       true},
      {"sidecar entry with an unknown member",
       {},
       [](Layout& l) {
         // The second default entry also has just a model_id and is accepted, so the absent
         // display_name cannot be the reason here; the extra tier member is.
         l.sidecar.Set("models", Value(Array{Value(Object{{"model_id", Value("claude-haiku-4")},
                                                          {"tier", Value("fast")}})}));
       },
       {},
       false,
       false,
       true},
      {"sidecar schema version 1.0",
       {},
       [](Layout& l) { l.sidecar.Set("schema_version", Value(1.0)); },
       {},
       false,
       false,
       true},
      {"sidecar label with a zero-width space",
       {},
       [](Layout& l) {
         // The escape takes exactly four hex digits, so the label is "Hai", the invisible
         // character and "ku". It prints like an ordinary name, which is why it needs a row of its
         // own.
         l.sidecar.Set("models",
                       Value(Array{Value(Object{{"model_id", Value("claude-haiku-4")},
                                                {"display_name", Value("Hai\u200bku")}})}));
       },
       {},
       false,
       false,
       true},
      {"sidecar runtime differs from the addendum",
       {},
       [](Layout& l) { l.sidecar.Set("runtime_version", Value("2.1.233")); },
       {},
       false,
       false,
       true},
      {"target without a native package",
       [](Layout& l) { l.target = "freebsd-x64"; },
       {},
       {},
       false,
       false,
       true},
      {"native registry whose package has another version", [](Layout& l) { l.from_native = true; },
       [](Layout&) {},
       [](BundleManifest& m, RegistryBundle& b) {
         // Rewritten with its record, so only the version check can refuse it.
         const std::string text = R"({"name":")" + kNative + R"(","version":"0.3.231"})";
         // Defaults gave both packages 0.3.232, so 0.3.231 here disagrees with the SDK package
         // while the name still fits the target.
         Put(b.Path(kNativeManifest), text);
         for (BundleFile& f : m.files) {
           if (f.path == kNativeManifest) {
             f.sha256 = PySHA256File(b.Path(kNativeManifest));
             f.size = static_cast<int64_t>(text.size());
           }
         }
       },
       false, false, true},
      {"a repeated manifest path",
       {},
       {},
       [](BundleManifest& m, RegistryBundle&) { m.files.push_back(m.files.front()); },
       false,
       false,
       true},
      {"a sidecar that is a symbolic link",
       {},
       {},
       [](BundleManifest&, RegistryBundle& b) {
         // The path still leads to the same bytes through the link, so its size and digest agree
         // with the record and only the kind of file differs.
         const std::string path = b.Path(std::string(kClaudeRegistrySidecarPath));
         std::filesystem::rename(path, path + ".real");
         Link(path + ".real", path);
       },
       false,
       false,
       true},
      {"a source that grew by one byte",
       {},
       {},
       [](BundleManifest&, RegistryBundle& b) {
         // Write recorded 22 bytes and the file now has 23. The temporary stream closes at the end
         // of the statement, so the extra byte is on disk before the loader runs.
         std::ofstream(b.Path(std::string(kClaudeSDKSourcePath)), std::ios::app) << "x";
       },
       false,
       false,
       true},
      {"an entry whose bytes differ from its record",
       {},
       {},
       [](BundleManifest&, RegistryBundle& b) {
         // Only the last letter changes case, so the length stays at 25 bytes and a size
         // comparison alone would not notice.
         Put(b.Path(std::string(kClaudeAdapterEntryPath)), "// patched adapter entrY\n");
       },
       false,
       false,
       true},
      {"a listed size over the read limit",
       {},
       {},
       [](BundleManifest& m, RegistryBundle&) {
         // Just the record changes; the file on disk keeps its small size.
         for (BundleFile& f : m.files) {
           if (f.path == kClaudeSDKManifestPath) f.size = kClaudeSmallFileLimit + 1;
         }
       },
       false,
       false,
       true},
  };
  // A new folder and layout for each row keep one row's renamed, linked or rewritten files away
  // from the next. The calls must stay in the order before, Defaults, Write with fix, after, as
  // each step builds on values the one before it set.
  for (const Case& c : cases) {
    TempDir dir;
    RegistryBundle bundle(dir.Sub("bundle"));
    Layout l;
    if (c.before) c.before(l);
    bundle.Defaults(l);
    BundleManifest m = bundle.Write(l, c.fix);
    if (c.after) c.after(m, bundle);
    errors::Result<ClaudeRegistryControls> got = LoadClaudeModelRegistryControls(bundle.root(), m);
    if (c.refused) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; the case name in
      // the message tells which row stopped it.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrClaudeModelRegistryAuthority)) << c.name;
      EXPECT_EQ(got.error().Message(), "acp: Claude model registry authority is invalid") << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->registry.has_value(), c.registry) << c.name;
    EXPECT_EQ(got->sdk_controls_proved, c.proved) << c.name;
    if (got->registry) {
      EXPECT_EQ(got->registry->runtime_version, l.runtime_version) << c.name;
      // Checked with ASSERT because the lines below index the list. They also fix two rules:
      // models keep the order of the sidecar, and an entry without display_name gets an empty
      // label.
      ASSERT_EQ(got->registry->models.size(), 2u) << c.name;
      EXPECT_EQ(got->registry->models[0],
                (ClaudeModelCandidate{"claude-opus-4-5[1m]", "Opus 4.5 (1M)"}))
          << c.name;
      EXPECT_EQ(got->registry->models[1], (ClaudeModelCandidate{"claude-haiku-4", ""})) << c.name;
    }
  }
}

// The pinned-file copy under every refusal of its own: the root, the record, and a file replaced
// or grown between the copy's steps (a second file of the same bytes takes the path, so only
// its identity tells them apart). A root or record refused opens nothing.
TEST(ClaudeModelRegistry, PinnedFileCopyTable) {
  TempDir dir;
  const std::string rel = "dist/entry.js";
  const std::string text = "export const entry = 1;\n";
  const std::string full = dir.Join(rel);
  const std::string twin = dir.Join("twin.js");
  // Renaming uses up the twin, so each call writes it again. It lies in the same temporary folder,
  // which lets the rename put it over the old file in one step. The ASSERT inside leaves only this
  // lambda, not the test.
  const auto replace = [&] {
    Put(twin, text);
    ASSERT_EQ(std::rename(twin.c_str(), full.c_str()), 0);
  };
  // Takes the file from 24 bytes to 28 without changing which file it is.
  const auto grow = [&] { std::ofstream(full, std::ios::app) << "more"; };
  // Brings the same file back to 24 bytes, after which its size and content fit the record again.
  // The rows that use it check that a change undone between two steps is still refused.
  const auto cut = [&] { std::filesystem::resize_file(full, text.size()); };
  // The folder's own name, read from its parent as the working folder.
  const std::filesystem::path folder(dir.path());
  // The loop moves to the parent folder for this row, so the name does lead to the real file and
  // the refusal can come only from the root being relative.
  const std::string relative_root = folder.filename().string();
  // The defaults describe the usual row: a limit well above the 24 bytes, a refusal, and one that
  // comes after the first stat. Rows are filled by position, so a new field in the middle would
  // shift the values of the others.
  struct CopyCase {
    std::string name;
    std::string root;  // empty: the temporary folder
    std::function<void(BundleFile&)> record;
    ClaudeRegistryCopySteps steps = {};
    int64_t limit = 1024;
    bool refused = true;
    bool opened = true;  // whether the copy got past its first stat
    bool grown = false;  // the file is longer than its record until a step cuts it back
  };
  const std::vector<CopyCase> cases = {
      {"the pinned file", "", {}, {}, 1024, false},
      {"a root relative to the working folder", relative_root, {}, {}, 1024, true, false},
      {"a digest in upper case",
       "",
       [](BundleFile& f) {
         // Digits stay and letters go to upper case, so the digest still names the same hash and
         // only its spelling is wrong.
         for (char& ch : f.sha256) ch = static_cast<char>(std::toupper(ch));
       },
       {},
       1024,
       true,
       false},
      {"a short digest", "", [](BundleFile& f) { f.sha256.pop_back(); }, {}, 1024, true, false},
      {"another digest", "", [](BundleFile& f) { f.sha256 = std::string(64, '0'); }},
      {"a size over the limit", "", {}, {}, 8, true, false},
      {"another size", "", [](BundleFile& f) { f.size -= 1; }, {}, 1024, true, false},
      {"replaced between its stat and its open",
       "",
       {},
       {.after_stat = replace, .after_open = {}, .after_read = {}}},
      {"grown between its stat and its open",
       "",
       {},
       {.after_stat = grow, .after_open = {}, .after_read = {}}},
      {"grown between its open and its read",
       "",
       {},
       {.after_stat = {}, .after_open = grow, .after_read = {}}},
      {"replaced after it was read",
       "",
       {},
       {.after_stat = {}, .after_open = {}, .after_read = replace}},
      {"grown after it was read", "", {}, {.after_stat = {}, .after_open = {}, .after_read = grow}},
      {"longer at its stat, cut back before its open",
       "",
       {},
       {.after_stat = cut, .after_open = {}, .after_read = {}},
       1024,
       true,
       false,
       true},
      {"grown before its open, cut back before its read",
       "",
       {},
       {.after_stat = grow, .after_open = cut, .after_read = {}}},
      {"grown while read, cut back after",
       "",
       {},
       {.after_stat = {}, .after_open = grow, .after_read = cut}},
  };
  const std::filesystem::path working = std::filesystem::current_path();
  for (const CopyCase& c : cases) {
    // Written again for each row, since the hooks of the row before may have left the file longer
    // or replaced.
    Put(full, text);
    // Taken before grow runs, so in a row with grown set the record says 24 bytes while the file
    // has 28.
    BundleFile record{rel, PySHA256File(full), static_cast<int64_t>(text.size())};
    if (c.record) c.record(record);
    if (c.grown) grow();
    const std::map<std::string, BundleFile> files = {{rel, record}};
    bool opened = false;
    // The row's own after_stat is wrapped to note that the copy got that far; the other two steps
    // are passed on as they are. An empty std::function throws when called, hence the test before
    // the inner call.
    ClaudeRegistryCopySteps steps = c.steps;
    steps.after_stat = [&] {
      opened = true;
      if (c.steps.after_stat) c.steps.after_stat();
    };
    std::string out;
    if (!c.root.empty()) std::filesystem::current_path(folder.parent_path());
    const errors::Status got = CopyClaudeRegistryPinnedFile(
        &out, c.root.empty() ? dir.path() : c.root, files, rel, c.limit, steps);
    // The working folder belongs to the whole process. It is put back before the checks, because a
    // failed ASSERT would otherwise leave later tests running in the wrong folder.
    std::filesystem::current_path(working);
    // Tells an early refusal from a late one, which the shared error value cannot do.
    EXPECT_EQ(opened, c.opened) << c.name;
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrClaudeModelRegistryAuthority)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(out, text) << c.name;
    }
  }
  // A path the manifest does not list, or a listed one that climbs out of the root to a file of
  // the listed bytes.
  Put(full, text);
  // 24 is the byte length of text, so this record fits the file and the calls below can fail only
  // over the path they ask for.
  std::map<std::string, BundleFile> files = {{rel, {rel, PySHA256File(full), 24}}};
  EXPECT_FALSE(CopyClaudeRegistryPinnedFile(nullptr, dir.path(), files, "dist/other.js", 1024));
  Put(dir.Join("entry.js"), text);
  files["../entry.js"] = {"../entry.js", PySHA256File(full), 24};
  EXPECT_FALSE(CopyClaudeRegistryPinnedFile(nullptr, dir.Join("dist"), files, "../entry.js", 1024));
}

// The Windows targets map to win32 names, and the Linux ones lose their -gnu ending. A Linux
// target without that ending has no package; value_or turns the missing result into the empty
// string the last two rows expect.
TEST(ClaudeModelRegistry, NativePackageTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"windows-x64", "@anthropic-ai/claude-agent-sdk-win32-x64"},
      {"windows-arm64", "@anthropic-ai/claude-agent-sdk-win32-arm64"},
      {"darwin-x64", "@anthropic-ai/claude-agent-sdk-darwin-x64"},
      {"darwin-arm64", "@anthropic-ai/claude-agent-sdk-darwin-arm64"},
      {"linux-x64-gnu", "@anthropic-ai/claude-agent-sdk-linux-x64"},
      {"linux-arm64-gnu", "@anthropic-ai/claude-agent-sdk-linux-arm64"},
      {"linux-x64", ""},
      {"", ""},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(ClaudeRegistryNativePackage(target).value_or(""), want) << target;
  }
}

// The first call shows the unchanged record being accepted and giving back its final digest. Each
// call after it departs in one respect, so a refusal points to a single rule.
TEST(ClaudeModelRegistry, StageTable) {
  const std::string pre(64, 'a'), fin(64, 'b');
  const Object good{{"modified_path", Value(std::string(kClaudeAdapterEntryPath))},
                    {"sdk_version", Value("0.3.306")},
                    {"native_version", Value("2.1.306")},
                    {"revision", Value("r1")},
                    {"preimage_sha256", Value(pre)},
                    {"final_sha256", Value(fin)}};
  // Starts from a fresh copy of good on each call, so changes do not add up. A known key is
  // overwritten, while an unknown one such as extra becomes a seventh member.
  auto with = [&](std::string_view key, Value v) {
    Object o = good;
    o.Set(std::string(key), std::move(v));
    return Value(o);
  };
  EXPECT_EQ(ClaudeRegistrySDK306Stage(Value(good), "r1", pre).value_or(""), fin);
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(Value(good), "r2", pre));
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(Value(good), "r1", std::string(64, 'c')));
  // Also 64 hex digits and the same hash value as pre, but in upper case, which does not count as
  // equal.
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(Value(good), "r1", std::string(64, 'A')));
  // A stage that ends at the digest it started from has changed nothing and is refused.
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(with("final_sha256", Value(pre)), "r1", pre));
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(with("sdk_version", Value("0.3.307")), "r1", pre));
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(with("extra", Value("x")), "r1", pre));
  EXPECT_FALSE(ClaudeRegistrySDK306Stage(Value("stage"), "r1", pre));
}

}  // namespace
}  // namespace darovidiz::acp
