#pragma once
// Collection discovery: what an auditor asks of its watched cluster once, while it initialises: whether the
// cluster is sharded, and which collections exist at the auditor's start time, each with whether the skip
// check leaves it out of verification. From 6.0 on the whole catalog comes from one $listCatalog
// aggregation read at majority after the start time; from 5.0 up to 6.0 discovery lists the databases, their
// collections and the indexes of every regular collection. Older clusters are refused. Discovery writes
// nothing; it keeps only its answer to whether the cluster is sharded.
//
// Used by one task (the auditor's initialisation); not thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/versions/versions.h"
#include "verifier/auditor/skipcheck/skipcheck.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/components/components.h"
#include "verifier/namespacefilter/namespacefilter.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor::initializer {

// One discovered collection; its UUID is never zero.
struct InitialCollection : components::CollectionOptions {
  bool IsSharded = false;
  bool ShouldSkip = false;
};

class Initializer {
 public:
  virtual ~Initializer() = default;
  // The collections at the start time, in no particular order.
  virtual base::Result<std::vector<InitialCollection>> Collections(const base::Context& ctx,
                                                                   quarn::bson::primitive::Timestamp startTime) = 0;
  // Whether the watched cluster is a sharded cluster (a router answered); the first answer is kept.
  virtual base::Result<bool> IsSharded(const base::Context& ctx) = 0;
};

// The variant for the cluster's version; "Server versions before 5.0 are not yet supported by the verifier"
// below 5.0.
base::Result<std::unique_ptr<Initializer>> New(clusterrole::WatcherClient watcherClient,
                                               namespacefilter::Filter nsFilter, bool failOnTTLIndex,
                                               kelvane::logger::Logger logger);

// The $listCatalog pipeline of the 6.0 variant, for the filter.
quarn::bson::primitive::A ListCatalogPipeline(const namespacefilter::Filter& nsFilter);
// The listCollections filter of the variant before 6.0 for one database.
quarn::bson::primitive::D ListCollectionsFilter(const namespacefilter::Filter& nsFilter, std::string_view dbName);

}  // namespace verifier::auditor::initializer
