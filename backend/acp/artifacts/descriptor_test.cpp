/*
 * Checks the descriptor rules in three layers: validation in memory, reading a file with its
 * expected digest, and the handling of relative paths. Small builders make one acceptable
 * descriptor per host, and table cases spoil a copy and compare the exact message, which pins the
 * order of the checks as well as the rules. The file tests mostly hash what they have just
 * written, so that the refusal comes from the rule under test and not from the digest. The path
 * test uses real symbolic links, because part of its rule shows only once links are resolved.
 */
#include "acp/artifacts/descriptor.h"

#include <gtest/gtest.h>

#include "acp/artifacts/artifacts_testing.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

namespace sync = platform::sync;

// A descriptor that Validate accepts as it stands, the base of most table cases. Its paths depend
// on each other: the manifest and the entry both lie below "bundle", the artifact root, so a
// change of the root needs a change of all three. Executable name, auth methods and prompt
// transport stay empty; a set executable name is refused for this host.
RuntimeDescriptor Codex() {
  RuntimeDescriptor d;
  d.schema_version = 1;
  d.format = "vantorel-acp-runtime-descriptor-v1";
  d.host_id = "codex";
  d.family = "codex-acp";
  d.package_name = "@agentclientprotocol/codex-acp";
  d.version = "1.13.1";
  d.runtime_kind = "bundled_node_acp";
  d.manifest_relative_path = "bundle/manifest.json";
  // Validation looks at the form alone, so 64 lowercase hex digits will do without a file behind
  // them; the table shows the uppercase form refused.
  d.manifest_sha256 = std::string(64, 'a');
  d.artifact_root_relative_path = "bundle";
  d.entry_relative_path = "bundle/node_modules/@agentclientprotocol/codex-acp/dist/index.js";
  d.semantic_digest = std::string(64, 'b');
  // Validation takes this as an exact value and not as a lower bound: the table case with 24 is
  // refused.
  d.minimum_runtime_major = 22;
  d.launch_policy_revision = "codex-acp-launch-v1";
  d.auth_policy_revision = "codex-agent-auth-v1";
  d.public_task_projection_policy = "codex_subagent_activity_v1";
  return d;
}

// Starts from the other bundled host, so schema, format, kind, Node major, manifest path, artifact
// root and both digests are shared, and an edit of those in Codex() reaches this one too. The
// fields tied to the host must all be overwritten here, since one left over would no longer match
// what is pinned for this host.
RuntimeDescriptor Claude() {
  RuntimeDescriptor d = Codex();
  d.host_id = "claude_code";
  d.family = "claude-agent-acp";
  d.package_name = "@agentclientprotocol/claude-agent-acp";
  d.version = "0.70.0";
  d.entry_relative_path = "bundle/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
  d.launch_policy_revision = "claude-dontask-ultracode-workflow-v1";
  d.auth_policy_revision = "claude-agent-auth-v1";
  d.public_task_projection_policy = "claude_agent_task_v1";
  return d;
}

// Leaves manifest, artifact root, entry, semantic digest and Node major at their defaults, because
// an external runtime has no bundle; the table shows a set manifest digest being refused. A host
// other than "qwen_code" gets the values of the else branch under the id it was called with, so a
// new external host needs a branch of its own.
RuntimeDescriptor External(const std::string& host) {
  RuntimeDescriptor d;
  d.schema_version = 1;
  d.format = "vantorel-acp-runtime-descriptor-v1";
  d.host_id = host;
  d.runtime_kind = "external_cli_acp";
  d.public_task_projection_policy = "none";
  if (host == "qwen_code") {
    d.family = "qwen-code-acp";
    d.package_name = "@qwen-code/qwen-code";
    d.version = "0.23.4";
    d.launch_policy_revision = "qwen-code-acp-launch-v1";
    d.auth_policy_revision = "qwen-code-external-auth-v1";
    d.executable_name = "qwen";
    // Required for this host and forbidden for the one in the else branch; the table breaks the
    // rule in both directions.
    d.framework_prompt_transport = "qwen-code-0.23.4-append-system-prompt-v1";
  } else {
    d.family = "grok-build-native-acp";
    d.package_name = "grok-build-cli";
    d.version = "1.0.20";
    d.launch_policy_revision = "grok-native-acp-launch-v2-subagents-fail-closed";
    d.auth_policy_revision = "grok-cached-token-auth-v1";
    d.executable_name = "grok";
  }
  return d;
}

// Each case expects the first broken rule, so its message also fixes the order of checks. The 17
// copies of "bad id" break the count, the form and the uniqueness of the ids at once, yet the
// schema message is wanted: the count is looked at before the ids. The manifest in "bundle2" shows
// that being inside the root is decided by whole path components, since "bundle2/manifest.json"
// does begin with the text "bundle".
TEST(RuntimeDescriptorValidate, PerHostTable) {
  using Edit = std::function<void(RuntimeDescriptor&)>;
  // An empty want means that the edited descriptor must be accepted.
  struct Case {
    std::string name;
    RuntimeDescriptor base;
    Edit edit;
    std::string want;
  } cases[] = {
      {"codex", Codex(), [](RuntimeDescriptor&) {}, ""},
      {"claude", Claude(), [](RuntimeDescriptor&) {}, ""},
      {"qwen", External("qwen_code"), [](RuntimeDescriptor&) {}, ""},
      {"grok", External("grok_build"), [](RuntimeDescriptor&) {}, ""},
      {"codex addendum", Codex(),
       [](RuntimeDescriptor& d) { d.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1"; },
       ""},
      {"claude addendum", Claude(),
       [](RuntimeDescriptor& d) { d.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1"; },
       ""},
      {"grok any version and methods", External("grok_build"),
       [](RuntimeDescriptor& d) {
         // This external host takes free text as its version, with the empty string refused in a
         // later case, while a bundled host is held to its pinned version.
         d.version = "nightly build";
         // A colon is allowed within a method id; the "bad method" case shows that a space is not.
         d.automatic_auth_method_ids = {"a", "b:c"};
       },
       ""},
      {"schema", Codex(), [](RuntimeDescriptor& d) { d.schema_version = 2; },
       "acp: runtime descriptor schema is invalid"},
      {"17 methods", Codex(),
       [](RuntimeDescriptor& d) { d.automatic_auth_method_ids.assign(17, "bad id"); },
       "acp: runtime descriptor schema is invalid"},
      {"bad method", Codex(), [](RuntimeDescriptor& d) { d.automatic_auth_method_ids = {"a b"}; },
       "acp: descriptor auth method is invalid"},
      {"repeated method", Codex(),
       [](RuntimeDescriptor& d) {
         // Both ids are well formed, which leaves the repetition as the one thing to refuse.
         d.automatic_auth_method_ids = {"m", "m"};
       },
       "acp: descriptor auth method repeats"},
      {"unknown host", Codex(), [](RuntimeDescriptor& d) { d.host_id = "gemini"; },
       "acp: runtime descriptor host is unsupported"},
      {"codex with claude transport", Codex(),
       [](RuntimeDescriptor& d) { d.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1"; },
       "acp: bundled runtime descriptor has an unproved framework prompt transport"},
      {"codex version", Codex(), [](RuntimeDescriptor& d) { d.version = "1.13.0"; },
       "acp: bundled runtime descriptor does not match pinned provider"},
      {"codex kind", Codex(), [](RuntimeDescriptor& d) { d.runtime_kind = "external_cli_acp"; },
       "acp: bundled runtime descriptor does not match pinned provider"},
      {"codex node major", Codex(), [](RuntimeDescriptor& d) { d.minimum_runtime_major = 24; },
       "acp: bundled runtime descriptor does not match pinned provider"},
      {"codex upper manifest digest", Codex(),
       [](RuntimeDescriptor& d) { d.manifest_sha256 = std::string(64, 'A'); },
       "acp: bundled runtime descriptor does not match pinned provider"},
      {"codex executable name", Codex(), [](RuntimeDescriptor& d) { d.executable_name = "codex"; },
       "acp: bundled runtime descriptor does not match pinned provider"},
      {"codex backslash", Codex(),
       [](RuntimeDescriptor& d) { d.manifest_relative_path = "bundle\\manifest.json"; },
       "acp: descriptor path must be POSIX-relative"},
      {"codex escape", Codex(),
       [](RuntimeDescriptor& d) {
         // All three paths move together, so the manifest and the entry still lie below the
         // artifact root and the step out of the runtime root is what gets reported.
         d.artifact_root_relative_path = "../bundle";
         d.entry_relative_path =
             "../bundle/node_modules/@agentclientprotocol/codex-acp/dist/index.js";
         d.manifest_relative_path = "../bundle/manifest.json";
       },
       "acp: descriptor path escapes runtime root"},
      {"codex manifest is the root", Codex(),
       [](RuntimeDescriptor& d) { d.manifest_relative_path = "bundle"; },
       "acp: bundle manifest is outside artifact root"},
      {"codex manifest beside the root", Codex(),
       [](RuntimeDescriptor& d) { d.manifest_relative_path = "bundle2/manifest.json"; },
       "acp: bundle manifest is outside artifact root"},
      {"qwen without transport", External("qwen_code"),
       [](RuntimeDescriptor& d) { d.framework_prompt_transport = ""; },
       "acp: external Qwen descriptor is invalid"},
      {"qwen with methods", External("qwen_code"),
       [](RuntimeDescriptor& d) { d.automatic_auth_method_ids = {"m"}; },
       "acp: external Qwen descriptor is invalid"},
      {"qwen with a manifest", External("qwen_code"),
       [](RuntimeDescriptor& d) { d.manifest_sha256 = std::string(64, 'a'); },
       "acp: external Qwen descriptor is invalid"},
      {"grok with transport", External("grok_build"),
       [](RuntimeDescriptor& d) { d.framework_prompt_transport = "grok-native-session-rules-v1"; },
       "acp: external Grok descriptor is invalid"},
      {"grok empty version", External("grok_build"), [](RuntimeDescriptor& d) { d.version = ""; },
       "acp: external Grok descriptor is invalid"},
      {"grok executable", External("grok_build"),
       [](RuntimeDescriptor& d) { d.executable_name = "grok-native"; },
       "acp: external Grok descriptor is invalid"},
  };
  for (const Case& c : cases) {
    // The edit works on a copy, as the table is walked through const references.
    RuntimeDescriptor d = c.base;
    c.edit(d);
    errors::Status got = d.Validate();
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT and not EXPECT: without an error there is no message for the next line to compare.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// Writes the fields an external descriptor uses. Manifest, artifact root, entry, semantic digest,
// Node major and auth method ids are left out, so a bundled descriptor would lose them on the way
// through a file. The reading tests accept the result, which shows that those keys may be absent.
std::string Encode(const RuntimeDescriptor& d) {
  canonical::Object o;
  o.Set("schema_version", canonical::Value(d.schema_version));
  o.Set("format", canonical::Value(d.format));
  o.Set("host_id", canonical::Value(d.host_id));
  o.Set("family", canonical::Value(d.family));
  o.Set("package_name", canonical::Value(d.package_name));
  o.Set("version", canonical::Value(d.version));
  o.Set("runtime_kind", canonical::Value(d.runtime_kind));
  o.Set("public_task_projection_policy", canonical::Value(d.public_task_projection_policy));
  o.Set("launch_policy_revision", canonical::Value(d.launch_policy_revision));
  o.Set("auth_policy_revision", canonical::Value(d.auth_policy_revision));
  o.Set("executable_name", canonical::Value(d.executable_name));
  // An unset transport is left out of the file and not written as an empty string.
  if (!d.framework_prompt_transport.empty()) {
    o.Set("framework_prompt_transport", canonical::Value(d.framework_prompt_transport));
  }
  return canonical::Encode(canonical::Value(o)).value();
}

// Begins with a file that is accepted, then varies size, place, digest and content one at a time.
TEST(ReadRuntimeDescriptor, FileRules) {
  TempDir dir;
  const std::string root = dir.Sub("runtime");
  const std::string path = root + "/grok.json";
  const std::string text = Encode(External("grok_build"));
  Put(path, text);
  // Taken from the bytes on disk. The missing file and the relative paths below reuse it, as they
  // are refused for other reasons.
  const std::string digest = PySHA256File(path);
  errors::Result<RuntimeDescriptor> ok = ReadRuntimeDescriptor(path, digest, root);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->executable_name, "grok");

  // Exactly 1 MiB is read; one byte more is not.
  const std::string big = text + std::string(kMaxRuntimeDescriptorBytes - text.size(), ' ');
  // The padding is spaces, which JSON allows after a value, so a file of exactly 1048576 bytes
  // still decodes and is not taken for one with trailing data.
  Put(root + "/big.json", big);
  EXPECT_TRUE(ReadRuntimeDescriptor(root + "/big.json", PySHA256File(root + "/big.json"), root));
  // Now 1048577 bytes under the same name. The digest is computed again in the call, which leaves
  // the size as the reason for refusal.
  Put(root + "/big.json", big + " ");
  EXPECT_EQ(ReadRuntimeDescriptor(root + "/big.json", PySHA256File(root + "/big.json"), root)
                .error()
                .Message(),
            "acp: runtime descriptor is too large");
  // One that is not there is missing, not pointing outside the runtime folder.
  EXPECT_EQ(ReadRuntimeDescriptor(root + "/removed.json", digest, root).error().Message(),
            "acp: runtime descriptor is unavailable");

  // A second JSON value after the first is trailing data, even an empty object.
  Put(root + "/trailing.json", text + "\n{}");
  // Cuts off the closing brace and adds one more member, turning {...} into {...,"extra":1}:
  // well-formed JSON whose one trouble is the unknown key.
  Put(root + "/unknown.json", text.substr(0, text.size() - 1) + ",\"extra\":1}");
  // The wrong type is reported as an invalid descriptor and not with the schema message, so it is
  // caught while decoding, before Validate judges the value.
  Put(root + "/type.json", "{\"schema_version\":\"1\"}");
  Put(dir.Sub("outside.json"), text);
  std::filesystem::create_directories(root + "/real");
  Put(root + "/real/d.json", text);
  // The link stays inside the runtime root, and the descriptor is still refused when reached
  // through it. ResolveRuntimePath, tested further down, accepts such a link.
  Link(root + "/real", root + "/alias");
  struct Case {
    std::string path, digest, root, want;
  } cases[] = {
      {"grok.json", digest, root, "acp: descriptor paths must be absolute"},
      {path, digest, "runtime", "acp: descriptor paths must be absolute"},
      {dir.Sub("outside.json"), PySHA256File(dir.Sub("outside.json")), root,
       "acp: descriptor escapes runtime root"},
      {root + "/alias/d.json", PySHA256File(root + "/real/d.json"), root,
       "acp: runtime descriptor is unavailable"},
      {path, std::string(64, '0'), root, "acp: runtime descriptor digest mismatch"},
      {root + "/trailing.json", PySHA256File(root + "/trailing.json"), root,
       "acp: runtime descriptor has trailing data"},
      {root + "/unknown.json", PySHA256File(root + "/unknown.json"), root,
       "acp: runtime descriptor is invalid"},
      {root + "/type.json", PySHA256File(root + "/type.json"), root,
       "acp: runtime descriptor is invalid"},
  };
  for (const Case& c : cases) {
    errors::Result<RuntimeDescriptor> got = ReadRuntimeDescriptor(c.path, c.digest, c.root);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.path;
  }
  // The expected digest is compared as text, in lowercase, so the same digest in capitals is a
  // mismatch.
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ReadRuntimeDescriptor(path, upper, root).error().Message(),
            "acp: runtime descriptor digest mismatch");
}

TEST(LoadRuntimeDescriptor, ExternalRuntimesReadNoBundle) {
  TempDir dir;
  const std::string root = dir.Sub("runtime");
  for (const std::string host : {"grok_build", "qwen_code"}) {
    const std::string path = root + "/" + host + ".json";
    Put(path, Encode(External(host)));
    // The Node path names nothing: an external runtime never looks at it.
    errors::Result<LoadedRuntimeDescriptor> got =
        LoadRuntimeDescriptor(sync::Background(), path, PySHA256File(path), root,
                              "/nonexistent/node", "/nonexistent", {});
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().Message();
    // The bundle stays empty for these hosts, so code that uses a loaded descriptor must test it
    // before reading it.
    EXPECT_FALSE(got->bundle.has_value());
    EXPECT_EQ(got->descriptor.host_id, host);
  }
}

// The table covers rules on the text alone; the part after it needs a real directory. "a/./b" and
// "a/" would stay below the root, but they are refused because they are not in clean form, with
// the same message as a real escape.
TEST(DescriptorPaths, Rules) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a/b", ""},
      {"", "acp: descriptor path must be POSIX-relative"},
      {"/a", "acp: descriptor path must be POSIX-relative"},
      {"a\\b", "acp: descriptor path must be POSIX-relative"},
      {".", "acp: descriptor path escapes runtime root"},
      {"..", "acp: descriptor path escapes runtime root"},
      {"../a", "acp: descriptor path escapes runtime root"},
      {"a/./b", "acp: descriptor path escapes runtime root"},
      {"a/", "acp: descriptor path escapes runtime root"},
  };
  for (const Case& c : cases) {
    errors::Result<std::string> got = SafeDescriptorRelative(c.path);
    if (c.want.empty()) {
      // An accepted path comes back unchanged.
      EXPECT_EQ(got.value(), c.path);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }
  TempDir dir;
  // The same file inside and outside the root, so the two links differ only in where they lead.
  Put(dir.Sub("root/inside/f"), "x");
  Put(dir.Sub("elsewhere/f"), "x");
  Link(dir.Sub("root/inside"), dir.Sub("root/in-link"));
  Link(dir.Sub("elsewhere"), dir.Sub("root/out-link"));
  // A link whose target stays inside the root is accepted; one leading out is not.
  EXPECT_EQ(ResolveRuntimePath(dir.Sub("root"), "in-link/f").value(), dir.Sub("root/in-link/f"));
  // As text "out-link/f" breaks no rule; the escape appears only when the link is resolved.
  EXPECT_EQ(ResolveRuntimePath(dir.Sub("root"), "out-link/f").error().Message(),
            "acp: descriptor path escapes runtime root");
  // A path that does not exist is an error, so this function cannot be used to name a file that is
  // still to be created.
  EXPECT_FALSE(ResolveRuntimePath(dir.Sub("root"), "missing").has_value());
}

}  // namespace
}  // namespace darovidiz::acp
