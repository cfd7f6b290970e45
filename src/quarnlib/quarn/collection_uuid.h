#pragma once
// A collection found by its UUID. No state between calls; thread-safe.
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/results.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace quarnlib::quarn {

// The listCollections entry of the database whose "info.uuid" is the UUID, read from the primary; none when
// no collection of the database has it. Only the first match counts.
base::Result<option::Option<::quarn::CollectionSpecification>> GetSpecFromCollectionUUID(const base::Context& ctx,
                                                                                         const ::quarn::Client& client,
                                                                                         const std::string& db,
                                                                                         const uuid::UUID& id);

}  // namespace quarnlib::quarn
