#pragma once
// The aggregation pipeline every change stream of the replay carries after the change stream stage, the
// dispatch-hash expression it adds to each event, the stages of a document filter, and ChangeStreamFilter:
// the extra predicate a namespace filter or an oplog-rollover exclusion filter adds, with its size check
// against the server. The builders are pure; the constant lists are read-only.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/namespaces/filter.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::replay::stream {

using Pipeline = std::vector<quarn::bson::primitive::D>;

// The predicate that keeps events of _id ranges not yet copied out of the stream (the oplog-rollover cycle of
// the copy, which implements it).
class ORRExclusionFilter {
 public:
  virtual ~ORRExclusionFilter() = default;
  virtual bool IsEmpty() const = 0;
  virtual quarn::bson::primitive::D CreateMatchStageForOplogRolloverResilience(const opcontext::C& ctx) const = 0;
};

class ChangeStreamFilter {
 public:
  // {$and: [the namespace filter's predicate, the exclusion filter's]}, each when given.
  quarn::bson::primitive::D Filter;

  // Opens (and closes at once) a change stream with the whole pipeline the reader would send, to prove that
  // the server accepts its size. Only a size-related refusal is returned; other failures are logged.
  labelederror::LabeledError CheckSizeLimit(const opcontext::C& ctx, const access::handles::SourceClient& srcClient,
                                            const std::optional<state::globalstate::DocumentFilter>& docFilter,
                                            const state::namespaces::Filter* namespaceFilter) const;

  bool HasNamespaceFilter() const { return hasNamespaceFilter_; }
  bool HasORRExclusionFilter() const { return hasORRExclusionFilter_; }

 private:
  friend std::optional<ChangeStreamFilter> CreateChangeStreamFilter(const opcontext::C&, const state::namespaces::Filter*,
                                                                    const ORRExclusionFilter*);
  bool hasNamespaceFilter_ = false;
  bool hasORRExclusionFilter_ = false;
};

// None when neither filter adds a predicate.
std::optional<ChangeStreamFilter> CreateChangeStreamFilter(const opcontext::C& ctx,
                                                           const state::namespaces::Filter* namespaceFilter,
                                                           const ORRExclusionFilter* orrExclusionFilter);

Pipeline CreatePipelineForChangeStreamReader(const access::handles::SourceClient& srcClient, const ChangeStreamFilter* filter,
                                             const event::OpTypeSet* watchEvents, bool hideLargeFields,
                                             const std::optional<state::globalstate::DocumentFilter>& docFilterOpt,
                                             const state::namespaces::Filter* namespaceFilter, bool splitLargeEvents);

// The server's hashed index key of the field's value (over its key-string value where the server has it).
quarn::bson::primitive::D GetDispatchHashAggregation(const access::handles::UnsafeClient& client, std::string_view fieldName);

// The two stages that pass an event only when the filter expression holds for its full document.
Pipeline aggStagesForFilter(const quarn::bson::primitive::D& filterExpr);

}  // namespace kelvane::replay::stream
