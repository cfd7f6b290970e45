#pragma once
// ChangeEventApplier: what a processor hands its events to. The CRUD applier, the older-versions applier and
// the definition-event applier implement it; each processor owns one and calls it from its own task only.
#include <string>
#include <vector>

#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/pipeline/payload.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::replay::pipeline {

class ChangeEventApplier {
 public:
  virtual ~ChangeEventApplier() = default;
  // Applies one event; returns once it is on the destination.
  virtual labelederror::LabeledError ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& event) = 0;
  // Applies insert, update, replace and delete events in their arrival order.
  virtual labelederror::LabeledError ApplyEventsBatch(const opcontext::C& ctx,
                                                      const std::vector<pipeline::ApplyEvent>& events) = 0;
  virtual std::string String() const = 0;
};

}  // namespace kelvane::replay::pipeline
