#pragma once
// The oplog-rollover cycle runner: while the copy runs, every interval (or at once after a cycle that applied
// events) it checks whether every partition of every instance has finished, computes the cycle's upper bound
// from the partitions, and lets the CRUD change stream reader replay the window from the last bound up to it,
// leaving out the _id ranges unfinished partitions will still copy. When all partitions are done it closes the
// reader's queue, so that the CRUD dispatcher and processors drain and end.
//
// The runner owns the reader's use: one window at a time on the calling task. It persists nothing itself; each
// window ends with a checkpoint of the reader's resume data.
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/replay/stream/change_stream_reader.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "kelvane/state/namespaces/filter.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace kelvane::rollover {

// The CRUD change stream reader as the cycles drive it.
class ORRCycleReader {
 public:
  virtual ~ORRCycleReader() = default;
  // Reads from the token (or the start time) up to endTs and checkpoints; the result's token starts the next
  // window.
  virtual replay::stream::ChangeStreamReader::EndTsResult RunWithEndTs(
      const opcontext::C& ctx, const replay::stream::ChangeStreamFilter* changeStreamFilter,
      const state::namespaces::Filter* namespaceFilter,
      std::optional<quarn::bson::primitive::Timestamp> changeStreamStartAtTs,
      quarnlib::resumetoken::ResumeToken resumeToken, quarn::bson::primitive::Timestamp endTs) = 0;
  // Ends the reader's queue: its dispatcher and processors finish what they hold and stop.
  virtual void ClosePayloadChannel() = 0;
};

// The real reader behind the interface.
class ChangeStreamCycleReader final : public ORRCycleReader {
 public:
  explicit ChangeStreamCycleReader(replay::stream::ChangeStreamReader& reader) : reader_(reader) {}
  replay::stream::ChangeStreamReader::EndTsResult RunWithEndTs(const opcontext::C& ctx,
                                                    const replay::stream::ChangeStreamFilter* changeStreamFilter,
                                                    const state::namespaces::Filter* namespaceFilter,
                                                    std::optional<quarn::bson::primitive::Timestamp> startAtTs,
                                                    quarnlib::resumetoken::ResumeToken resumeToken,
                                                    quarn::bson::primitive::Timestamp endTs) override {
    return reader_.RunWithEndTs(ctx, changeStreamFilter, namespaceFilter, startAtTs, std::move(resumeToken), endTs);
  }
  void ClosePayloadChannel() override { reader_.ClosePayloadChannel(); }

 private:
  replay::stream::ChangeStreamReader& reader_;
};

struct ORRCycleRunnerConfig {
  // Between two cycles that found nothing to apply; the first cycle starts one interval after the runner.
  base::Duration interval{};
  const access::handles::DestinationClient* dstClient = nullptr;
  // Copied for each read of a cycle.
  retry::Retryer retryer = retry::Retryer::New(retry::DefaultDurationLimit);
  // The global state's change stream start and namespace filter; this instance's CRUD resume information.
  const state::metadata_gate::SyncedMetadata* syncedMetaData = nullptr;
  base::Clock* clock = &base::SystemClock();
  // The wait after a bound found below the lower bound, before partitions are looked at again.
  base::Duration fastForwardWait = std::chrono::seconds(1);
};

// Runs cycles until every partition has finished (success, after closing the reader's queue), the context ends
// (its error) or a cycle fails (the wrapped error).
labelederror::LabeledError RunORRCycles(const opcontext::C& ctx, const ORRCycleRunnerConfig& cfg,
                                        ORRCycleReader& reader);

}  // namespace kelvane::rollover
