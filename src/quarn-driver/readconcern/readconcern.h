#pragma once
// Read concern: the consistency level a read asks of the server. A plain value, shared read-only once built;
// thread-safe to read.
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::readconcern {

struct ReadConcern {
  std::string Level;  // empty: the server's default

  const std::string& GetLevel() const { return Level; }
};

std::shared_ptr<const ReadConcern> New();
std::shared_ptr<const ReadConcern> Local();
std::shared_ptr<const ReadConcern> Majority();
std::shared_ptr<const ReadConcern> Linearizable();
std::shared_ptr<const ReadConcern> Snapshot();

// The embedded document {level: <Level>}, or the empty document for an empty level; a missing read concern
// fails with "cannot marshal nil ReadConcern".
base::Result<std::pair<bsoncore::Type, bsoncore::Buffer>> MarshalBSONValue(const ReadConcern* rc);

}  // namespace quarn::readconcern
