#pragma once
// User write blocking: the start's check that both clusters allow it, the block itself and its reapplication at
// start-up. Reads only the record's shared part.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/coordinator/shared_record/shared_record.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

#include "kelvane/core/retry/retry.h"

namespace kelvane::state::globalstate {
struct GlobalState;
}

namespace kelvane::coordinator {

namespace writeblocking {

class WriteBlocking {
 public:
  // k: the record of the coordinator that owns this object.
  explicit WriteBlocking(const shared_record::SharedRecord& k) : k_(k) {}
  WriteBlocking(const WriteBlocking&) = delete;
  WriteBlocking& operator=(const WriteBlocking&) = delete;

  labelederror::LabeledError EnableUserWriteBlocking(const opcontext::C& ctx);
  labelederror::LabeledError CheckPrivilegesForUserWriteBlocking(const opcontext::C& ctx,
                                                                 const access::handles::UnsafeClient& client) const;
  labelederror::LabeledError checkUserWriteBlocking(const opcontext::C& ctx) const;
  // Blocks the destination's user writes again at start-up when the migration asked for it and the commit has
  // not lifted the block yet.
  labelederror::LabeledError reapplyDestinationWriteBlock(const opcontext::C& ctx,
                                                          const state::resumedata::State& state,
                                                          const phase::Phase& p,
                                                          const state::globalstate::GlobalState* gs) const;

 private:
  const shared_record::SharedRecord& k_;
};

// Sets the clusters' user write blocking (setUserWriteBlockMode on admin).
labelederror::LabeledError SetUserWriteBlockMode(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                                 bool block, const retry::Retryer& retryer);

// Whether the privileges of a connectionStatus reply's authInfo grant both write-blocking actions on the
// cluster resource, through any of its cluster-resource privileges; the lookup error otherwise.
labelederror::LabeledError HasUserWriteBlockingPrivileges(const quarn::bson::Raw& connectionStatusReply);

}  // namespace writeblocking

}  // namespace kelvane::coordinator
