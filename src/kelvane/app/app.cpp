/*
 * Turns a command line into a running Kelvane process and decides how that process ends. NewApp
 * wires two hooks: the first settles the disclaimer and then loads the configuration source, the
 * second builds the coordinator and hands it to the web server, which blocks until shutdown. Both
 * hooks hold the same root context, which the signal watcher cancels, so one stop signal reaches
 * configuration loading, the coordinator and the servers. Failures end in a fatal log line, while
 * cancellation and a refused disclaimer end with status 0.
 */
#include "kelvane/app/app.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/process_group.h"
#include "base/stack_error.h"
#include "kelvane/api/webserver.h"
#include "kelvane/config/build/build.h"
#include "kelvane/config/cli/config_source.h"
#include "kelvane/config/options/options.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/coordinator/log_setup.h"
#include "kelvane/log/signals/signals.h"
#include "kelvane/log/util/disclaimer/disclaimer.h"

namespace kelvane {

namespace {

logger::Logger StderrLogger() { return logger::NewLogger(DefaultLogWriter(), logger::DefaultLogLevel); }

// The migration name is appended unchanged to the prefix, so different names give different
// databases; an empty name selects the fixed default instead.
std::string MetadataDBName(const std::string& migrationName) {
  if (migrationName.empty()) return std::string(options::kDefaultMetadataDBName);
  return std::string(options::kMetadataDBNamePrefix) + migrationName;
}

// The innermost cause, as one line on standard error.
void WriteRootCause(const base::Error& err) {
  // Writing straight to the descriptor passes by the logger and stdio buffers, so the line is out
  // before a fatal log line or _Exit ends the process.
  std::string text = base::Cause(err).Message() + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());  // nowhere left to report a failed write
}

// Covers the signals StartSignalWatcher subscribes to. One added there without a case here would
// be reported as plain "signal".
std::string_view SignalText(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

}  // namespace

std::string DisclaimerPromptText() {
  return fmt::format(
      "Embedded verification is enabled by default for replica set to replica set migrations. Verification checks "
      "for data consistency between the source and destination clusters. Verification will cause kelvane to fail "
      "if any inconsistencies are detected, but it does not check for all possible data inconsistencies. Please "
      "see the documentation at {} for more details. Verification requires approximately 0.5 GB of memory per 1 "
      "million documents on the source cluster and will fail if insufficient memory is available. Accepting this "
      "disclaimer indicates that you understand the limitations and memory requirements for this tool. To skip "
      "this disclaimer prompt, use \u2013-acceptDisclaimer.\n\n"
      "To disable the embedded verifier, specify 'verification: false' when starting kelvane. Please see {} for "
      "alternative verification methods.\n\n"
      "Do you want to continue? (y/n): ",
      kEmbeddedVerificationDocsLink, kVerificationDocsLink);
}

// Judged by file type: a pipe or a regular file gives false, and so does a descriptor that fstat
// cannot examine.
bool isTTY(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// A stop signal that interrupts loading the configuration ends the process as a "no" at the prompt does:
// quietly, with status 0. (Later stages do not wait on anything outside; the service sees the cancelled
// context and ends itself.)
void exitQuietly() {
  // _Exit runs no destructors or exit handlers and flushes no streams, so pending output must be
  // flushed first.
  std::fflush(stdout);
  std::_Exit(0);
}

// Returns an error when the prompt itself fails and nil on acceptance; a refusal does not return
// at all.
base::Status maybeRequireDisclaimerAcceptance() {
  auto accepted = util::disclaimer::PromptUser(DisclaimerPromptText());
  if (!accepted.ok()) return accepted.error();
  if (!*accepted) exitQuietly();
  return nullptr;
}

// Does not return, and runKelvane relies on that when it goes on to dereference its options. Help
// is printed just when standard output is a terminal, so redirected output stays free of it; the
// error is logged in either case.
void handleEarlyError(const cli::App& app, const base::Error& err) {
  if (isTTY(STDOUT_FILENO)) {
    std::cout << err.Message() << "\n\n";
    app.ShowHelp(std::cout);
    std::cout.flush();
  }
  labelederror::LabeledError wrapped =
      labelederror::NewFromErrorWithMsg(err, "kelvane exited during initialization",
                                        {labelederror::NonTransientError, labelederror::InvalidUserInputError});
  StderrLogger().Fatal().Stack().Err(wrapped).Msg("Kelvane exited with an error.");
  std::_Exit(1);  // not reached: the fatal line ends the process
}

labelederror::LabeledError runKelvaneWithCtx(const opcontext::C& coordinatorCtx, const opcontext::C& serverCtx,
                                             Kelvane& kl) {
  // The API is opened after this succeeds, so no request can reach a coordinator that failed to
  // initialize.
  labelederror::LabeledError err = kl.InitializeAndRun(coordinatorCtx);
  if (err && base::Is(err, base::ContextCanceled())) {
    coordinatorCtx.Logger().Info().Msg("Kelvane is exiting due to context cancellation.");
    return nullptr;
  }
  if (err) {
    WriteRootCause(err);
    return labelederror::Wrapf(err, "failed to initialize kelvane");
  }
  // Declared outside the if because the thread's lambda refers to this pointer: it must stay in
  // place until the Join below.
  std::unique_ptr<api::PprofServer> pprof;
  base::Thread pprofTask;
  if (kl.GetOptions().PprofPort != 0) {
    pprof = std::make_unique<api::PprofServer>(static_cast<int>(kl.GetOptions().PprofPort));
    pprofTask = base::Thread("pprof", [&pprof, &serverCtx]() { pprof->RunPprofServer(serverCtx); });
  }
  api::WebServer server(static_cast<int>(kl.GetOptions().Port), &kl,
                        serverCtx.HiddenFlags() && serverCtx.HiddenFlags()->AcceptRemoteAPIRequest);
  err = server.Run(serverCtx);
  pprofTask.Join();
  // A request that ignored its cancellation still runs inside the coordinator: destroying the server and the
  // coordinator would wait for it, maybe for ever. The process ends here, with the status it would have had.
  if (server.RequestsOutlivedShutdown()) {
    if (err) {
      WriteRootCause(err);
      coordinatorCtx.Logger().Fatal().Stack().Err(labelederror::Wrapf(err, "web server exited with an error")).Msg(
          "Kelvane exited with an error.");
    }
    // Reached when Run returned no error, as the fatal line above ends the process otherwise.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (err) {
    WriteRootCause(err);
    return labelederror::Wrapf(err, "web server exited with an error");
  }
  return nullptr;
}

base::Status runKelvane(const cli::Context& ctx, const base::Context& root) {
  auto opts = options::NewFromCLIContext(ctx);
  if (!opts.ok()) handleEarlyError(NewApp(root), opts.error());
  auto versionFlags =
      std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::GlobalVersionFlags::Empty());
  std::string metadataDBName = MetadataDBName(opts->MigrationName);
  // A provisional context: the version flags are still empty and logging goes to standard error.
  // NewKelvane returns the context whose flags and logger are used from here on.
  opcontext::C startupCtx =
      opcontext::New(root, versionFlags, StderrLogger(), opts->HiddenFlags, metadataDBName, opts->MigrationName);
  auto [kl, coordinatorCtx] = NewKelvane(startupCtx, *opts);
  // Built from root rather than from coordinatorCtx: a stop signal reaches both, yet the server
  // keeps a context of its own while sharing the coordinator's logger and version flags.
  opcontext::C serverCtx = opcontext::New(root, coordinatorCtx.VersionFlags(), coordinatorCtx.Logger(),
                                          kl->GetOptions().HiddenFlags, metadataDBName, opts->MigrationName);
  labelederror::LabeledError err = runKelvaneWithCtx(coordinatorCtx, serverCtx, *kl);
  // An error ends the process here, so the nil below stands for a clean finish or a cancelled
  // start.
  if (err) coordinatorCtx.Logger().Fatal().Stack().Err(err).Msg("Kelvane exited with an error.");
  return nullptr;
}

// The hooks capture root by value, so the returned app does not depend on the caller's reference
// staying alive.
cli::App NewApp(const base::Context& root) {
  cli::App app;
  app.name = "kelvane";
  app.usage = "enables QuarnDB Kelvane";
  app.description = fmt::format("Documentation: {}", kDocumentationLink);
  app.usageText = "kelvane [global options]";
  app.version = build::Current().version;
  app.flags = options::GetFlags();
  app.versionPrinter = [](std::ostream& os) { build::PrintVersion(os, build::Current()); };
  app.before = [root](cli::Context& ctx) -> base::Status {
    // Only the command line is applied yet, so a file's acceptDisclaimer cannot skip the prompt.
    if (!ctx.Bool("acceptDisclaimer")) KL_RETURN_IF_ERROR(maybeRequireDisclaimerAcceptance());
    std::string config = ctx.String("config");
    if (config.empty()) return nullptr;
    cli::ConfigLoadOptions load;
    load.cancel = &root;
    base::Status st = cli::ApplyConfigSource(ctx, config, load);
    // Both conditions matter. A load that fails without cancellation is returned as an ordinary
    // error, and one that succeeds despite a late signal carries on, leaving the cancelled root to
    // stop the later stages.
    if (!st.ok() && root.Err()) exitQuietly();
    return st;
  };
  app.action = [root](const cli::Context& ctx) { return runKelvane(ctx, root); };
  return app;
}

void StartSignalWatcher(base::CancelFunc cancelRoot) {
  // Subscribing before the task starts means a signal that arrives between the two steps is not
  // missed.
  std::shared_ptr<signals::Subscription> sub = signals::Notify({SIGINT, SIGTERM, SIGQUIT});
  base::ProcessGroup& group = base::ProcessGroup::Current();
  group.Go([sub, cancelRoot, &group]() -> base::Error {
    // Handles one signal and then finishes. SIGTERM, for example, cancels root with the cause
    // "received signal: terminated"; if Receive yields no signal, root is left alone.
    if (std::optional<int> signo = sub->Receive(group.Ctx())) {
      cancelRoot(base::ErrorfWithStack("received signal: {}", SignalText(*signo)));
    }
    return nullptr;
  });
}

}  // namespace kelvane
