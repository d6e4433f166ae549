/*
 * Joins the companion's file manager to the session host's start-up coordinator, which use
 * different types for the same mutation and connection, so two adapters translate between them. A
 * mutation from the HTTP API goes through CoordinatorManager to the coordinator, from there
 * through CompanionConnections to the file manager, and the resulting connection comes back as
 * JSON text that is decoded at the outer end. Errors are turned into the companion's own kind on
 * that last step. Without a start-up runtime the handler talks to the file manager directly and
 * neither adapter is built. The adapters borrow what they call, and PackagedCompanion owns it all.
 */
#include "cmd/darovidiz/packaged_companion.h"

#include "cmd/darovidiz/core_only.h"
#include "companion/companion.h"
#include "internal/canonical/canonical.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "sessionhost/fault.h"
#include "statepaths/paths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;
namespace host = sessionhost::host;
using canonical::Object;
using canonical::Value;

namespace {

// The values are matched by position, so their order must follow host::StartupMutation; two fields
// of the same type swapped by mistake would still compile.
host::StartupMutation ToHost(const companion::Mutation& m) {
  return {m.host_id, m.revision, m.idempotency_key, m.workspace_id, m.agent_id, m.enabled};
}
// The inverse of ToHost. A field added to one must be added to the other, or it is lost between
// the HTTP API and the file manager.
companion::Mutation FromHost(const host::StartupMutation& m) {
  return {m.host_id, m.revision, m.idempotency_key, m.workspace_id, m.agent_id, m.enabled};
}

// A connection carried through the coordinator as JSON text.
host::HostConnection Carry(const companion::Connection& c) {
  canonical::Array detected;
  for (const std::string& d : c.detected) detected.emplace_back(d);
  // Uncarry reads these same keys. A flag renamed on one side alone comes back as false, without
  // an error.
  auto text = canonical::Encode(Value(Object{{"host_id", Value(c.host_id)},
                                             {"display_name", Value(c.display_name)},
                                             {"presence", Value(c.presence)},
                                             {"registration", Value(c.registration)},
                                             {"revision", Value(c.revision)},
                                             {"note", Value(c.note)},
                                             {"detected", Value(std::move(detected))},
                                             {"can_connect", Value(c.can_connect)},
                                             {"can_disconnect", Value(c.can_disconnect)},
                                             {"can_toggle", Value(c.can_toggle)},
                                             {"toggle", Value(c.toggle)}}));
  // A failed encoding is not reported here: the view is left empty, and it is Uncarry that refuses
  // text which is not a JSON object.
  return {c.host_id, text ? *text : std::string()};
}

// Rebuilds the connection from view_json alone; h.host_id is not consulted. Text that is no JSON
// object is an error, while inside the object the flags and the detected list tolerate missing or
// mistyped members.
Result<companion::Connection> Uncarry(const host::HostConnection& h) {
  auto doc = canonical::Decode(h.view_json);
  if (!doc || !doc->IsObject()) return errors::Fail("companion: unreadable host connection");
  const auto o = doc->AsObject();
  auto text = [&](std::string_view k) { return std::string(canonical::StringMember(o, k)); };
  // Missing or not a boolean counts as false, so an operation is offered only where the view says
  // true.
  auto flag = [&](std::string_view k) {
    const Value* v = o.Find(k);
    return v != nullptr && v->IsBool() && v->AsBool();
  };
  companion::Connection c;
  c.host_id = text("host_id");
  c.display_name = text("display_name");
  c.presence = text("presence");
  c.registration = text("registration");
  c.revision = text("revision");
  c.note = text("note");
  // The order is kept, elements that are not strings are skipped, and without an array the list
  // stays empty.
  if (const Value* d = o.Find("detected"); d != nullptr && d->IsArray()) {
    for (const Value& e : d->AsArray()) {
      if (e.IsString()) c.detected.emplace_back(e.AsString());
    }
  }
  c.can_connect = flag("can_connect");
  c.can_disconnect = flag("can_disconnect");
  c.can_toggle = flag("can_toggle");
  c.toggle = text("toggle");
  return c;
}

// Errors pass unchanged here, so that a lifecycle error of the file manager still has its own type
// when AsCompanionError looks at it after the coordinator.
template <class T>
Result<host::HostConnection> Carried(Result<T> r) {
  if (!r) return errors::Fail(r.error());
  return Carry(*r);
}

// A refusal of the host (a teardown that could not be proved) in the companion's terms.
Error AsCompanionError(const Error& err) {
  // Asked first, so that an error already in the companion's terms keeps its code. A host fault is
  // rebuilt with the same code, status and detail, and anything else goes on as it is.
  if (companion::AsLifecycleError(err) != nullptr) return err;
  if (const sessionhost::Fault* f = sessionhost::AsFault(err))
    return companion::Life(f->code, f->status, f->detail);
  return err;
}

// The coordinator seen by the companion's HTTP API.
class CoordinatorManager final : public companion::LifecycleManager {
 public:
  explicit CoordinatorManager(host::LifecycleManager* inner) : inner_(inner) {}
  Result<companion::Connection> Connect(const sync::Context& ctx,
                                        const companion::Mutation& m) override {
    return Back(inner_->Connect(ctx, ToHost(m)));
  }
  Result<std::vector<companion::Connection>> Connections(const sync::Context& ctx) override {
    auto all = inner_->Connections(ctx);
    if (!all) return errors::Fail(AsCompanionError(all.error()));
    std::vector<companion::Connection> out;
    // One view that cannot be decoded fails the whole list instead of dropping that host from it.
    for (const host::HostConnection& h : *all) out.push_back(DZ_TRY(Uncarry(h)));
    return out;
  }
  Result<companion::Connection> Disconnect(const sync::Context& ctx,
                                           const companion::Mutation& m) override {
    return Back(inner_->Disconnect(ctx, ToHost(m)));
  }
  Result<companion::Connection> SetEnabled(const sync::Context& ctx,
                                           const companion::Mutation& m) override {
    return Back(inner_->SetEnabled(ctx, ToHost(m)));
  }

 private:
  // The shared way back of the three mutations: an error is translated, a success decoded.
  static Result<companion::Connection> Back(Result<host::HostConnection> r) {
    if (!r) return errors::Fail(AsCompanionError(r.error()));
    return Uncarry(*r);
  }
  // Borrowed: the coordinator that PackagedCompanion holds, declared there before this adapter and
  // so destroyed after it.
  host::LifecycleManager* inner_;
};

}  // namespace

// One object plays three parts for the coordinator: the manager that edits the files, the source
// that says which hosts may start, and the validator of a mutation. It keeps no state and forwards
// each call to the same FileManager.
class CompanionConnections final : public host::LifecycleManager,
                                   public host::StartupIntentSource,
                                   public host::MutationValidator {
 public:
  explicit CompanionConnections(companion::FileManager* files) : files_(files) {}
  Result<host::HostConnection> Connect(const sync::Context& ctx,
                                       const host::StartupMutation& m) override {
    return Carried(files_->Connect(ctx, FromHost(m)));
  }
  Result<std::vector<host::HostConnection>> Connections(const sync::Context& ctx) override {
    std::vector<host::HostConnection> out;
    for (const companion::Connection& c : DZ_TRY(files_->Connections(ctx))) out.push_back(Carry(c));
    return out;
  }
  Result<host::HostConnection> Disconnect(const sync::Context& ctx,
                                          const host::StartupMutation& m) override {
    return Carried(files_->Disconnect(ctx, FromHost(m)));
  }
  Result<host::HostConnection> SetEnabled(const sync::Context& ctx,
                                          const host::StartupMutation& m) override {
    return Carried(files_->SetEnabled(ctx, FromHost(m)));
  }
  Result<bool> StartupEligible(const sync::Context& ctx, std::string_view host_id) override {
    return files_->StartupEligible(ctx, host_id);
  }
  Status ValidateMutation(const sync::Context& ctx, const host::StartupMutation& m,
                          std::string_view operation) override {
    return files_->ValidateMutation(ctx, FromHost(m), operation);
  }

 private:
  companion::FileManager* files_;
};

// These are defined here and not in the header because CompanionConnections is incomplete there,
// and a unique_ptr needs the complete type to delete it.
PackagedCompanion::PackagedCompanion() = default;
PackagedCompanion::~PackagedCompanion() = default;
PackagedCompanion::PackagedCompanion(PackagedCompanion&&) noexcept = default;
PackagedCompanion& PackagedCompanion::operator=(PackagedCompanion&&) noexcept = default;

Result<companion::Options> PackagedCompanionOptions(const Config& config, const Getenv& getenv,
                                                    const std::string& executable) {
  // The command is written into other hosts' files and run by them, where a relative path would
  // depend on their working directory. A directory or a symbolic link is refused too.
  if (!fs::IsAbs(executable) || !RegularFile(executable))
    return errors::Fail(kErrExecutableUnavailable);
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  companion::Options o;
  o.workspace = config.workspace_id;
  o.agent = config.agent_id;
  o.working_directory = config.workspace_root;
  o.launch.command = executable;
  o.launch.args =
      std::vector<std::string>{"mcp",          "--runtime-workspace-root", config.workspace_root,
                               "--workspace",  config.workspace_id,        "--agent",
                               config.agent_id};
  // The resolved home is handed over explicitly, so the launched process does not depend on the
  // environment of the host that starts it.
  o.launch.environment = {{"VANTOREL_HOME", paths.home}};
  return o;
}

Result<PackagedCompanion> NewPackagedCompanion(const sync::Context& ctx, const Config& config,
                                               const Getenv& getenv, host::Host* session_host) {
  auto executable = CurrentExecutable();
  if (!executable) return errors::Fail(kErrExecutableUnavailable);
  companion::Options options = DZ_TRY(PackagedCompanionOptions(config, getenv, *executable));
  std::unique_ptr<host::StartupRuntime> runtime;
  // With no session host the runtime stays null, which makes NewCompanionOver leave out the
  // coordinator.
  if (session_host != nullptr) runtime = std::make_unique<host::HostStartupRuntime>(session_host);
  return NewCompanionOver(ctx, std::move(options), std::move(runtime));
}

Result<PackagedCompanion> NewCompanionOver(const sync::Context& ctx, companion::Options options,
                                           std::unique_ptr<host::StartupRuntime> runtime,
                                           host::StartupTimings timings) {
  PackagedCompanion out;
  // Passed without a move, as options is needed again for the handler below.
  out.manager = DZ_TRY(companion::NewFileLifecycleManager(options));
  companion::LifecycleManager* api = out.manager.get();
  if (runtime != nullptr) {
    out.connections = std::make_unique<CompanionConnections>(out.manager.get());
    out.runtime = std::move(runtime);
    // The coordinator keeps plain pointers to the runtime and the connections, so both are built
    // first. They stay valid when out is moved, since moving a unique_ptr leaves the object where
    // it is.
    out.coordinator = DZ_TRY(
        host::StartupCoordinator::New(ctx, out.runtime.get(), out.connections.get(), timings));
    out.api_manager = std::make_unique<CoordinatorManager>(out.coordinator.get());
    api = out.api_manager.get();
  }
  // Must be set before options is moved into the handler; it decides whether requests pass the
  // coordinator or go straight to the files.
  options.manager = api;
  out.handler = DZ_TRY(companion::New(std::move(options)));
  return out;
}

}  // namespace darovidiz::cmd
