/*
 * Selects, from one catalog snapshot, the servers that a session reaches through a single bridge
 * process, and builds that process's descriptor beside those of the direct servers. Resolve reads
 * the snapshot once and uses it for the selection, the direct descriptors and the digest. Servers
 * whose descriptor fails are added to scope.unavailable while the bridge is assembled, so the
 * digest has to be taken after that loop. VantbridgeConfig, given the same snapshot contents and
 * scope, arrives at the same digest, because both go through VantbridgeDigest.
 */
#include "mcpregistry/vantbridge_config.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "mcpregistry/json_form.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpregistry {

Result<VantbridgeConfiguration> ReadVantbridgeConfig(std::string_view path,
                                                     const VantbridgeScope& scope) {
  return SelectVantbridgeConfig(
      DZ_TRY(ReadGlobalSnapshot(path, scope.harness, scope.session, scope.project)), scope);
}

Result<VantbridgeConfiguration> SelectVantbridgeConfig(GlobalSnapshot snapshot,
                                                       const VantbridgeScope& scope) {
  VantbridgeConfiguration out;
  out.snapshot = std::move(snapshot);
  for (const GlobalServer& s : out.snapshot.servers) {
    static const std::vector<std::string> kNone;
    if (!s.allow_cross_provider ||
        ManagedComputerDescriptor(s.id, s.command, s.args ? *s.args : kNone) || !s.enabled) {
      continue;
    }
    // harnesses is dereferenced only when all_connected is false, so such a server must carry a
    // list. An all_connected server needs an automatic-eligible scope even if it also names this
    // harness; one that is merely listed is taken either way.
    const bool granted = s.all_connected || std::find(s.harnesses->begin(), s.harnesses->end(),
                                                      scope.harness) != s.harnesses->end();
    if (!granted || (s.all_connected && !scope.automatic_eligible)) continue;
    out.selected.push_back(s);
  }
  // The id order fixes the order of the environment numbers and digest parts in Resolve, whatever
  // order the catalog uses.
  std::sort(out.selected.begin(), out.selected.end(),
            [](const GlobalServer& a, const GlobalServer& b) { return a.id < b.id; });
  std::set<std::string_view> seen;
  for (const std::string& id : scope.unavailable) {
    const bool selected = std::any_of(out.selected.begin(), out.selected.end(),
                                      [&](const GlobalServer& s) { return s.id == id; });
    // Each unavailable id must name a selected server and appear once: with a and b selected, [a]
    // passes, while [c] and [a, a] fail.
    if (!selected || !seen.insert(id).second) return errors::Fail(kErrInvalidUnavailableRoute);
  }
  return out;
}

std::string VantbridgeDigest(const GlobalSnapshot& snapshot, const VantbridgeScope& scope) {
  JSONForm w(false);
  w.BeginObject();
  w.Key("Version").String("vantorel.vantbridge.v1");
  w.Key("Scope").BeginObject();
  w.Key("harness").String(scope.harness);
  w.Key("session").String(scope.session);
  w.Key("project").String(scope.project);
  w.Key("automaticEligible").Bool(scope.automatic_eligible);
  if (!scope.unavailable.empty()) {
    w.Key("unavailable").BeginArray();
    for (const std::string& id : scope.unavailable) w.String(id);
    w.EndArray();
  }
  w.EndObject();
  w.Key("Snapshot");
  AppendGlobalSnapshot(w, snapshot);
  w.EndObject();
  return platform::crypto::SHA256Hex(w.Take());
}

Result<VantbridgeConfiguration> VantbridgeConfig(std::string_view path,
                                                 const VantbridgeScope& scope) {
  VantbridgeConfiguration c = DZ_TRY(ReadVantbridgeConfig(path, scope));
  c.digest = VantbridgeDigest(c.snapshot, scope);
  return c;
}

std::string VantbridgeEnvName(size_t index) {
  // 24 prefix characters, up to 20 digits of a 64-bit index and the terminator need 45 bytes. The
  // width is a minimum: 7 gives 007, 1000 keeps four digits.
  char buf[48];
  std::snprintf(buf, sizeof buf, "VANTOREL_VANTBRIDGE_ENV_%03zu", index);
  return buf;
}

VantbridgeResolver::VantbridgeResolver(std::string catalog, const Registry* registry,
                                       std::string executable, Options env_options)
    : catalog_(std::move(catalog)),
      registry_(registry),
      executable_(std::move(executable)),
      env_options_(std::move(env_options)) {}

Result<std::vector<acp::MCPServerStdio>> VantbridgeResolver::Resolve(
    std::string_view harness, std::string_view session, std::string_view project,
    bool automatic_eligible) const {
  VantbridgeScope scope{
      std::string(harness), std::string(session), std::string(project), automatic_eligible, {}};
  VantbridgeConfiguration config = DZ_TRY(ReadVantbridgeConfig(catalog_, scope));
  std::vector<acp::MCPServerStdio> out =
      DZ_TRY(ResolveGlobalDescriptors(catalog_, harness, automatic_eligible, config.snapshot,
                                      /*skip_cross_provider=*/true, executable_, env_options_));
  if (!config.selected.empty()) {
    if (executable_.empty() || !executable_.starts_with("/")) {
      return errors::Fail(kErrVantbridgeUnavailable);
    }
    std::unique_ptr<Registry> plain = Registry::Empty(env_options_);
    acp::MCPServerStdio bridge;
    bridge.name = std::string(kVantbridgeName);
    bridge.command = executable_;
    std::vector<std::string> parts;
    size_t counter = 0;
    for (const GlobalServer& s : config.selected) {
      const size_t refs = s.env_refs ? s.env_refs->size() : 0;
      Result<acp::MCPServerStdio> d = plain->Descriptor(s.AsServer());
      // A server that cannot be described, or whose variables would pass the limit, is dropped
      // alone: with 60 held, one that brings 5 is marked unavailable, but a later one with 4 still
      // fits.
      if (!d || bridge.env.size() + d->env.size() > kMaxVantbridgeEnv) {
        scope.unavailable.push_back(s.id);
        parts.push_back("unavailable:" + s.id);
        // The numbers of a dropped server stay reserved, so later ones do not shift. If the first
        // server filled 000 and 001 and the second, with one reference, is dropped, the third
        // starts at 003.
        counter += refs;
        continue;
      }
      parts.push_back(d->authority_digest);
      for (const acp::MCPEnvironmentVariable& e : d->env) {
        bridge.env.push_back({VantbridgeEnvName(counter++), e.value});
      }
    }
    const std::string digest = VantbridgeDigest(config.snapshot, scope);
    bridge.args = {"vantbridge",
                   "--catalog",
                   catalog_,
                   "--harness",
                   std::string(harness),
                   "--session",
                   std::string(session),
                   "--project",
                   std::string(project),
                   "--digest",
                   digest,
                   std::string("--automatic=") + (automatic_eligible ? "true" : "false")};
    if (!scope.unavailable.empty()) {
      std::string joined;
      for (const std::string& id : scope.unavailable) joined += (joined.empty() ? "" : ",") + id;
      bridge.args.push_back("--unavailable");
      bridge.args.push_back(joined);
    }
    parts.push_back(digest);
    JSONForm w(false);
    w.BeginArray();
    for (const std::string& p : parts) w.String(p);
    w.EndArray();
    bridge.authority_digest = platform::crypto::SHA256Hex(w.Take());
    DZ_TRY(bridge.Validate());
    out.push_back(std::move(bridge));
  }
  if (registry_ != nullptr) {
    std::vector<acp::MCPServerStdio> own = DZ_TRY(registry_->Resolve(harness, session, project));
    for (const acp::MCPServerStdio& d : own) {
      for (const GlobalServer& s : config.selected) {
        // Servers behind the bridge have no descriptor of their own in out, so the name check at
        // the end would miss a registry server that takes one's name. Case is folded: id Files
        // collides with user-files.
        if (platform::text::AsciiLower(d.name) == platform::text::AsciiLower("user-" + s.id)) {
          return errors::Fail(kErrServerCollision);
        }
      }
      out.push_back(d);
    }
  }
  // The bridge counts as one entry however many servers it carries.
  if (out.size() > kMaxResolvedServers) return errors::Fail(kErrTooManyServersResolved);
  std::set<std::string> names;
  for (const acp::MCPServerStdio& d : out) {
    if (!names.insert(platform::text::AsciiLower(d.name)).second) {
      return errors::Fail(kErrServerCollision);
    }
  }
  return out;
}

}  // namespace darovidiz::mcpregistry
