/*
 * Pins which launch registrations the generic route accepts and the exact text of its refusals.
 * Byte builders craft Mach-O and ELF images in memory; tests write them to a temporary directory
 * and hand the paths to the verifiers. For whole registrations, fixture methods put the files on
 * disk, hash them and return matching options, which a test may then change before calling
 * NewGenericAdapter. Digests are taken when the options are built, so a file edited afterwards no
 * longer matches them. Since messages are compared word for word, rewording an error or moving one
 * check ahead of another can break a case here.
 */
#include "acp/artifacts/generic.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/macho.h"
#include "acp/artifacts/module_tree.h"

namespace darovidiz::acp {
namespace {

// Writes the bytes by shifting rather than by copying memory, so the result doesn't depend on the
// byte order of the machine running the test. 0xfeedfacf becomes fe ed fa cf when big is set and
// cf fa ed fe otherwise.
void Append32(std::string& out, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    // For i = 0 the shift is 24 in big-endian order, which emits the top byte first, and 0 in
    // little-endian order, which emits the low byte first.
    const int shift = big ? 24 - 8 * i : 8 * i;
    out += static_cast<char>((v >> shift) & 0xff);
  }
}

// A thin Mach-O image: header (64-bit when wide) and one load command of 16 bytes.
std::string Thin(uint32_t file_type, bool wide = true, bool big = false) {
  std::string s;
  // The magic goes through the same byte order as every other field, and that is how a reader
  // learns the order of the rest. The cputype below stays x86_64 even for the 32-bit layout.
  Append32(s, wide ? 0xfeedfacf : 0xfeedface, big);
  Append32(s, 0x01000007, big);  // cputype x86_64
  Append32(s, 3, big);           // cpusubtype
  Append32(s, file_type, big);
  Append32(s, 1, big);   // ncmds
  // Must equal the total size of the load commands that follow. Here that is the single 16-byte
  // command, whose own size field repeats the 16.
  Append32(s, 16, big);  // sizeofcmds
  Append32(s, 0, big);   // flags
  // Only the 64-bit header has this trailing reserved word. The header is therefore 32 bytes when
  // wide and 28 otherwise, and the whole image 48 or 44 bytes.
  if (wide) Append32(s, 0, big);
  Append32(s, 0x19, big);  // LC_SEGMENT_64
  Append32(s, 16, big);
  Append32(s, 0, big);
  Append32(s, 0, big);
  return s;
}

// Builds a universal file: an 8-byte header, one table entry per slice, then the slices back to
// back. The header and table are big-endian whatever order the slices use. Every entry names the
// same architecture, so the accepted cases also show that repeated architectures are no reason for
// refusal.
std::string Fat(const std::vector<std::string>& slices, bool wide = false) {
  std::string s;
  Append32(s, wide ? 0xcafebabf : 0xcafebabe, true);
  Append32(s, static_cast<uint32_t>(slices.size()), true);
  // A narrow entry is five 32-bit words, 20 bytes. The wide one has 64-bit offset and size fields
  // plus a reserved word, 32 bytes.
  const size_t entry = wide ? 32 : 20;
  // The first slice starts right after the table. Two 48-byte slices in the narrow form get
  // offsets 8 + 2 * 20 = 48 and 96; in the wide form 8 + 2 * 32 = 72 and 120.
  size_t offset = 8 + entry * slices.size();
  std::string body;
  for (const std::string& slice : slices) {
    Append32(s, 0x01000007, true);
    Append32(s, 3, true);
    if (wide) {
      // The upper half of the 64-bit offset. In big-endian order it comes before the lower half,
      // and it is zero because these files are tiny. The size below is split the same way.
      Append32(s, 0, true);
      Append32(s, static_cast<uint32_t>(offset), true);
      Append32(s, 0, true);
      Append32(s, static_cast<uint32_t>(slice.size()), true);
      Append32(s, 0, true);
      Append32(s, 0, true);
    } else {
      Append32(s, static_cast<uint32_t>(offset), true);
      Append32(s, static_cast<uint32_t>(slice.size()), true);
      // The alignment is stored as a power of two, so 0 means 2^0 = 1 byte, which is what allows
      // the slices to be packed without padding.
      Append32(s, 0, true);
    }
    offset += slice.size();
    body += slice;
  }
  return s + body;
}

// An ELF image of this machine: its header, then count program headers, the first of type first.
std::string Elf(uint16_t type, uint32_t first, uint16_t count = 1, unsigned char cls = ELFCLASS64) {
  // Value-initialisation zeroes the fields that aren't set below, so the image bytes are the same
  // on every run.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  // Changes only the class byte. The structures keep their 64-bit layout even for ELFCLASS32, so
  // that case differs from an accepted image in this one byte.
  h.e_ident[EI_CLASS] = cls;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = type;
#if defined(__aarch64__)
  h.e_machine = EM_AARCH64;
#else
  h.e_machine = EM_X86_64;
#endif
  h.e_version = EV_CURRENT;
  // Nonzero so that the entry-point check passes; the "no entry point" case clears it again.
  h.e_entry = 0x1000;
  // The program headers follow the ELF header directly, so header i sits at sizeof(Elf64_Ehdr) + i
  // * sizeof(Elf64_Phdr). One case below relies on this to patch a header in place.
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = count;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  // With a count of 0 nothing is appended and first has no effect, which is how "no program
  // headers" is made.
  for (uint16_t i = 0; i < count; ++i) {
    Elf64_Phdr ph{};
    ph.p_type = i == 0 ? first : PT_LOAD;
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  }
  return out;
}

// On Linux this machine's own executables are ELF images: executables and position-independent
// executables run, shared libraries, objects and images of another class or machine do not.
TEST(NativeELF, ExecutablesOfThisMachineOnly) {
#if !defined(__linux__) || !(defined(__x86_64__) || defined(__aarch64__))
  GTEST_SKIP() << "native executables here are not ELF images";
#else
  std::string other_machine = Elf(ET_EXEC, PT_LOAD);
  // e_machine is little-endian, so this flips bits in its low byte: 0x3e (x86-64) becomes 0x41 and
  // 0xb7 (AArch64) becomes 0xc8. Either way the value no longer names this machine.
  other_machine[offsetof(Elf64_Ehdr, e_machine)] ^= 0x7f;
  std::string no_entry = Elf(ET_EXEC, PT_LOAD);
  std::memset(no_entry.data() + offsetof(Elf64_Ehdr, e_entry), 0, 8);
  std::string cut_headers = Elf(ET_DYN, PT_LOAD, 3);
  // The header still announces three program headers while the last one lacks its final byte, so a
  // reader has to compare the table's end with the file size.
  cut_headers.resize(cut_headers.size() - 1);
  const std::pair<std::string, std::string> accepted[] = {
      {"executable", Elf(ET_EXEC, PT_LOAD)},
      {"position-independent executable", Elf(ET_DYN, PT_INTERP)},
      {"interpreter after other headers",
       [] {
         // Replaces the third PT_LOAD header, at 64 + 2 * 56 = 176, with PT_INTERP. It is accepted
         // only if the search for an interpreter goes through the table instead of stopping at the
         // first header.
         std::string s = Elf(ET_DYN, PT_LOAD, 3);
         Elf64_Phdr ph{};
         ph.p_type = PT_INTERP;
         std::memcpy(s.data() + sizeof(Elf64_Ehdr) + 2 * sizeof ph, &ph, sizeof ph);
         return s;
       }()},
  };
  // Shared libraries and position-independent executables are both ET_DYN. What separates the
  // "shared library" row from the accepted ones is the absence of a PT_INTERP header. "header
  // only" is one byte short of a full ELF header.
  const std::pair<std::string, std::string> refused[] = {
      {"shared library", Elf(ET_DYN, PT_LOAD, 2)},
      {"object", Elf(ET_REL, PT_LOAD)},
      {"core", Elf(ET_CORE, PT_LOAD)},
      {"32-bit class", Elf(ET_EXEC, PT_LOAD, 1, ELFCLASS32)},
      {"another machine", other_machine},
      {"no entry point", no_entry},
      {"program headers cut short", cut_headers},
      {"no program headers", Elf(ET_DYN, PT_INTERP, 0)},
      {"header only", Elf(ET_EXEC, PT_LOAD).substr(0, sizeof(Elf64_Ehdr) - 1)},
  };
  TempDir dir;
  // Shared by both loops, so refused images never reuse the path of an accepted one.
  int n = 0;
  for (const auto& [name, bytes] : accepted) {
    const std::string path = dir.Sub("elf" + std::to_string(n++));
    Put(path, bytes, true);
    EXPECT_TRUE(NativeELFExecutable(BytesSource(bytes))) << name;
    EXPECT_TRUE(VerifyGenericNativeExecutable(path).has_value()) << name;
  }
  for (const auto& [name, bytes] : refused) {
    const std::string path = dir.Sub("elf" + std::to_string(n++));
    Put(path, bytes, true);
    EXPECT_FALSE(NativeELFExecutable(BytesSource(bytes))) << name;
    errors::Status got = VerifyGenericNativeExecutable(path);
    // Fatal on purpose: the next line reads the error, which exists only when the check failed.
    ASSERT_FALSE(got.has_value()) << name;
    // The message speaks of Mach-O even where ELF is the native format, because one text covers
    // both.
    EXPECT_EQ(got.error().Message(), "acp: executable is not a native Mach-O application") << name;
  }
  // A real program of this machine, copied to a file of its own.
  std::ifstream in("/bin/true", std::ios::binary);
  std::stringstream real;
  real << in.rdbuf();
  // If the program could not be read, the stream stays empty and the test stops here rather than
  // reporting a confusing refusal.
  ASSERT_FALSE(real.str().empty());
  // The copy also makes the path a regular file, since the verifier refuses links and the
  // installed program may be one.
  Put(dir.Sub("true"), real.str(), true);
  EXPECT_TRUE(VerifyGenericNativeExecutable(dir.Sub("true")).has_value());
#endif
}

TEST(MachO, ThinAndFatHeadersFromCraftedBytes) {
  // An empty want means the image must be accepted. A fat file has two distinct refusals: a
  // well-formed slice that isn't an executable gives "not a Mach-O application", while an
  // unreadable slice gives "not a native Mach-O application". The truncated case keeps 36 of 48
  // bytes, the full header and 4 bytes of the command. The ELF literal is split after \x7f because
  // the E would otherwise be read as another hex digit.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"thin 64 executable", Thin(2), ""},
      {"thin 32 executable", Thin(2, false), ""},
      {"thin big-endian executable", Thin(2, true, true), ""},
      {"thin dylib", Thin(6), "acp: executable is not a native Mach-O application"},
      {"thin object", Thin(1), "acp: executable is not a native Mach-O application"},
      {"fat executables", Fat({Thin(2), Thin(2, false)}), ""},
      {"fat 64 executables", Fat({Thin(2), Thin(2)}, true), ""},
      {"fat with a dylib slice", Fat({Thin(2), Thin(6)}),
       "acp: executable is not a Mach-O application"},
      {"fat with a broken slice", Fat({Thin(2), "garbage garbage garbage garbage"}),
       "acp: executable is not a native Mach-O application"},
      {"truncated commands", Thin(2).substr(0, 36),
       "acp: executable is not a native Mach-O application"},
      {"script", "#!/bin/sh\nexec true\n", "acp: executable is not a native Mach-O application"},
      {"elf",
       "\x7f"
       "ELF\x02\x01\x01" +
           std::string(60, '\0'),
       "acp: executable is not a native Mach-O application"},
      {"empty", "", "acp: executable is not a native Mach-O application"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.Sub("bin" + std::to_string(n++));
    Put(path, c.bytes, true);
    errors::Status got = VerifyGenericNativeExecutable(path);
    if (c.want.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // The linked file holds bytes that pass when reached directly, so the refusal is due to the link
  // alone.
  Put(dir.Sub("real"), Thin(2), true);
  Link(dir.Sub("real"), dir.Sub("alias"));
  EXPECT_EQ(VerifyGenericNativeExecutable(dir.Sub("alias")).error().Message(),
            "acp: native executable is indirect or unavailable");
  // The reader reports the file type of every slice in table order, the dylib included; judging
  // those types is left to the verifier.
  EXPECT_EQ(FatMachOFileTypes(BytesSource(Fat({Thin(2), Thin(6)}))).value(),
            (std::vector<uint32_t>{2, 6}));
}

TEST(GenericProfiles, TableAndRevisions) {
  std::optional<GenericProfile> copilot = GenericProfileForHost("github_copilot");
  ASSERT_TRUE(copilot.has_value());
  EXPECT_EQ(copilot->arguments, (std::vector<std::string>{"--acp", "--stdio"}));
  EXPECT_EQ(copilot->provider, "github_copilot");
  EXPECT_EQ(copilot->model_option_id, "model");
  copilot->arguments.clear();  // a copy: the table keeps its row
  EXPECT_EQ(GenericProfileForHost("github_copilot")->arguments.size(), 2u);
  // A host outside the table gives nullopt, not a default row.
  EXPECT_FALSE(GenericProfileForHost("codex").has_value());
  // This host has a row, yet NewGenericAdapter refuses it (the "mistral" case below). Being in the
  // table doesn't mean being launchable.
  EXPECT_TRUE(GenericProfileForHost("mistral_vibe")->arguments.empty());
  EXPECT_EQ(GenericLaunchPolicyRevision("cursor"), "cursor-package-node-v1");
  EXPECT_EQ(GenericLaunchPolicyRevision("auggie"), "generic-acp-auggie-updater-off-v1");
  EXPECT_EQ(GenericLaunchPolicyRevision("goose"), "generic-acp-native-or-package-v2");
  EXPECT_EQ(GenericLaunchPolicyRevision("cline"), "generic-acp-v1");
  // An unknown host gets the same revision as cline, so the revision string can't be used to tell
  // whether a host is registered.
  EXPECT_EQ(GenericLaunchPolicyRevision("nobody"), "generic-acp-v1");
}

class GenericAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.Sub("work")); }

  // A native route of host whose executable (named name) holds bytes.
  GenericOptions Native(const std::string& host, const std::string& name,
                        const std::string& bytes = "#!/bin/sh\n") {
    // The counter goes into a directory name rather than the file name, because the last path
    // element must match the profile's accepted names.
    const std::string exe = dir_.Sub("native/" + std::to_string(++made_) + "/" + name);
    Put(exe, bytes, true);
    GenericOptions o;
    // Dereferences the lookup unchecked, so host must be in the table.
    o.profile = *GenericProfileForHost(host);
    o.executable = exe;
    o.cwd = dir_.Sub("work");
    o.version = "1.2.3";
    // Must come after Put, since it hashes the file on disk.
    o.artifact_digest = PySHA256File(exe);
    // An explicit list keeps launches independent of the test process's environment. The second
    // entry is there to be dropped by the allow-list.
    o.environment = std::vector<std::string>{"HOME=/h", "VANTOREL_MCP_CAPABILITY=x"};
    return o;
  }

  // A package route of host: Node with an npm package below pkg/.
  GenericOptions Package(const std::string& host, const std::string& package,
                         const std::string& bin) {
    // The interpreter is a real Mach-O image, not the default script, and inherits version 1.2.3,
    // which the manifest below has to repeat.
    GenericOptions o = Native(host, "node", Thin(2));
    const std::string root = dir_.Sub("pkg/" + std::to_string(++made_));
    // The key is spelled "Version" and the package still passes, so manifest keys are matched
    // without regard to case. The dependency named here must exist under node_modules, which the
    // second Put below provides.
    Put(root + "/package.json", "{\"name\":\"" + package + "\",\"Version\":\"1.2.3\",\"bin\":{\"" +
                                    bin +
                                    "\":\"dist/cli.js\"},\"dependencies\":{\"@s/dep\":\"1\"}}");
    Put(root + "/dist/cli.js", "console.log(1)\n");
    Put(root + "/node_modules/@s/dep/package.json", "{}");
    o.entry = root + "/dist/cli.js";
    o.entry_digest = PySHA256File(o.entry);
    o.module_root = root;
    // Taken last, once every package file is in place; a file added later makes the tree differ
    // from this digest.
    o.module_tree_digest = ModuleTreeDigest(root).value();
    return o;
  }

  TempDir dir_;
  int made_ = 0;  // each registration gets files of its own
};

TEST_F(GenericAdapterTest, NativeAndPackageLaunches) {
  // Passes although the profile's accepted names are lower case, so the file name's case is
  // ignored.
  GenericOptions cline = Native("cline", "Cline.EXE");
  cline.additional_arguments = {"--verbose"};
  auto a = NewGenericAdapter(cline);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  LaunchSpec spec = (*a)->Launch();
  // The order is executable, the profile's arguments, then the additional ones. On a package route
  // the entry script comes directly after the interpreter, as the gemini launch below shows.
  EXPECT_EQ(spec.argv, (std::vector<std::string>{cline.executable, "--acp", "--verbose"}));
  EXPECT_EQ(*spec.env, std::vector<std::string>{"HOME=/h"});
  EXPECT_EQ(spec.profile_id, "generic-acp:cline:1.2.3:" + cline.artifact_digest);
  EXPECT_EQ(spec.executable_sha256, cline.artifact_digest);
  EXPECT_FALSE(spec.omit_empty_mcp_servers);
  EXPECT_TRUE(spec.Validate().has_value());

  GenericOptions claw = Native("openclaw", "openclaw");
  EXPECT_TRUE((*NewGenericAdapter(claw))->Launch().omit_empty_mcp_servers);

  GenericOptions gemini = Package("gemini", "@google/gemini-cli", "gemini");
  auto g = NewGenericAdapter(gemini);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ((*g)->Launch().argv,
            (std::vector<std::string>{gemini.executable, gemini.entry, "--acp"}));

  GenericOptions auggie = Package("auggie", "@augmentcode/auggie", "auggie");
  // Even from an empty environment the launch carries the updater switch, so the adapter adds it
  // itself instead of passing it through.
  auggie.environment = std::vector<std::string>{};
  auto au = NewGenericAdapter(auggie);
  ASSERT_TRUE(au.has_value()) << au.error().Message();
  EXPECT_EQ(*(*au)->Launch().env, std::vector<std::string>{"AUGMENT_DISABLE_AUTO_UPDATE=1"});

  // Two registrations that differ only in version get different connections.
  GenericOptions other = cline;
  // A native route has no manifest to compare the version with, so changing it alone still
  // registers. The version is part of profile_id, which is why the two ids differ.
  other.version = "1.2.4";
  EXPECT_NE((*NewGenericAdapter(other))->Launch().profile_id, spec.profile_id);
  // A script under the right name passes for a host outside the first wave.
  EXPECT_TRUE(NewGenericAdapter(Native("kimi_code", "kimi")).has_value());
}

// Sets a variable of this test process for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
};

TEST_F(GenericAdapterTest, WithoutAListTheLaunchTakesTheDaemonsEnvironmentThroughTheAllowList) {
  const ScopedEnv home("HOME", "/home/dev");
  const ScopedEnv key("OPENAI_API_KEY", "sk-daemon-secret");
  const ScopedEnv db("DATABASE_URL", "postgres://u:p@db/core");
  const ScopedEnv token("VANTOREL_DESKTOP_TOKEN", "secret-token");
  // A second spelling of PATH: the first entry of the name wins instead of refusing the launch.
  const ScopedEnv path("Path", "/second");
  GenericOptions o = Native("opencode", "opencode");
  // nullopt asks for the daemon's environment, unlike an empty list, which asks for no variables
  // at all.
  o.environment.reset();
  auto a = NewGenericAdapter(o);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  const std::vector<std::string> env = *(*a)->Launch().env;
  std::string joined;
  // The line feed after each entry lets the searches below match a value up to its end:
  // "HOME=/home/dev\n" would not match a longer path.
  for (const std::string& e : env) joined += e + "\n";
  EXPECT_NE(joined.find("HOME=/home/dev\n"), std::string::npos) << joined;
  // Needs PATH to be set in the test process, because a std::string can't be built from a null
  // pointer.
  EXPECT_NE(joined.find("PATH=" + std::string(::getenv("PATH")) + "\n"), std::string::npos)
      << joined;
  for (const char* gone : {"sk-daemon-secret", "postgres://", "secret-token", "/second"}) {
    EXPECT_EQ(joined.find(gone), std::string::npos) << gone << " in " << joined;
  }
  // The launch list is sorted, so its order doesn't depend on how the process environment happens
  // to be laid out.
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  // An explicit list, even an empty one, is the launch's environment: nothing is inherited.
  o.environment = std::vector<std::string>{};
  EXPECT_TRUE((*NewGenericAdapter(o))->Launch().env->empty());
}

TEST(FilterInheritedEnvironment, KeepsEachNamesFirstEntryInOrder) {
  // "noequals" and "=x" have no name and are dropped. "home=/h" beats the later "HOME=/other" and
  // keeps its own spelling, while "EMPTY=" stays because only the name has to be non-empty. No
  // allow-list is applied at this stage.
  EXPECT_EQ(FilterInheritedEnvironment({"PATH=/a", "noequals", "=x", "home=/h", "Path=/b",
                                        "HOME=/other", "LANG=C", "EMPTY="}),
            (std::vector<std::string>{"PATH=/a", "home=/h", "LANG=C", "EMPTY="}));
}

TEST_F(GenericAdapterTest, RegistrationSteps) {
  using Edit = std::function<void(GenericOptions&)>;
  // All bases are built before the first edit runs, so each needs its own files. Several edits
  // break more than one rule, and want then fixes which check speaks first. Removing node_modules
  // also changes the module tree, for example, but the missing dependency must be reported.
  struct Case {
    std::string name;
    GenericOptions base;
    Edit edit;
    std::string want;
  } cases[] = {
      {"label differs", Native("cline", "cline"), [](GenericOptions& o) { o.profile.label = "C"; },
       "acp: generic profile is not registered"},
      {"unknown host", Native("cline", "cline"), [](GenericOptions& o) { o.profile.host_id = "x"; },
       "acp: generic profile is not registered"},
      {"mistral", Native("mistral_vibe", "vibe-acp", Thin(2)), [](GenericOptions&) {},
       "acp: Mistral Vibe published native artifact requires qualification; Python launchers are "
       "unsupported"},
      {"relative cwd", Native("cline", "cline"), [](GenericOptions& o) { o.cwd = "work"; },
       "acp: generic route requires absolute paths and reviewed version/digest"},
      {"bad version", Native("cline", "cline"), [](GenericOptions& o) { o.version = "-1"; },
       "acp: generic route requires absolute paths and reviewed version/digest"},
      {"first-wave arguments", Native("goose", "goose", Thin(2)),
       [](GenericOptions& o) { o.additional_arguments = {"x"}; },
       "acp: additional arguments are unavailable for this reviewed launch policy"},
      {"goose entry", Native("goose", "goose", Thin(2)),
       [](GenericOptions& o) { o.entry = "/x/cli.js"; },
       "acp: this profile requires its direct native binary; secondary loaders are unsupported"},
      {"copilot entry", Native("github_copilot", "copilot", Thin(2)),
       [](GenericOptions& o) { o.entry = "/x/cli.js"; },
       "acp: this profile requires its direct native binary; secondary loaders are unsupported"},
      {"gemini under bun", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) {
         // No file named bun is ever created, so the interpreter's name has to be judged before
         // the file is opened.
         o.executable = std::filesystem::path(o.executable).parent_path() / "bun";
       },
       "acp: this npm recipe requires its direct Node interpreter"},
      {"native proof leftovers", Native("goose", "goose", Thin(2)),
       [](GenericOptions& o) { o.module_root = "/x"; },
       "acp: native route contains unexpected interpreter proof"},
      {"goose script", Native("goose", "goose"), [](GenericOptions&) {},
       "acp: executable is not a native Mach-O application"},
      {"wrong name", Native("cline", "clyne"), [](GenericOptions&) {},
       "acp: generic route executable does not match its profile"},
      {"entry is the root", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { o.entry = o.module_root; },
       "acp: generic entry must be inside the module root"},
      {"exe entry", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { o.entry = o.module_root + "/bin/tool.EXE"; },
       "acp: native package entries require a direct executable route"},
      {"pinned entry missing", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { o.module_tree_digest = ""; },
       "acp: interpreter route requires pinned entry and module tree"},
      {"npm name", Package("gemini", "@google/other", "gemini"), [](GenericOptions&) {},
       "acp: npm package name or version does not match the reviewed recipe"},
      {"npm version", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { o.version = "1.2.4"; },
       "acp: npm package name or version does not match the reviewed recipe"},
      {"npm bin", Package("gemini", "@google/gemini-cli", "other"), [](GenericOptions&) {},
       "acp: npm bin entry does not match the pinned entry"},
      {"npm dependency missing", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { std::filesystem::remove_all(o.module_root + "/node_modules"); },
       "acp: npm required dependency is outside the pinned package tree or unavailable"},
      {"entry digest", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { o.entry_digest = std::string(64, 'a'); },
       "acp: generic entry digest changed"},
      {"module tree", Package("gemini", "@google/gemini-cli", "gemini"),
       [](GenericOptions& o) { Put(o.module_root + "/new.js", ""); },
       "acp: generic module tree changed"},
      {"executable digest", Native("cline", "cline"),
       [](GenericOptions& o) { o.artifact_digest = std::string(64, 'a'); },
       "acp: generic executable digest changed"},
      {"devin unreviewed", Native("devin", "devin"), [](GenericOptions&) {},
       "acp: Devin executable version or digest is not reviewed"},
      {"bad environment", Native("cline", "cline"),
       [](GenericOptions& o) {
         // In an explicit list, names equal but for case are an error. The inherited environment
         // instead keeps the first entry.
         o.environment = std::vector<std::string>{"PATH=a", "Path=b"};
       },
       "acp: duplicate process environment key"},
      {"cursor profile home", Native("cline", "cline"),
       [](GenericOptions& o) { o.cursor_profile_home = "/p"; },
       "acp: Cursor account profile is unavailable or unqualified"},
      {"nine arguments", Native("cline", "cline"),
       [](GenericOptions& o) { o.additional_arguments.assign(9, "a"); },
       "acp: generic route has too many additional arguments"},
      {"long argument", Native("cline", "cline"),
       [](GenericOptions& o) { o.additional_arguments = {std::string(257, 'a')}; },
       "acp: generic route has an invalid additional argument"},
      {"empty argument", Native("cline", "cline"),
       [](GenericOptions& o) { o.additional_arguments = {""}; },
       "acp: generic route has an invalid additional argument"},
      {"line feed argument", Native("cline", "cline"),
       [](GenericOptions& o) { o.additional_arguments = {"a\nb"}; },
       "acp: generic route has an invalid additional argument"},
  };
  for (const Case& c : cases) {
    // The case is const, so the edit works on a copy. Files that an edit touches are changed on
    // disk all the same.
    GenericOptions o = c.base;
    c.edit(o);
    auto got = NewGenericAdapter(o);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  GenericOptions eight = Native("cline", "cline");
  // The largest input allowed on both limits: eight arguments of 256 bytes. The cases above go one
  // past each, with nine arguments and with 257 bytes.
  eight.additional_arguments.assign(8, std::string(256, 'a'));
  EXPECT_TRUE(NewGenericAdapter(eight).has_value());
  GenericOptions profile_home = Native("cline", "cline");
  profile_home.cursor_profile_home = "/p";
  // Checks the error's identity as well as its text, so callers can rely on errors::Is. The host
  // here is cline: a profile home is refused for it too.
  EXPECT_TRUE(errors::Is(NewGenericAdapter(profile_home).error(), kErrCursorAccountProfile));
}

class CursorPackageTest : public GenericAdapterTest {
 protected:
  GenericOptions Cursor(const std::string& script,
                        const std::string& manifest =
                            R"({"name":"@anysphere/agent-cli-runtime","private":true,)"
                            R"("dependencies":{"ws":"8"}})") {
    const std::string root = dir_.Sub("cursor");
    // Every call rebuilds the same directory, so options from an earlier call then describe files
    // that have been replaced. Use only the result of the latest call.
    std::filesystem::remove_all(root);
    Put(root + "/node", Fat({Thin(2), Thin(2)}), true);
    Put(root + "/index.js", script);
    Put(root + "/package.json", manifest);
    Put(root + "/node_modules/ws/package.json", "{}");
    GenericOptions o;
    o.profile = *GenericProfileForHost("cursor");
    o.executable = root + "/node";
    o.entry = root + "/index.js";
    o.module_root = root;
    o.cwd = dir_.Sub("work");
    // A date and time followed by a commit part. The script passed in has to register this same
    // string to be accepted.
    o.version = "2025.11.25-18-30-01-abc1234";
    o.artifact_digest = PySHA256File(o.executable);
    o.entry_digest = PySHA256File(o.entry);
    o.module_tree_digest = ModuleTreeDigest(root).value();
    o.environment = std::vector<std::string>{};
    return o;
  }
  // Yields the script fragment that registers the version, with the version as a quoted constant.
  static std::string Registration(const std::string& version) {
    return R"(x.on("option:version",(()=>{const v=")" + version + R"(";console.log(v)}));)";
  }
};

TEST_F(CursorPackageTest, PackageRules) {
  // Text on both sides shows that the registration is found inside a larger script.
  const std::string ok_script = "prelude;" + Registration("2025.11.25-18-30-01-abc1234") + "rest";
  auto ok = NewGenericAdapter(Cursor(ok_script));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->Launch().argv[2], "acp");

  // One message covers these refusals, so a case can't show which rule fired. Each therefore
  // departs from the accepted package in as little as possible.
  const std::string kRefused =
      "acp: Cursor requires its direct packaged Node, index.js and matching embedded version";
  struct Case {
    std::string name;
    // A function rather than ready options: building the cases up front would leave them all
    // pointing at the directory written last.
    std::function<GenericOptions()> make;
  } cases[] = {
      {"twice",
       [&] {
         // Both registrations carry the right version, so the refusal comes from the repetition.
         return Cursor(Registration("2025.11.25-18-30-01-abc1234") +
                       Registration("2025.11.25-18-30-01-abc1234"));
       }},
      {"other version", [&] { return Cursor(Registration("2025.11.26-abc1234")); }},
      {"no commit",
       [&] {
         // Script and options agree on this version, so only its form, lacking the commit part,
         // can be at fault.
         GenericOptions o = Cursor(Registration("2025.11.25"));
         o.version = "2025.11.25";
         return o;
       }},
      {"no dependencies",
       [&] {
         return Cursor(ok_script, R"({"name":"@anysphere/agent-cli-runtime","private":true})");
       }},
      {"not private",
       [&] {
         return Cursor(ok_script, R"({"name":"@anysphere/agent-cli-runtime","dependencies":{}})");
       }},
      {"arguments",
       [&] {
         GenericOptions o = Cursor(ok_script);
         o.additional_arguments = {"--x"};
         return o;
       }},
      {"entry elsewhere",
       [&] {
         GenericOptions o = Cursor(ok_script);
         o.entry = o.module_root + "/lib/index.js";
         return o;
       }},
      {"node not Mach-O",
       [&] {
         GenericOptions o = Cursor(ok_script);
         // One dylib slice is enough to refuse the interpreter, even though the other slice is an
         // executable.
         Put(o.executable, Fat({Thin(2), Thin(6)}), true);
         return o;
       }},
  };
  for (const Case& c : cases) {
    // Calls the package check directly, so no other registration step can refuse the options
    // first.
    errors::Status got = ValidateCursorPackage(c.make());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), kRefused) << c.name;
  }
  // An empty dependency object is accepted.
  EXPECT_TRUE(ValidateCursorPackage(
                  Cursor(ok_script, R"({"Name":"@anysphere/agent-cli-runtime","private":true,)"
                                    R"("dependencies":{}})"))
                  .has_value());
}

}  // namespace
}  // namespace darovidiz::acp
