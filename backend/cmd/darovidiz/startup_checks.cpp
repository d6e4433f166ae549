/*
 * Turns the Error of a refused start into a snake_case check name, a diagnostic event and one line
 * for the terminal. StartupCheck picks the name by running the tables below over the error's
 * chain; EntryDiagnostic and RefusalLine both start from that name and add wording to it. The name
 * is a plain string that links the tables to the code, so it has to be spelled the same wherever a
 * check is matched, explained or given a hint. No state is kept between calls. Where several names
 * could fit, the order of the lookups decides.
 */
#include "cmd/darovidiz/startup_checks.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/workspace_claim.h"
#include "dbops/dbops.h"
#include "migrations/migrations.h"
#include "platform/fs/fs_error.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/text/text.h"
#include "providerconfig/catalogs.h"
#include "providerconfig/manifest.h"
#include "providerconfig/provider.h"
#include "runtimepolicy/state.h"
#include "statepaths/state_errors.h"

namespace darovidiz::cmd {

namespace {

// Pairs a sentinel with the name it yields. The sentinel is held by address and handed to
// errors::Is at lookup time, so the Error it points to must live as long as the table does.
struct SentinelCheck {
  const Error* sentinel;
  // Several rows may share one name: kErrPathEscapes and kErrRepeatsRoute both give
  // "runtime_manifest_invalid". RefusalLine still tells them apart, because it prints the message
  // of the sentinel that matched.
  std::string_view check;
};

// The checks with a sentinel of their own, found anywhere in the chain.
const SentinelCheck kSentinelChecks[] = {
    {&kErrWorkspaceServed, "another_daemon"},
    {&kErrWorkspaceUnclaimable, "workspace_folder_unavailable"},
    {&kErrServeBind, "gateway_address"},
    {&kErrServeDevBind, "gateway_address"},
    {&kErrDevManifest, "runtime_manifest_required"},
    {&kErrDevRegistrationProof, "registration_proof_incomplete"},
    {&kErrDevNode, "node_executable_unavailable"},
    {&kErrUnpinnedManifest, "runtime_manifest_unpinned"},
    {&providerconfig::kErrNodeUnavailable, "node_executable_unavailable"},
    {&providerconfig::kErrOutsideLayout, "node_executable_outside_runtime"},
    {&providerconfig::kErrAuthorityUnavailable, "runtime_authority_unavailable"},
    {&providerconfig::kErrAuthorityInvalid, "runtime_authority_invalid"},
    {&providerconfig::kErrStampInvalid, "runtime_stamp_invalid"},
    {&providerconfig::kErrManifestUnavailable, "runtime_manifest_unavailable"},
    {&providerconfig::kErrManifestTooLarge, "runtime_manifest_too_large"},
    {&providerconfig::kErrManifestInvalid, "runtime_manifest_invalid"},
    {&providerconfig::kErrPathsRelative, "runtime_manifest_invalid"},
    {&providerconfig::kErrPathEscapes, "runtime_manifest_invalid"},
    {&providerconfig::kErrMixed, "runtime_manifest_mixed"},
    {&providerconfig::kErrRepeatsRoute, "runtime_manifest_invalid"},
    {&providerconfig::kErrRouteProof, "runtime_manifest_invalid"},
    {&providerconfig::kErrUnsupportedRoute, "runtime_manifest_invalid"},
    {&providerconfig::kErrProofIncomplete, "registration_proof_incomplete"},
    {&providerconfig::kErrStoreIndirect, "registration_store_unavailable"},
    {&providerconfig::kErrStoreUnavailable, "registration_store_unreadable"},
    {&providerconfig::kErrStoreDigest, "registration_store_digest_changed"},
    {&providerconfig::kErrStoreInvalid, "registration_store_invalid"},
    {&providerconfig::kErrTimestamp, "registration_invalid"},
    {&providerconfig::kErrRepeatsHost, "registration_invalid"},
    {&providerconfig::kErrUnsupportedHost, "registration_host_unsupported"},
    {&providerconfig::kErrRegistrationConflict, "registration_host_conflict"},
    {&providerconfig::kErrCatalogUnavailable, "model_catalog_unavailable"},
    {&providerconfig::kErrCatalogTooLarge, "model_catalog_invalid"},
    {&providerconfig::kErrCatalogInvalid, "model_catalog_invalid"},
    {&providerconfig::kErrNoVerifiedBundle, "runtime_bundle_unreviewed"},
    {&migrations::kErrMigrationRequired, "core_upgrade_required"},
    {&runtimepolicy::kErrAuthorityUnavailable, "runtime_policy_key_unavailable"},
};

// Used with two kinds of match: rows of kTextChecks must equal an error's whole message, while
// rows of kPrefixChecks need only be its start. The table a row stands in decides which.
struct TextCheck {
  // Compared byte for byte with Error::Message(). Rewording a refusal where it is raised therefore
  // drops its name here, and the compiler does not notice.
  std::string_view text;
  std::string_view check;
};

// The checks whose refusal is a fixed text without a sentinel: the entry's own, the
// configuration's, the desktop token's, and a registered runtime's launch proof (the adapter's
// texts, passed on unchanged by the registration store's load).
const TextCheck kTextChecks[] = {
    {"command required", "subcommand_missing"},
    {"unknown command", "unknown_subcommand"},
    {"unexpected help arguments", "help_arguments"},
    {"database command required", "database_command_missing"},
    {"unknown database command", "unknown_database_command"},
    {"unexpected database command arguments", "database_command_arguments"},
    {"version accepts no arguments", "version_arguments"},
    {"the workspace has no Core database yet", "database_missing"},
    {"db check does not accept backup or destination paths", "database_check_arguments"},
    {"db backup requires only --output", "database_backup_output_required"},
    {"db restore requires --backup", "database_restore_backup_required"},
    {"SQLite restore requires --destination", "database_restore_destination_required"},
    {"unsupported database engine", "database_engine_unsupported"},
    {"PostgreSQL database URL environment variable is required", "database_url_missing"},
    {"PostgreSQL database URL environment variable is empty", "database_url_missing"},
    {"PostgreSQL restore requires a destination database URL environment variable",
     "database_destination_url_missing"},
    {"PostgreSQL destination database URL environment variable is empty",
     "database_destination_url_missing"},
    {"invalid database operation input: path must be absolute", "database_path_not_absolute"},
    {"invalid database operation input: backup engine and destination differ",
     "database_backup_engine_differs"},
    {"rsi_retired", "retired_subcommand"},
    {"runtime workspace root must be absolute", "workspace_root_not_absolute"},
    {"workspace_root must be an absolute host path", "workspace_root_not_absolute"},
    {"workspace and agent are required", "workspace_or_agent_missing"},
    {"dashboard directory is required", "dashboard_missing"},
    {"gateway: desktop capability is unavailable", "desktop_token_invalid"},
    {"acp: generic route requires absolute paths and reviewed version/digest",
     "registration_executable_unproved"},
    {"acp: generic route path is unavailable or indirect", "registration_path_unavailable"},
    {"acp: native executable is indirect or unavailable", "registration_executable_unavailable"},
    {"acp: generic executable is not a regular file", "registration_executable_unavailable"},
    {"acp: generic executable is unavailable", "registration_executable_unavailable"},
    {"acp: generic executable digest changed", "registration_executable_digest_changed"},
    {"acp: generic route executable does not match its profile",
     "registration_executable_mismatch"},
    {"acp: generic entry is unavailable", "registration_entry_unavailable"},
    {"acp: generic entry digest changed", "registration_entry_digest_changed"},
    {"acp: generic module tree changed", "registration_module_tree_changed"},
    {"acp: generic module root is unavailable or indirect", "registration_module_root_unavailable"},
    {"acp: generic profile is not registered", "registration_host_unsupported"},
    {"acp: Qwen bundle paths must be absolute", "runtime_bundle_unavailable"},
    {"acp: Qwen bundle root is unavailable or indirect", "runtime_bundle_unavailable"},
    {"acp: Qwen launch component is unavailable or indirect", "runtime_bundle_unavailable"},
    {"acp: Qwen archive is unavailable or unreadable", "runtime_bundle_unavailable"},
    {"acp: Qwen archive digest differs from reviewed release", "runtime_bundle_changed"},
    {"acp: Qwen extracted tree differs from reviewed release", "runtime_bundle_changed"},
    {"acp: Qwen launch component digest differs from reviewed release", "runtime_bundle_changed"},
    {"acp: runtime descriptor digest mismatch", "runtime_descriptor_changed"},
    {"acp: runtime descriptor differs from verified bundle", "runtime_descriptor_changed"},
    {"acp: runtime descriptor public projection policy differs", "runtime_descriptor_changed"},
    {"acp: runtime descriptor is unavailable", "runtime_descriptor_unavailable"},
    {"acp: runtime descriptor is too large", "runtime_descriptor_too_large"},
    {"acp: runtime descriptor is invalid", "runtime_descriptor_invalid"},
    {"acp: runtime descriptor has trailing data", "runtime_descriptor_invalid"},
    {"acp: runtime descriptor schema is invalid", "runtime_descriptor_invalid"},
    {"acp: runtime descriptor host is unsupported", "runtime_descriptor_invalid"},
    {"acp: descriptor paths must be absolute", "runtime_descriptor_invalid"},
    {"acp: descriptor escapes runtime root", "runtime_descriptor_invalid"},
    {"acp: descriptor path must be POSIX-relative", "runtime_descriptor_invalid"},
    {"acp: descriptor path escapes runtime root", "runtime_descriptor_invalid"},
    {"companion: invalid MCP launch arguments", "workspace_path_unsupported"},
    {"companion: invalid MCP launch command", "executable_path_unsupported"},
};

// Reasons in words for checks whose refusal text names the part that failed, not the cause.
struct CheckReason {
  // Must be spelled as StartupCheck returns it. A row with a name that is never returned is simply
  // not found, and RefusalLine falls back to the refusal's own text.
  std::string_view check;
  // Printed after "<check>: " and possibly followed by "; see ...", so the rows end without a full
  // stop.
  std::string_view reason;
};

// RefusalLine looks here before it tries the sentinels' messages or the fixed texts, so a row
// replaces the raw wording. For example, "companion: invalid MCP launch command" becomes
// "executable_path_unsupported", and the user reads the sentence about the daemon's path instead.
const CheckReason kCheckReasons[] = {
    {"workspace_path_unsupported",
     "the workspace path (or -workspace, -agent) holds a line break or is over 1024 bytes, which "
     "the agents' tool server cannot be started with: serve a folder whose path has neither"},
    {"executable_path_unsupported",
     "the daemon's own path holds a line break or is over 1024 bytes, which the agents' tool "
     "server cannot be started with: move the build to a folder whose path has neither"},
    {"core_upgrade_required",
     "the Core database is older than this build, or holds nothing yet: start once with "
     "-upgrade-core (scripts/run.sh passes it)"},
    {"runtime_bundle_unavailable",
     "the packaged Qwen Code bundle is missing or incomplete: build again (the README's first "
     "command), or give -qwen-bundle-root and -qwen-bundle-archive"},
    {"runtime_bundle_changed",
     "the packaged Qwen Code bundle differs from the reviewed one: build again (the README's first "
     "command) to lay it out anew"},
    {"runtime_descriptor_changed",
     "a packaged runtime descriptor (runtime/descriptors beside the daemon) differs from the one "
     "its runtime manifest pins: build again (the README's first command) to lay it out anew"},
    {"runtime_descriptor_unavailable",
     "a runtime descriptor its runtime manifest names is missing, a link or not a file: build "
     "again (the README's first command) to lay it out anew"},
    {"startup_stopped",
     "the daemon was told to stop before it had started: its input ended (it stops at the end of "
     "its input, so it was started with no input, such as </dev/null or a closed pipe) or a stop "
     "signal came; nothing was left running. Start it from a terminal or with its input kept "
     "open, as scripts/run.sh does"},
    {"runtime_descriptor_too_large",
     "a runtime descriptor its runtime manifest names is over 1 MiB, more than a descriptor ever "
     "holds: build again (the README's first command) to lay it out anew"},
    {"runtime_descriptor_invalid",
     "a runtime descriptor its runtime manifest names is malformed or points outside the runtime "
     "folder: build again (the README's first command) to lay it out anew"},
};

// Refusals named by the start of their text: flag parsing's, and the gateway's of its dashboard
// folder (whose cause says only what was wrong with it).
const TextCheck kPrefixChecks[] = {
    {"gateway: dashboard: ", "dashboard_unavailable"},
    {"unknown command \"", "unknown_subcommand"},
    {"database operation lock is active or unsafe", "database_operation_busy"},
    {"flag provided but not defined: -", "unknown_flag"},
    {"flag needs an argument: -", "flag_value_missing"},
    {"invalid value ", "flag_value_invalid"},
    {"invalid boolean value ", "flag_value_invalid"},
    {"invalid boolean flag ", "flag_value_invalid"},
    {"bad flag syntax: ", "flag_syntax"},
    {"flag provided before the subcommand", "flag_before_subcommand"},
};

// Visits err and every error in its chain (causes and joined members), until visit says stop.
bool AnyInChain(const Error& err, const std::function<bool(const Error&)>& visit) {
  // The error itself is visited before anything beneath it, so a visitor that stops at its first
  // match gets the outermost one on that branch. The callers rely on this to prefer the wording
  // nearest the entry.
  if (visit(err)) return true;
  if (const Error* c = err.Cause()) {
    if (AnyInChain(*c, visit)) return true;
  }
  // Joined members come after the cause and in their own order. The first branch to return true
  // ends the whole walk, so later members are not looked at.
  for (const Error& m : err.Members()) {
    if (AnyInChain(m, visit)) return true;
  }
  return false;
}

// Why the state home cannot be used, with what to do: the layout's own refusal (it names the
// path, the user's own) and the remedy for its kind.
std::string StateHomeReason(const Error& err) {
  // Stays empty when the chain carries neither kind of state path error. The caller then prints
  // the check name without a reason.
  std::string text;
  if (const auto* path = errors::As<statepaths::PathError>(err)) text = path->message;
  // Looked up independently of the PathError, so when a chain holds both, the SafetyError's
  // message is the one kept.
  if (const auto* safety = errors::As<statepaths::SafetyError>(err)) text = safety->message;
  if (text.empty()) return "";
  // The keys are searched for anywhere in the message, since a path may stand before them. The
  // first two need separate rows because "must be an absolute path" does not contain "must be
  // absolute".
  const std::pair<std::string_view, std::string_view> remedies[] = {
      {"must be an absolute path", "give it as an absolute path"},
      {"must be absolute", "give it as an absolute path"},
      {"refuses symlink", "name the folder the link points to in VANTOREL_HOME instead"},
      {"must be a directory", "move that file away, or name another folder in VANTOREL_HOME"},
      {"has another owner", "use a state home of your own (VANTOREL_HOME)"},
      {"is not private", "make it private to you (chmod 700)"},
  };
  // The first key found wins and its remedy is appended: a message ending in "is not private"
  // gains ": make it private to you (chmod 700)". A message with none of the keys is returned
  // unchanged.
  for (const auto& [kind, remedy] : remedies) {
    if (text.find(kind) != std::string::npos) return text + ": " + std::string(remedy);
  }
  return text;
}

// What was wrong with the dashboard folder, by the gateway's own reason, and what to do.
std::string DashboardReason(const Error& err) {
  // The same prefix stands in kPrefixChecks, which is what leads here. If the two came to differ,
  // inner would stay empty and the reader would get only the general phrase below.
  constexpr std::string_view kPrefix = "gateway: dashboard: ";
  std::string inner;
  AnyInChain(err, [&](const Error& e) {
    if (!e.Message().starts_with(kPrefix)) return false;
    inner = e.Message().substr(kPrefix.size());
    return true;
  });
  // The keys are what remains once the prefix is cut off: "gateway: dashboard: is unavailable"
  // leaves "is unavailable", which becomes "is missing, or holds no index.html".
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"must be an absolute directory", "is not given as an absolute path"},
      {"is unavailable", "is missing, or holds no index.html"},
      {"index is unavailable", "has an index.html that cannot be read"},
      {"index is invalid", "has an index.html that is not UTF-8 text or is over 2 MiB"},
      {"index contains an unapproved inline script",
       "has an index.html whose inline script is not the reviewed one"},
      {"index repeats the inline bootstrap", "has an index.html with its inline script twice"},
  };
  // Kept when the remainder matches no row, so an unfamiliar reason still gives a complete
  // sentence.
  std::string what = "is missing or unusable";
  for (const auto& [kind, text] : kinds) {
    // Needs equality and not a search: "is unavailable" also occurs inside "index is unavailable",
    // which means something else. The remainder is only compared and not copied into the result.
    if (inner == kind) what = std::string(text);
  }
  return "the dashboard folder (-dashboard-dist) " + what +
         ": give -dashboard-dist the absolute path of the built dashboard (the repository's "
         "dashboard folder, which scripts/run.sh passes)";
}

}  // namespace

// The lookups run from the root cause, through precise names, to broad ones, and the first hit
// returns. Moving one changes the name given to errors that fit more than one, and with it the
// reason and the hints that RefusalLine builds on that name.
std::string StartupCheck(const Error& err) {
  // No space left where the daemon writes (its state home, its databases): whichever step met
  // it, the cause is the disk.
  if (platform::sql::IsStorageFull(err)) return "disk_full";
  // Catches failures that carry an errno and not an SQL error: ENOSPC for a full device, EDQUOT
  // for a used-up quota. Standing before the sentinels, it names the disk even when a sentinel
  // wraps the failed write.
  if (const int code = platform::fs::ErrnoOf(err); code == ENOSPC || code == EDQUOT)
    return "disk_full";
  // Here the order of the table decides, not the depth in the chain: if an error holds two of
  // these sentinels, the earlier row gives the name, even if its sentinel lies deeper.
  for (const SentinelCheck& s : kSentinelChecks) {
    if (errors::Is(err, *s.sentinel)) return std::string(s.check);
  }
  std::string found;
  // Here depth decides: each error is tried against both text tables before the walk goes on to
  // its cause, so an outer prefix match beats an inner exact one. Within one error the exact texts
  // go first.
  AnyInChain(err, [&found](const Error& e) {
    for (const TextCheck& t : kTextChecks) {
      if (e.Message() == t.text) {
        found = std::string(t.check);
        return true;
      }
    }
    for (const TextCheck& t : kPrefixChecks) {
      if (e.Message().starts_with(t.text)) {
        found = std::string(t.check);
        return true;
      }
    }
    return false;
  });
  // A text match outranks the broader database sentinels below. "invalid database operation input:
  // path must be absolute" yields "database_path_not_absolute", even if the chain also holds
  // kErrInvalidInput.
  if (!found.empty()) return found;
  // The database commands' kinds of refusal, where no fixed text above names it more exactly.
  if (errors::Is(err, dbops::kErrRestoreTargetExists)) return "database_target_exists";
  if (errors::Is(err, dbops::kErrUnsafePath)) return "database_path_unsafe";
  if (errors::Is(err, dbops::kErrInvalidInput)) return "database_input_invalid";
  if (errors::Is(err, dbops::kErrIntegrity)) return "database_backup_invalid";
  // Told to stop while starting (its input ended, or a stop signal came): whatever step it was
  // in stopped for that, not for a fault of its own.
  if (errors::Is(err, platform::sync::kErrCanceled)) return "startup_stopped";
  // The step comes last because it only says where the start failed. An error wrapped by
  // WithStartupStep therefore keeps any more exact name found in its chain, and without a step the
  // result is the empty string.
  if (const StartupStep* step = errors::As<StartupStep>(err)) return step->check;
  return found;
}

// Repeats err's message so that the text looks the same from outside, and passes err on as well,
// so StartupCheck can still find the sentinels and fixed texts beneath the new error.
Error WithStartupStep(const Error& err, std::string check) {
  return Error::WithDetail(err.Message(), std::make_shared<StartupStep>(std::move(check)), err);
}

// The name comes from the whole chain, but error_message is taken from the outermost message
// alone. A fixed text deeper down thus gives an error_type with an empty error_message.
runtimediag::Event EntryDiagnostic(const Error& err) {
  runtimediag::Event e;
  e.component = "gateway";
  e.level = "error";
  e.code = "gateway_startup";
  e.phase = "startup";
  e.outcome = "error";
  const std::string check = StartupCheck(err);
  // An empty name would leave the event without a type, so it gets the same word that RefusalLine
  // prints in that case.
  e.error_type = check.empty() ? "unclassified" : check;
  const std::string& text = err.Message();
  for (const TextCheck& t : kTextChecks) {
    if (text == t.text) e.error_message = text;
  }
  // These refusals are kept whole. The "invalid ..." ones quote the value given, so they are
  // rebuilt below, and other prefix checks such as "bad flag syntax: " leave error_message empty.
  const std::string_view kept[] = {"flag provided but not defined: -", "flag needs an argument: -",
                                   "unknown command \"", "flag provided before the subcommand"};
  for (std::string_view prefix : kept) {
    if (text.starts_with(prefix)) e.error_message = text;
  }
  // The emptiness test matters because fixed texts can start the same way: "invalid database
  // operation input: path must be absolute" was already kept above and must not be treated as a
  // flag mistake.
  if (e.error_message.empty() && text.starts_with("invalid ")) {
    // "invalid value "..." for flag -name: ..." and "invalid boolean value ... for -name: ...":
    // the flag's name, without the value given.
    const size_t at = text.find(" for flag -") != std::string::npos ? text.find(" for flag -")
                                                                    : text.find(" for -");
    // A message that starts with "invalid " but names no flag in either form is left out of the
    // event altogether.
    if (at != std::string::npos) {
      const size_t name = text.find('-', at);
      // Cuts from the dash to the next colon: from "invalid value "x" for flag -port: parse error"
      // it takes "-port", giving "invalid value for flag -port". Without a colon, end is npos and
      // the rest of the text is taken.
      const size_t end = text.find(':', name);
      e.error_message = "invalid value for flag " + text.substr(name, end - name);
    }
  }
  return e;
}

// Builds the line in three stages: a reason for the check, then remarks tied to particular checks,
// then at most one pointer to a help page. For args {"serve", "-prot"} and "flag provided but not
// defined: -prot" it gives: darovidiz: unknown_flag: flag provided but not defined: -prot; see
// "darovidiz help serve".
std::string RefusalLine(const std::vector<std::string>& args, const Error& err) {
  const std::string check = StartupCheck(err);
  // An empty reason is allowed at the end: the line then shows the check name alone, without the
  // colon.
  std::string reason;
  if (check == "disk_full") {
    reason = "no space left on the device under the state home: free some, then start again";
  } else if (check == "another_daemon" || check == "workspace_folder_unavailable") {
    // The claim's own text: the folder, and the process (and its user) that holds it.
    const Error& sentinel =
        check == "another_daemon" ? kErrWorkspaceServed : kErrWorkspaceUnclaimable;
    // Wrapping may put other words in front, so the walk looks for the error whose message begins
    // with the sentinel's own; its tail holds the details worth showing.
    AnyInChain(err, [&](const Error& e) {
      if (!e.Message().starts_with(sentinel.Message())) return false;
      reason = e.Message();
      return true;
    });
    // errors::Is can match without any message starting that way, so the bare sentinel text stands
    // in.
    if (reason.empty()) reason = sentinel.Message();
  } else if (const auto own =
                 std::find_if(std::begin(kCheckReasons), std::end(kCheckReasons),
                              [&check](const CheckReason& c) { return c.check == check; });
             own != std::end(kCheckReasons)) {
    reason = std::string(own->reason);
  } else if (!check.empty()) {
    // Reuses the event's text because the value given to a flag has already been cut out of it
    // there.
    reason = EntryDiagnostic(err).error_message;
    if (reason.empty()) {
      // Goes through the table in the same order as StartupCheck, so the message printed belongs
      // to the sentinel that gave the check its name.
      for (const SentinelCheck& s : kSentinelChecks) {
        if (errors::Is(err, *s.sentinel)) {
          reason = s.sentinel->Message();
          break;
        }
      }
    }
    if (reason.empty()) {
      // A fixed text of the chain (the entry's, the configuration's, a launch proof's).
      AnyInChain(err, [&reason](const Error& e) {
        // Only whole fixed texts are copied. A prefix match is passed over here, as what follows
        // the prefix varies from one refusal to the next.
        for (const TextCheck& t : kTextChecks) {
          if (e.Message() == t.text) {
            reason = e.Message();
            return true;
          }
        }
        return false;
      });
    }
    if (reason.empty()) {
      // The database commands' kinds of refusal: their fixed texts.
      for (const Error* kind : {&dbops::kErrRestoreTargetExists, &dbops::kErrUnsafePath,
                                &dbops::kErrInvalidInput, &dbops::kErrIntegrity}) {
        // Tested in the same order as in StartupCheck, so the text and the name come from the same
        // kind.
        if (errors::Is(err, *kind)) {
          reason = kind->Message();
          break;
        }
      }
    }
    if (reason.empty() && check == "dashboard_unavailable") reason = DashboardReason(err);
    // No table here yields "state_home_unavailable"; StartupCheck can return it only from a
    // StartupStep that carries it.
    if (reason.empty() && check == "state_home_unavailable") reason = StateHomeReason(err);
  }
  // The first argument is taken as the subcommand whether or not it is a known one. With no
  // arguments it is empty, which rules out the help pages of single subcommands below.
  const std::string command = args.empty() ? std::string() : args[0];
  // Commands in this list get the hint to run again with -diagnostics when no check names the
  // refusal; others are sent to their help page instead.
  const bool diagnosed = command == "serve" || command == "serve-dev" ||
                         command == "serve-headless" || command == "db";
  if (check == "desktop_token_invalid") {
    reason +=
        " (VANTOREL_DESKTOP_TOKEN must be 43 characters of A-Z, a-z, 0-9, - and _; "
        "scripts/run.sh makes one)";
  }
  std::string line = check.empty() ? std::string("unclassified") : check;
  if (!reason.empty()) line += ": " + reason;
  if (check == "flag_before_subcommand") line += " (flags go after the subcommand)";
  if (check == "workspace_root_not_absolute" && command == "db") {
    line += " (-workspace-root names the served folder; scripts/run.sh db gives the current one)";
  }
  if (check.empty() && diagnosed)
    line += ": run again with -diagnostics to see the step that failed";
  // Where to read the flags and words of the command refused.
  const bool flag_mistake = check == "unknown_flag" || check == "flag_value_missing" ||
                            check == "flag_value_invalid" || check == "flag_syntax";
  // Has to come before the general branch, so that every "database_..." check under db points at
  // its help and not just flag mistakes. "database_path_not_absolute" is one example.
  if (command == "db" &&
      (flag_mistake || check.starts_with("database_") || check == "unknown_database_command")) {
    line += "; see \"darovidiz help db\"";
  } else if (!command.empty() &&
             (flag_mistake || check == "gateway_address" || (check.empty() && !diagnosed))) {
    line += "; see \"darovidiz help " + command + "\"";
  } else if (check == "unknown_subcommand" || check == "subcommand_missing" ||
             check == "flag_before_subcommand") {
    // An unknown first word has no help page of its own, and with a missing or misplaced
    // subcommand there is none to name, so these go to the general help.
    line += "; see \"darovidiz help\"";
  }
  // Paths and names in the reason are the user's bytes: none reaches the terminal as a control.
  return "darovidiz: " + platform::text::EscapeControls(line) + "\n";
}

// Looks at every argument, wherever it stands, and compares whole words: "-diagnostics=true" does
// not count.
bool AsksForDiagnostics(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-diagnostics" || a == "--diagnostics";
  });
}

}  // namespace darovidiz::cmd
