// Arbitrary bytes as a change event through the replay's event model. A decode that fails must fail cleanly;
// one that succeeds is held to the oracle: the decoded record encodes back to the same fields (each field it
// knows has the bytes the event had under that key, a null being an absent field), and decoding that encoding
// gives the same record again. The single-field readers and the text forms must not fail on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvane/replay/event/event.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace {

namespace bsoncore = quarn::bsoncore;
namespace eu = kelvane::replay::event;
using quarn::bson::Raw;

void require(bool ok) {
  if (!ok) std::abort();
}

bool sameBytes(quarn::bson::ByteView a, quarn::bson::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool sameRecord(const eu::ParsedEvent& a, const eu::ParsedEvent& b) {
  return a.ID == b.ID && a.OpType == b.OpType && a.ClusterTime.has_value() == b.ClusterTime.has_value() &&
         (!a.ClusterTime || a.ClusterTime->Compare(*b.ClusterTime) == 0) && a.Ns == b.Ns && a.CollUUID == b.CollUUID &&
         a.DocKey == b.DocKey && a.DispatcherKey.Equal(b.DispatcherKey) && a.FullDoc == b.FullDoc && a.ToNs == b.ToNs &&
         a.RawUpdateDesc == b.RawUpdateDesc && a.OpDesc == b.OpDesc;
}

// The last value under key in the event: the one the decoder keeps when a key is repeated.
bool lastValue(const Raw& event, std::string_view key, bsoncore::Value* out) {
  bool found = false;
  bsoncore::ElementCursor c(event.bytes());
  while (c.next()) {
    if (c.key() == key) {
      *out = c.value();
      found = true;
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Raw event(std::vector<uint8_t>(data, data + size));
  auto ev = eu::ParseEvent(event);
  (void)eu::GetOperationType(event);
  (void)eu::GetClusterTime(event);
  if (!ev.ok()) return 0;

  const Raw encoded = ev->Marshal();
  // Its top level is sound (values nested in the event are carried as they came, unchecked).
  bsoncore::ElementCursor walk(encoded.bytes());
  while (walk.next()) {
  }
  require(walk.ok());
  auto again = eu::ParseEvent(encoded);
  require(again.ok());
  require(sameRecord(*ev, *again));

  for (std::string_view key : {"_id", "documentKey", "_klh", "fullDocument", "rawUpdateDescription",
                               "operationDescription", "clusterTime", "operationType"}) {
    bsoncore::Value was;
    if (!lastValue(event, key, &was) || was.Type == quarn::bson::bsontype::Type::Null) continue;
    bsoncore::Value now;
    require(lastValue(encoded, key, &now));
    require(now.Type == was.Type && sameBytes(now.Data, was.Data));
  }
  (void)ev->String();
  (void)ev->GetDocumentID();
  (void)ev->HasMultiFieldDocKey();
  return 0;
}
