#pragma once
// The process's command-line application and its action: read the options, build the operation contexts,
// construct the coordinator (which sets up the configured log destination), run it, and decide the exit
// status. Everything here runs on the main thread, once.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kelvane/config/cli/cli.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane {

inline constexpr std::string_view kDocumentationLink = "docs/running-kelvane.md";
inline constexpr std::string_view kEmbeddedVerificationDocsLink = "docs/embedded-verification.md";
inline constexpr std::string_view kVerificationDocsLink = "docs/verification.md";

// The three paragraphs of the start-up disclaimer, ending in "Do you want to continue? (y/n): ".
std::string DisclaimerPromptText();

// The application: flags, version printer, before-hook (disclaimer, then the configuration file) and the
// action, all over the root context that the signal watcher cancels.
cli::App NewApp(const base::Context& root);

// The action: every failure ends the process through a fatal log line; otherwise no error.
base::Status runKelvane(const cli::Context& ctx, const base::Context& root);

// Initialises and runs the coordinator, then serves the operator API (and the profiling endpoints when a
// profiling port is set) until the server context ends or an operational request fails unrecoverably; none on
// an orderly end.
labelederror::LabeledError runKelvaneWithCtx(const opcontext::C& coordinatorCtx, const opcontext::C& serverCtx,
                                             Kelvane& kl);

// Reports an options error (on a terminal with the help) and ends the process with status 1.
[[noreturn]] void handleEarlyError(const cli::App& app, const base::Error& err);

// Whether the open descriptor is a character device (a terminal, or the null device).
bool isTTY(int fd);

// Shows the disclaimer; a "no" (or SIGINT/SIGTERM) ends the process with status 0; a read error is returned.
base::Status maybeRequireDisclaimerAcceptance();

// Starts the task that turns the first SIGINT, SIGTERM or SIGQUIT into the cancellation of the root context.
void StartSignalWatcher(base::CancelFunc cancelRoot);

}  // namespace kelvane
