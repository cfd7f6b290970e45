#pragma once
// What the replay reports into the migration's progress statistics. The statistics live above this layer
// (with the coordinator), which implements this interface; every member must be safe to call from any task.
#include <cstdint>
#include <optional>

#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::replay::pipeline {

class ProgressStats {
 public:
  virtual ~ProgressStats() = default;
  // Adds n to the applied events (32-bit, wrapping).
  virtual void AddTotalEventsApplied(uint32_t n) = 0;
  virtual void IncrementTotalEventsApplied() = 0;
  // Nothing for no timestamp.
  virtual void SetLastAppliedCrudTs(const std::optional<quarn::bson::primitive::Timestamp>& ts) = 0;
  // Nothing for no timestamp or when the definition-event applier does not run.
  virtual void SetLastAppliedDDLTs(const opcontext::C& ctx,
                                   const std::optional<quarn::bson::primitive::Timestamp>& ts) = 0;
};

}  // namespace kelvane::replay::pipeline
