#pragma once
// Hidden tuning flags: their definitions with validators, the load levels that set the three parallelism
// numbers together, NewHiddenFlagValues, which fills the record every operation context carries
// (runtime/flagvalues/flagvalues.h), and that record's log fields. Each flag is declared once, in one table that
// gives its definition, the field it fills and its log field. Pure functions; thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kelvane/config/cli/cli.h"
#include "kelvane/config/cli/flag_table.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::hiddenflags {

// The bounds of the load-level rules.
inline constexpr int64_t kMaxTotalInserters = 512;

// The 29 hidden flags, in order, each with its validator.
std::vector<cli::Flag> HiddenFlagCLIDefinitions();

struct loadOptions {
  int64_t numParallelPartitions = 0;
  int64_t numTotalInserters = 0;
  int64_t numEventApplierThreads = 0;
  int64_t explicitLoadLevelValue = 0;
};

// The parallelism numbers from the load level (default 3) and the flags that override it.
base::Result<loadOptions> getLoadLevelOptions(const cli::Context& ctx);

base::Result<std::shared_ptr<const flagvalues::HiddenFlagValues>> NewHiddenFlagValues(const cli::Context& ctx);

// The record's log fields: the "loadLevel", "collectionCopy", "cea" and "other" objects (the memory and
// verifier-level settings are not logged).
void MarshalLogObject(const flagvalues::HiddenFlagValues& v, logger::Event& e);

// Every field of the record under its own name, in the record's order: its field-by-field form (the usage
// events carry it). The table names each field where a flag fills it, and the load-level fields beside it.
const std::vector<cli::RecordField<flagvalues::HiddenFlagValues>>& RecordFields();

// Validators.
// Validators of one flag; the name fills their messages.
cli::Validator PositiveValidator(std::string name);
cli::Validator NonNegativeValidator(std::string name);
cli::Validator RangeValidator(std::string name, int64_t lower, int64_t upper);
cli::Validator LogLevelValidator(std::string name);
base::Status ensureValidOrchestratorEnum(const cli::Context& ctx, const cli::Value& v);
base::Status ensureValidAcceptRemoteRequest(const cli::Context& ctx, const cli::Value& v);

}  // namespace kelvane::hiddenflags
