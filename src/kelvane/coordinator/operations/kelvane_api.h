#pragma once
// KelvaneAPI: the coordinator's operations as the operator's HTTP server calls them. The coordinator object
// implements it; the server decides nothing about the migration and only turns these results into replies.
// Implementations must be safe to call from several request threads at once (progress runs beside the one
// operational request the server admits at a time).
#include <string>
#include <utility>

#include "base/context.h"
#include "kelvane/coordinator/operations/start_request.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::coordinator::operations {

// The progress report as its owner writes it: the JSON text of the progress record, whose members and their
// order belong to the report, not to the server.
struct ProgressJSON {
  std::string Text;
};

class KelvaneAPI {
 public:
  virtual ~KelvaneAPI() = default;
  virtual labelederror::LabeledError Commit(const opcontext::C& ctx) = 0;
  virtual std::pair<ProgressJSON, labelederror::LabeledError> GetProgress(const opcontext::C& ctx) = 0;
  // A new operation context over base with the coordinator's flags and the given logger.
  virtual opcontext::C NewCtx(const base::Context& base, const logger::Logger& log) = 0;
  virtual labelederror::LabeledError Pause(const opcontext::C& ctx) = 0;
  virtual labelederror::LabeledError Resume(const opcontext::C& ctx) = 0;
  virtual labelederror::LabeledError Reverse(const opcontext::C& ctx) = 0;
  virtual labelederror::LabeledError Start(const opcontext::C& ctx, StartRequest req) = 0;
};

}  // namespace kelvane::coordinator::operations
