#include "tests/kelvane/coordinator/progress/partition_maker.h"

#include "kelvane/copy/partitions/partition.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::progresstest {

namespace {

namespace bp = quarn::bson::primitive;

quarn::bson::RawValue rawInt(int32_t v) {
  bp::D d{{"v", v}};
  quarn::bson::Raw raw(quarn::bson::Marshal(d).value());
  auto val = raw.LookupErr("v").value();
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}

}  // namespace

partitions::PartitionPtr MakePartition(const klcontext::C& ctx, const std::string& coll, int32_t lower,
                                       int64_t estimate) {
  return partitions::NewPartition(ctx, quarnlib::uuid::New(), "coordinator", rawInt(lower),
                                  partitions::Namespace{"db", coll}, phase::PartitionNotStarted, rawInt(lower + 1),
                                  false, bp::Timestamp{1, 1}, estimate);
}

void AddCopied(const partitions::PartitionPtr& p, int64_t bytes) { p->UpdatePartitionStats(bytes, 1); }

void MarkDone(const partitions::PartitionPtr& p) { p->Phase = phase::PartitionDone; }

}  // namespace kelvane::progresstest
