#pragma once
// PersistedData: an object that writes itself to the destination inside the synced-metadata transaction, after
// the writes of the guard's mask (the collection UUID map, a copy's partitions). Persist runs with a context
// that carries the transaction's session and makes exactly one attempt: retries come from the transaction.
#include "kelvane/access/handles/handles.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::state::metadata_gate {

class PersistedData {
 public:
  virtual ~PersistedData() = default;
  virtual labelederror::LabeledError Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) = 0;
};

}  // namespace kelvane::state::metadata_gate
