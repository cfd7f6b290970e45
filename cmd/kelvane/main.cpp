// Process entry: logging set-up, stop signals routed to the root context, then the command-line application.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process_group.h"
#include "kelvane/app/app.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/log/signals/signals.h"

int main(int argc, char** argv) {
  // Owns the process's long-lived threads; leaving main cancels and joins them.
  base::ProcessGroup threads;
  // Before any thread starts, so every thread inherits the blocked stop signals.
  kelvane::signals::Install();
  kelvane::logger::SetupLogging();
  base::CancelableContext root = base::WithCancel(base::Context::Background());
  kelvane::StartSignalWatcher(root.cancel);

  std::vector<std::string> args(argv, argv + argc);
  base::Status st = kelvane::NewApp(root.ctx).Run(args);
  if (!st.ok()) {
    kelvane::logger::NewLogger(kelvane::logger::DefaultLogWriter(), kelvane::logger::DefaultLogLevel)
        .Fatal()
        .Err(st.error())
        .Msg("An error should not be returned at this point. It should've been logged at the fatal level already.");
  }
  return 0;
}
