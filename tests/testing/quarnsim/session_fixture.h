#pragma once
// Commands of a logical session for the tests of sessions, retryable writes and transactions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sim_fixture.h"

namespace quarnsim::testing {

using Buffer = base::Buffer;

inline Buffer Lsid(char tag) { return Doc().Binary("id", std::string(16, tag)).Build(); }

// A command with session fields appended: lsid, txnNumber and, inside a transaction, autocommit: false and
// (first statement) startTransaction: true.
struct Session {
  Buffer lsid;
  int64_t txn = 0;
  Buffer Retryable(Doc cmd) const { return cmd.Sub("lsid", lsid).Int64("txnNumber", txn).Build(); }
  Buffer InTxn(Doc cmd, bool start = false) const {
    cmd.Sub("lsid", lsid).Int64("txnNumber", txn).Bool("autocommit", false);
    if (start) cmd.Bool("startTransaction", true);
    return cmd.Build();
  }
  Buffer Commit() const { return InTxn(Doc().Int32("commitTransaction", 1)); }
  Buffer Abort() const { return InTxn(Doc().Int32("abortTransaction", 1)); }
};

inline Doc InsertDoc(std::string_view coll, int32_t id) {
  Doc d;
  d.String("insert", coll).Docs("documents", {Doc().Int32("_id", id).Int32("a", 0).Build()});
  return d;
}
// An update of the document with that _id by {$set: set}.
inline Doc SetById(std::string_view coll, int32_t id, const Buffer& set) {
  Doc d;
  d.String("update", coll)
      .Docs("updates",
            {Doc().Sub("q", Doc().Int32("_id", id).Build()).Sub("u", Doc().Sub("$set", set).Build()).Build()});
  return d;
}
inline Doc SetA(int32_t id, int32_t a) { return SetById("c", id, Doc().Int32("a", a).Build()); }

inline std::vector<int32_t> Ids(RawClient& c, const Buffer& find) {
  std::vector<int32_t> out;
  auto r = c.Command("db", find);
  if (!r || Ok(*r) != 1.0) return {-1};
  auto batch = Field(*r, "cursor").Document().Lookup("firstBatch").Array().Values();
  if (!batch.ok()) return {-1};
  for (const auto& d : *batch) out.push_back(d.Document().Lookup("_id").Int32());
  return out;
}

inline std::vector<std::string> Labels(const Reply& r) {
  std::vector<std::string> out;
  auto l = r.document().LookupErr("errorLabels");
  if (!l.ok()) return out;
  auto values = l->Array().Values();
  if (!values.ok()) return out;
  for (const auto& v : *values) out.push_back(std::string(v.StringValue()));
  return out;
}

}  // namespace quarnsim::testing
