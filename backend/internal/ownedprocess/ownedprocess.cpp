/*
 * Starts a child process and hands it out behind the Process interface. Start checks the request,
 * moves it into spawn options and wraps the resulting Child in a PosixProcess, which owns it and
 * forwards calls to it. Wait alone adds a step, turning the exit status into success or an error.
 */
#include "internal/ownedprocess/ownedprocess.h"

namespace darovidiz::ownedprocess {
namespace {

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(std::unique_ptr<process::Child> child) : child_(std::move(child)) {}
  process::Stream& Stdin() override { return child_->Stdin(); }
  process::Stream& Stdout() override { return child_->Stdout(); }
  process::Stream* Stderr() override { return child_->Stderr(); }
  pid_t PID() const override { return child_->Pid(); }
  Status KillTree() override { return child_->KillGroup(); }
  Status Wait(const sync::Context& ctx) override {
    // A failed or interrupted wait returns here with its own error, before there is any exit
    // status to convert.
    process::ExitStatus status = DZ_TRY(child_->Wait(ctx));
    return process::ExitErrorOf(status);
  }

 private:
  std::unique_ptr<process::Child> child_;
};

}  // namespace

Result<std::unique_ptr<Process>> Start(const sync::Context& ctx, StartRequest request) {
  // Comes first, so an ended context wins over a malformed request.
  DZ_TRY(ctx.Err());
  if (request.argv.empty() || request.argv[0].empty()) return errors::Fail(kErrExecutableRequired);
  if (request.pipe_stderr && request.merge_stderr) return errors::Fail(kErrStderrModesConflict);
  process::SpawnOptions options;
  options.argv = std::move(request.argv);
  options.dir = std::move(request.dir);
  options.env = std::move(request.env);
  options.stderr_mode = request.pipe_stderr    ? process::StderrMode::kPipe
                        : request.merge_stderr ? process::StderrMode::kMerge
                                               : process::StderrMode::kDrop;
  std::unique_ptr<process::Child> child = DZ_TRY(process::Spawn(ctx, std::move(options)));
  return std::unique_ptr<Process>(new PosixProcess(std::move(child)));
}

}  // namespace darovidiz::ownedprocess
