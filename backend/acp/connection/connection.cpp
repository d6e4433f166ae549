#include "acp/connection/connection.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "acp/connection/direct_paths.h"
#include "acp/connection/native_skill_timing.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"
#include "runtimediag/runtimediag.h"

namespace darovidiz::acp {
namespace {

const Err kErrProcessExited("ACP process exited");
// How long an ended agent's output may still be read before the connection ends.
constexpr std::chrono::milliseconds kExitDrain{500};
const Err kErrPinnedExecutable("pinned executable is unavailable or changed");
const Err kErrAuthUnavailable("acp: required cached authentication method is unavailable");
const Err kErrEnvironmentRequired("acp: launch environment is required");

Err FailureReply(const Err& cause) {
  return Err::WithDetail("acp process: " + cause.Message(), std::make_shared<ConnectionEnded>(),
                         cause);
}

// The kind of a failed write: the caller's deadline, its cancellation, or the process.
std::string_view WriteFailureKind(const Err& e) {
  if (errors::Is(e, sync::kErrDeadlineExceeded)) return kKindTimeout;
  if (errors::Is(e, sync::kErrCanceled)) return kKindCanceled;
  return kKindProcess;
}

canonical::Value InitializeParams(const LaunchSpec& spec) {
  canonical::Object client{{"elicitation", canonical::Object{{"form", canonical::Object{}}}}};
  if (spec.provider == "claude") {
    client.Set(
        "_meta",
        canonical::Object{
            {"vantorelVendor",
             canonical::Object{{"desktop", canonical::Object{
                                               {"version", 1},
                                               {"capabilities", canonical::Array{"sessionFailure"}},
                                           }}}}});
  }
  canonical::Object params{{"protocolVersion", 1}, {"clientCapabilities", client}};
  if (spec.provider == "codex" &&
      spec.framework_prompt_transport == "codex-acp-1.13.1-addendum-v1") {
    params.Set("_meta", canonical::Object{
                            {"vantorelMemoryOrigin",
                             canonical::Object{{"schemaVersion", 1},
                                               {"transport", "vantorel-codex-memory-origin-v1"}}},
                            {"vantorelConnections", canonical::Object{{"schemaVersion", 1}}},
                            {"vantorelMcpRefresh",
                             canonical::Object{{"schemaVersion", 1},
                                               {"transport", "vantorel-codex-mcp-refresh-v1"}}},
                            {"vantorelCodexComputerRoute", canonical::Object{{"schemaVersion", 1}}},
                        });
  }
  return canonical::Value(std::move(params));
}

Status VerifyLaunchExecutable(const LaunchSpec& spec) {
  if (spec.executable_sha256.empty()) return {};
  const Err denied = MakeError(kKindPermissionDenied, "verify_executable", kErrPinnedExecutable,
                               "executable_verify");
  if (!RegularDirect(spec.argv[0], false)) return errors::Fail(denied);
  errors::Result<std::string> digest = HashFile(spec.argv[0]);
  if (!digest || *digest != spec.executable_sha256) return errors::Fail(denied);
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<Connection>> Connection::Start(const sync::Context& ctx,
                                                              const LaunchSpec& spec,
                                                              ConnectionOptions options) {
  DZ_TRY(spec.Validate());
  DZ_TRY(VerifyLaunchExecutable(spec));
  if (!spec.env) {
    return errors::Fail(MakeError(kKindProcess, "start", kErrEnvironmentRequired, "process_start"));
  }
  options.max_frame_bytes = std::max(options.max_frame_bytes, kMinMaxFrameBytes);
  if (!options.start_process) options.start_process = ownedprocess::Start;

  // The projector comes first: a policy it refuses starts no process.
  errors::Result<std::unique_ptr<PublicTaskProjector>> projector = PublicTaskProjector::New(
      spec.public_task_projection_policy, spec.profile_id, options.max_response_chars, nullptr,
      GrokToolMetaKey(options.vendor_domain.empty() ? "" : options.vendor_domain + "/"));
  if (!projector) return std::unexpected(projector.error());

  ownedprocess::StartRequest request;
  request.argv = spec.argv;
  request.dir = spec.dir;
  request.env = ChildEnvironment(spec.env);
  const bool diagnostics = options.timing != nullptr && options.timing->Diagnostics() != nullptr;
  request.pipe_stderr = options.pipe_stderr || diagnostics;
  auto process = options.start_process(ctx, std::move(request));
  if (!process) {
    return errors::Fail(MakeError(kKindProcess, "start", process.error(), "process_start"));
  }

  std::unique_ptr<Connection> c(new Connection());
  c->spec_ = spec;
  c->options_ = std::move(options);
  c->process_ = std::move(*process);
  c->projector_ = std::move(*projector);
  // An untitled MCP tool approval takes the public title of its pending tool call.
  if (!c->options_.pending_tool_title) {
    c->options_.pending_tool_title = [p = c->projector_.get()](std::string_view session_id,
                                                               std::string_view call) {
      return p->PendingToolTitle(session_id, call);
    };
  }
  ownedprocess::Process* p = c->process_.get();
  auto reader = NewFrameReader(
      [p](char* buf, size_t size) { return p->Stdout().Read(sync::Background(), buf, size); },
      c->options_.max_frame_bytes);
  if (!reader) {
    static_cast<void>(c->process_->KillTree());
    return std::unexpected(reader.error());
  }
  c->reader_ = std::move(*reader);
  // Only the holder of the write lock writes, so the progress it reports is the holder's.
  c->writer_ = NewFrameWriter(
      [p, c = c.get()](const sync::Context& wctx, std::string_view data) {
        return p->Stdin().WriteAll(wctx, data, nullptr, c->write_progress_, &c->write_waiting_);
      },
      c->options_.max_frame_bytes);
  if (std::optional<DebugContextValue> dc = DebugContextOf(ctx)) {
    c->debug_correlation_ = dc->correlation;
    c->debug_host_ = dc->host;
  }
  c->trace_id_ = runtimediag::TraceID(ctx);
  Connection* self = c.get();
  if (diagnostics && c->process_->Stderr() != nullptr) {
    c->capture_done_ = c->capture_ended_.get_future().share();
    c->stderr_capture_started_ = true;
    c->stderr_capture_ = std::thread([self] { self->CaptureStartupStderr(); });
  }
  c->read_done_ = c->read_ended_.get_future().share();
  c->read_loop_ = std::thread([self] {
    self->ReadLoop();
    self->read_ended_.set_value();
  });
  // The agent's own process is waited for from its start: once it ends, whatever of its tree
  // still holds the pipes open (a CLI it started below itself) goes with it, and the connection
  // ends as it does when the agent's output closes.
  c->wait_done_ = c->wait_ended_.get_future().share();
  c->waiter_ = std::thread([self] { self->AwaitExit(); });
  return c;
}

Connection::~Connection() {
  static_cast<void>(Close());
  {
    // Response writers end once the killed agent's input fails their write.
    std::unique_lock lock(writers_mu_);
    writers_cv_.wait(lock, [this] { return writers_ == 0; });
  }
  // Wakes the loop even when something outside the group still holds the output open.
  if (process_) process_->Stdout().Close();
  if (read_loop_.joinable()) read_loop_.join();
  // Once the group was killed the waiter ends with the process.
  if (waiter_.joinable()) waiter_.join();
  FinishStartupStderr();
}

// Standard error until initialize succeeds, at most 65536 bytes; read on to the end in any case
// so that the agent never blocks on a full pipe.
void Connection::CaptureStartupStderr() {
  std::string collected;
  bool overflowed = false;
  char buf[4096];
  for (;;) {
    errors::Result<size_t> n = process_->Stderr()->Read(sync::Background(), buf, sizeof buf);
    if (!n || *n == 0) break;
    if (initialized_.load()) {
      collected.clear();
    } else if (!overflowed) {
      if (collected.size() + *n <= runtimediag::kMaxSanitizeInput) {
        collected.append(buf, *n);
      } else {
        collected.clear();
        overflowed = true;
      }
    }
  }
  if (!initialized_.load()) {
    startup_stderr_ =
        overflowed ? "[startup stderr exceeded input limit]" : SanitizeStartupStderr(collected);
  }
  capture_ended_.set_value();
}

// Waits a little for the capture to end; then closes the pipe (something outside the group may
// still hold it open) and waits for it.
void Connection::FinishStartupStderr() {
  if (!stderr_capture_.joinable()) return;
  if (capture_done_.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    process_->Stderr()->Close();
  }
  stderr_capture_.join();
}

pid_t Connection::PID() const { return process_->PID(); }

bool Connection::Usable() const { return !closing_.load() && !pending_.Failed(); }

// Until the process is waited for its pid stays its own (a zombie holds it): the check of the
// pid is exact; after, the flag says it.
bool Connection::ProcessGone() const {
  return exited_.load() || !platform::process::Alive(process_->PID());
}

void Connection::RemovePending(int64_t id) {
  pending_.Remove(id);
  model_proof_.AbandonRequest(id);
}

void Connection::FailPending(const Err& cause) {
  // Once per connection: the requests waiting fail, then nothing the model controls proved
  // holds for an agent that is gone.
  if (pending_.Fail(cause, FailureReply)) model_proof_.ForgetForFailedConnection();
}

Status Connection::Write(std::string_view json) {
  if (Status s = write_mu_.Lock(sync::Background()); !s) return s;
  Status st = writer_->WriteEncoded(sync::Background(), json);
  write_mu_.Unlock();
  return st;
}

Status Connection::WriteContextDispatch(const sync::Context& ctx, std::string_view json,
                                        const std::function<Status()>& hook) {
  if (Status s = ctx.Err(); !s) return s;
  if (Status s = write_mu_.Lock(ctx); !s) {
    // The holder waiting for room means the agent is not taking input; a holder that is only
    // busy leaves the connection as it is.
    if (write_waiting_.load()) return EndStalledWrite(ctx);
    return s;
  }
  return WriteUnderContext(ctx, json, hook);
}

// The context ended before the frame left: the agent is not taking input (and part of a frame
// may be on the pipe). The connection fails and closes.
Status Connection::EndStalledWrite(const sync::Context& ctx) {
  const Err reason = ctx.Err().error();
  FailPending(errors::WrapText("ACP write did not complete: " + reason.Message(), reason));
  process_->Stdin().Close();
  static_cast<void>(Close());
  return errors::Fail(reason);
}

// Writes one frame under the held write lock (released here) while ctx lasts.
Status Connection::WriteUnderContext(const sync::Context& ctx, std::string_view json,
                                     const std::function<Status()>& hook) {
  std::function<Status()> guarded;
  if (hook) {
    guarded = [&]() -> Status {
      Status s = ctx.Err();
      if (s) s = hook();
      if (s) s = ctx.Err();
      return s;
    };
  }
  write_progress_ = {};
  Status st = writer_->WriteEncoded(ctx, json, guarded);
  // A context that ended before any of the frame left, with the pipe taking input, cut nothing
  // off: only a write that had begun or had to wait for room is a stalled one.
  const bool begun = write_progress_.written > 0 || write_progress_.waited;
  write_mu_.Unlock();
  if (!st && begun && ctx.Done()) return EndStalledWrite(ctx);
  return st;
}

sync::Context Connection::WithConnectionDebug(const sync::Context& ctx) const {
  if (!TimingOn() || DebugContextOf(ctx)) return ctx;
  return WithDebugContext(ctx, {debug_correlation_, debug_host_, std::nullopt});
}

errors::Result<std::string> Connection::Call(const sync::Context& ctx, std::string_view method,
                                             const canonical::Value& params,
                                             const std::function<Status()>& dispatch_hook) {
  if (!dispatch_hook) return CallDispatched(ctx, method, params, nullptr);
  return CallDispatched(ctx, method, params, [&dispatch_hook](int64_t) { return dispatch_hook(); });
}

errors::Result<std::string> Connection::CallDispatched(
    const sync::Context& ctx, std::string_view method, const canonical::Value& params,
    const std::function<Status(int64_t request_id)>& dispatch_hook) {
  return CallSpanned(ctx, method, params, dispatch_hook, nullptr);
}

errors::Result<std::string> Connection::CallSpanned(
    const sync::Context& ctx, std::string_view method, const canonical::Value& params,
    const std::function<Status(int64_t request_id)>& dispatch_hook, uint64_t* controls_revision) {
  if (!TimingOn()) return CallTimed(ctx, method, params, dispatch_hook, controls_revision);
  std::optional<canonical::Value> marked = NativeSkillTimingParams(method, params);
  const sync::Context caller = WithConnectionDebug(ctx);
  Timing::SpanEnd end = options_.timing->Span(caller, RequestSpanStage(method));
  errors::Result<std::string> r =
      CallTimed(caller, method, marked ? *marked : params, dispatch_hook, controls_revision);
  end(r ? std::nullopt : std::optional<Err>(r.error()));
  if (r && marked) DebugNativeSkillTiming(ctx, method, *r);
  return r;
}

std::optional<canonical::Value> Connection::NativeSkillTimingParams(
    std::string_view method, const canonical::Value& params) const {
  if (options_.timing == nullptr || !options_.timing->DebugEnabled() || spec_.provider != "codex" ||
      spec_.framework_prompt_transport != kSkillTimingTransport ||
      NativeSkillScope(method).empty() || !params.IsObject()) {
    return std::nullopt;
  }
  canonical::Object meta;
  if (const canonical::Value* old = params.AsObject().Find("_meta"); old != nullptr) {
    if (!old->IsObject() || old->AsObject().Contains("vantorelSkillTiming")) return std::nullopt;
    for (const auto& [k, v] : old->AsObject()) meta.Set(std::string(k), v);
  }
  meta.Set("vantorelSkillTiming", int64_t{1});
  canonical::Object out;
  for (const auto& [k, v] : params.AsObject()) {
    if (k != "_meta") out.Set(std::string(k), v);
  }
  out.Set("_meta", std::move(meta));
  return canonical::Value(std::move(out));
}

void Connection::DebugNativeSkillTiming(const sync::Context& ctx, std::string_view method,
                                        std::string_view raw_result) const {
  if (options_.timing == nullptr || options_.timing->Debug() == nullptr) return;
  const std::string_view scope = NativeSkillScope(method);
  if (scope.empty()) return;
  // Only the caller's own turn context counts, not the one a request is given without it.
  const std::optional<DebugContextValue> dc = DebugContextOf(ctx);
  if (!dc || dc->host != "codex" || !dc->turn_started || dc->correlation.size() != 24 ||
      !std::all_of(dc->correlation.begin(), dc->correlation.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return;
  }
  std::optional<NativeSkillTiming> timing = ParseNativeSkillTiming(raw_result, method);
  if (!timing) return;
  DebugEvent e;
  e.event = "native_skill_timing";
  e.correlation = dc->correlation;
  e.host = dc->host;
  e.outcome = "ok";
  e.native_skill_scope = std::string(scope);
  e.native_skill_timing = NativeSkillTimingJSON(*timing);
  options_.timing->Debug()->Emit(std::move(e));
}

errors::Result<std::string> Connection::CallTimed(
    const sync::Context& caller, std::string_view method, const canonical::Value& params,
    const std::function<Status(int64_t request_id)>& dispatch_hook, uint64_t* controls_revision) {
  const std::string op(method);
  const auto timeout = spec_.RequestTimeout();
  const bool prompt = method == "session/prompt";
  auto [bounded, cancel_bounded] = sync::WithTimeout(caller, timeout);
  const sync::Context wait_ctx = prompt ? caller : bounded;
  struct CancelOnExit {
    sync::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_wait{cancel_bounded};

  if (!Usable()) {
    return errors::Fail(MakeError(kKindProcess, op, kErrUnavailable, RPCFailureStage(op, false)));
  }
  const int64_t id = pending_.NextID();
  jsonrpc::PendingTable::Slot slot = pending_.Register(id);
  model_proof_.BeginRequest(id, caller, method, params);
  session_mcp_.Requested(method, params);
  errors::Result<std::string> text = jsonrpc::RequestText(id, method, params);
  Status written = text ? Status() : Status(std::unexpected(text.error()));
  if (written) {
    const SteadyTime write_start = std::chrono::steady_clock::now();
    auto [write_ctx, cancel_write] = sync::WithTimeout(wait_ctx, timeout);
    std::function<Status()> hook;
    if (dispatch_hook) hook = [&dispatch_hook, id] { return dispatch_hook(id); };
    written = WriteContextDispatch(write_ctx, *text, hook);
    cancel_write();
    if (prompt && TimingOn()) {
      options_.timing->Stage(wait_ctx, "prompt_dispatch", write_start,
                             written ? std::nullopt : std::optional<Err>(written.error()));
    }
  }
  if (!written) {
    RemovePending(id);
    return errors::Fail(MakeError(WriteFailureKind(written.error()), op, written.error(),
                                  RPCFailureStage(op, false)));
  }
  const std::string stage = RPCFailureStage(op, true);
  std::optional<jsonrpc::Reply> reply;
  sync::Select select;
  select.Recv<jsonrpc::Reply>(slot, [&](std::optional<jsonrpc::Reply> r) { reply = std::move(r); });
  select.Recv<int>(pending_.Done(), [](std::optional<int>) {});
  const int chosen = select.Wait(wait_ctx);
  if (chosen < 0) {
    RemovePending(id);
    return errors::Fail(MakeError(kKindTimeout, op, wait_ctx.Err().error(), stage));
  }
  if (chosen == 1 || !reply) {
    return errors::Fail(
        MakeError(kKindProcess, op, pending_.FailureCause().value_or(kErrProcessExited), stage));
  }
  if (reply->error && errors::Is(*reply->error, kErrLiveCatalogUnavailable)) {
    return errors::Fail(*reply->error);
  }
  if (reply->error && errors::As<ConnectionEnded>(*reply->error) != nullptr) {
    return errors::Fail(MakeError(kKindProcess, op, *reply->error, stage));
  }
  if (reply->error) return errors::Fail(MakeError(kKindProtocol, op, *reply->error, stage));
  if (controls_revision != nullptr) *controls_revision = reply->tag;
  session_mcp_.Answered(method, params, reply->result);
  return std::move(reply->result);
}

errors::Result<bool> Connection::Answers(const sync::Context& ctx) {
  // No debug stage is named after the method, so neither log records the request.
  errors::Result<std::string> reply = Call(ctx, "rpc.ping", canonical::Object{});
  if (reply || errors::As<ProviderError>(reply.error()) != nullptr) return true;
  DZ_TRY(ctx.Err());
  return false;
}

errors::Result<Connection::ObservedReply> Connection::CallObserved(const sync::Context& ctx,
                                                                   std::string_view method,
                                                                   const canonical::Value& params) {
  uint64_t revision = 0;
  std::string raw = DZ_TRY(CallSpanned(ctx, method, params, nullptr, &revision));
  return ObservedReply{std::move(raw), revision};
}

void Connection::SetConfig(const std::vector<ConfigOption>& rows) {
  std::lock_guard lock(config_mu_);
  for (const ConfigOption& r : rows) config_.insert_or_assign(r.id, r);
}

std::map<std::string, ConfigOption> Connection::ConfigMap() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

errors::Result<std::string> Connection::CallPassive(const sync::Context& ctx,
                                                    std::string_view method,
                                                    const canonical::Value& params,
                                                    const std::function<Status()>& dispatch_hook) {
  DZ_TRY(ctx.Err());
  if (!Usable()) return errors::Fail(kErrUnavailable);
  // The id is taken before the lock is tried: one that finds it held has used its id.
  const int64_t id = pending_.NextID();
  jsonrpc::PendingTable::Slot slot = pending_.Register(id);
  model_proof_.BeginRequest(id, ctx, method, params);
  session_mcp_.Requested(method, params);
  if (!write_mu_.TryLock()) {
    RemovePending(id);
    return errors::Fail(kErrWriteBusy);
  }
  errors::Result<std::string> text = jsonrpc::RequestText(id, method, params);
  if (!text) {
    write_mu_.Unlock();
    RemovePending(id);
    return std::unexpected(text.error());
  }
  if (Status written = WriteUnderContext(ctx, *text, dispatch_hook); !written) {
    RemovePending(id);
    return std::unexpected(written.error());
  }
  std::optional<jsonrpc::Reply> reply;
  sync::Select select;
  select.Recv<jsonrpc::Reply>(slot, [&](std::optional<jsonrpc::Reply> r) { reply = std::move(r); });
  select.Recv<int>(pending_.Done(), [](std::optional<int>) {});
  const int chosen = select.Wait(ctx);
  if (chosen < 0) {
    RemovePending(id);
    return std::unexpected(ctx.Err().error());
  }
  const std::optional<Err> failure = pending_.FailureCause();
  if (chosen == 1 || !reply || (reply->error && failure && errors::Is(*reply->error, *failure))) {
    return errors::Fail(kErrUnavailable);
  }
  if (reply->error) return errors::Fail(*reply->error);
  session_mcp_.Answered(method, params, reply->result);
  return std::move(reply->result);
}

Status Connection::Notify(const sync::Context& ctx, std::string_view method,
                          const canonical::Value& params) {
  std::string text = DZ_TRY(jsonrpc::NotificationText(method, params));
  auto [write_ctx, cancel] = sync::WithTimeout(ctx, spec_.RequestTimeout());
  Status s = WriteContextDispatch(write_ctx, text, nullptr);
  cancel();
  return s;
}

Status Connection::Initialize(const sync::Context& caller) {
  const sync::Context ctx = WithConnectionDebug(caller);
  auto stage = [&](std::string_view name, SteadyTime start, const Status& outcome) {
    if (TimingOn()) {
      options_.timing->Stage(ctx, name, start,
                             outcome ? std::nullopt : std::optional<Err>(outcome.error()));
    }
    return outcome;
  };
  const SteadyTime init_start = std::chrono::steady_clock::now();
  errors::Result<std::string> raw = Call(ctx, "initialize", InitializeParams(spec_));
  if (!raw) return stage("initialize", init_start, std::unexpected(raw.error()));
  errors::Result<Capability> cap = ParseCapability(*raw, spec_);
  if (!cap) {
    return stage(
        "initialize", init_start,
        errors::Fail(MakeError(kKindProtocol, "initialize", cap.error(), "initialize_ack")));
  }
  static_cast<void>(stage("initialize", init_start, {}));
  const SteadyTime auth_start = std::chrono::steady_clock::now();
  for (const std::string& id : spec_.automatic_auth_method_ids) {
    if (std::find(cap->auth_methods.begin(), cap->auth_methods.end(), id) ==
        cap->auth_methods.end()) {
      return stage("auth", auth_start,
                   errors::Fail(MakeError(kKindPermissionDenied, "authenticate",
                                          kErrAuthUnavailable, "authenticate_selection")));
    }
    errors::Result<std::string> auth =
        Call(ctx, "authenticate", canonical::Object{{"methodId", id}});
    if (!auth) return stage("auth", auth_start, std::unexpected(auth.error()));
  }
  cap_ = std::move(*cap);
  initialized_.store(true);
  return stage("auth", auth_start, {});
}

bool Connection::EndOnSessionMCPExit(std::string_view session) {
  if (!Usable() || Stopped() || !session_mcp_.InUse(session)) return false;
  EndLoop(kErrSessionMCPExited);
  return true;
}

void Connection::EndLoop(const Err& cause) {
  if (!closing_.load()) ended_.store(true);
  FailPending(cause);
  static_cast<void>(Close());
}

// The end of the agent process to the logs: the exit record, and the start-up event when the
// agent never completed initialize.
void Connection::ReportExit(const std::optional<Err>& wait_err) {
  if (!TimingOn()) return;
  Timing& t = *options_.timing;
  t.ProcessExit(debug_correlation_, debug_host_, wait_err, spec_, process_->PID(), trace_id_);
  if (!initialized_.load() && stderr_capture_started_) {
    t.StartupStderr(wait_err, spec_, process_->PID(), trace_id_, startup_stderr_);
    startup_stderr_.clear();
  }
}

// The one caller of Wait, from the connection's start: waits for the process to end, finishes the
// start-up standard-error capture and reports that end, whichever close (if any) is still waiting
// for it. An end that no close asked for ends the connection: the rest of the agent's process
// group is killed, and the requests waiting fail as the process's exit.
void Connection::AwaitExit() {
  Status waited = process_->Wait(sync::Background());
  exited_.store(true);
  FinishStartupStderr();
  wait_err_ = waited ? std::nullopt : std::optional<Err>(waited.error());
  ReportExit(wait_err_);
  wait_ended_.set_value();
  if (closing_.load()) return;
  // What the agent wrote before it ended is read first: its last updates belong to the turn its
  // end fails. Output that another process of its tree still holds open is not waited for long.
  (void)read_done_.wait_for(kExitDrain);
  if (!closing_.load()) EndLoop(kErrProcessExited);
}

Status Connection::Close() {
  closing_.store(true);
  std::lock_guard lock(close_mu_);
  if (stopped_.load()) return {};
  FailPending(Err("connection closed"));
  if (!terminated_) {
    Status killed = process_->KillTree();
    if (!killed) {
      return errors::Fail(errors::WrapText(
          "acp: process tree stop failed: " + killed.error().Message(), killed.error()));
    }
    terminated_ = true;
  }
  process_->Stdin().Close();
  if (wait_done_.wait_for(options_.stop_timeout) != std::future_status::ready) {
    return errors::Fail("acp: process stop wait timed out");
  }
  // wait_err_ was written before wait_done_ became ready and is never written again.
  if (wait_err_ && errors::As<platform::process::ExitError>(*wait_err_) == nullptr) {
    return errors::Fail(
        errors::WrapText("acp: process wait failed: " + wait_err_->Message(), *wait_err_));
  }
  stopped_.store(true);
  return {};
}

}  // namespace darovidiz::acp
