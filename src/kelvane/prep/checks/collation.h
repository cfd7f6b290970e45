#pragma once
// Refuses collections with a non-default collation when the source is a sharded cluster: documents of such a
// collection cannot be carried over reliably between sharded clusters. Thread-safe as the node-type source
// given to it is.
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::prep::checks {

// The source's node type ("replset", "sharded", "standalone"), asked once per process and kept by whoever
// implements it; an error when it cannot be read.
class SourceNodeTypeGetter {
 public:
  virtual ~SourceNodeTypeGetter() = default;
  virtual std::pair<std::string, labelederror::LabeledError> Get(const opcontext::C& ctx,
                                                                 const retry::Retryer& retryer) = 0;
};

inline constexpr std::string_view kShardedNodeType = "sharded";

class SpecialCollationFromShardedError final : public base::ErrorBase {
 public:
  SpecialCollationFromShardedError(std::string ns, quarn::bson::primitive::D collation)
      : Namespace(std::move(ns)), Collation(std::move(collation)) {}
  std::string Message() const override;
  std::string Namespace;
  quarn::bson::primitive::D Collation;
};

// Nil for a view or a collection without a collation, and for any source that is not sharded.
labelederror::LabeledError ForbidShardedSpecialCollation(const opcontext::C& ctx,
                                                         SourceNodeTypeGetter& srcTopologyCache,
                                                         std::string_view ns, const quarn::bson::Raw& collectionOpts,
                                                         const retry::Retryer& retryer);

}  // namespace kelvane::prep::checks
