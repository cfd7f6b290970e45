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

copy::partitions::PartitionPtr MakePartition(const opcontext::C& ctx, const std::string& coll, int32_t lower,
                                       int64_t estimate) {
  return copy::partitions::NewPartition(ctx, quarnlib::uuid::New(), "coordinator", rawInt(lower),
                                  copy::partitions::Namespace{"db", coll}, copy::partitions::PartitionNotStarted, rawInt(lower + 1),
                                  false, bp::Timestamp{1, 1}, estimate);
}

void AddCopied(const copy::partitions::PartitionPtr& p, int64_t bytes) { p->UpdatePartitionStats(bytes, 1); }

void MarkDone(const copy::partitions::PartitionPtr& p) { p->Phase = copy::partitions::PartitionDone; }

}  // namespace kelvane::progresstest
