// Decodes arbitrary bytes into a few representative C++ types (a generic D, a map, a record with nested
// records, lists, pointers, raw fields and an inline map) and re-encodes what was accepted. Whatever the
// bytes, decoding must not read outside them or crash; an accepted value must encode again, and the bytes
// it encodes to must decode to a value that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"

namespace bson = quarn::bson;
namespace primitive = quarn::bson::primitive;

namespace fuzzrecords {

struct Leaf {
  int32_t I = 0;
  int64_t L = 0;
  uint16_t U = 0;
  double F = 0;
  float Small = 0;
  bool B = false;
  std::string S;
  std::vector<uint8_t> Bytes;
  primitive::ObjectID Oid;
  primitive::Timestamp Ts;
  std::chrono::system_clock::time_point When;
};
QUARN_BSON_RECORD(Leaf, (I, "")(L, ",minsize")(U, "")(F, "")(Small, ",truncate")(B, "")(S, ",omitempty")(Bytes, "")(
                            Oid, "")(Ts, "")(When, ""));

struct Node {
  std::string Name;
  std::vector<Leaf> Leaves;
  std::unique_ptr<Node> Child;
  std::optional<std::vector<std::string>> Tags;
  std::array<int32_t, 3> Triple{};
  std::map<std::string, int64_t> Counts;
  primitive::Any Anything;
  bson::Raw RawDoc;
  bson::RawValue RawVal;
  Leaf Flat;
  primitive::M Rest;
};
QUARN_BSON_RECORD(
    Node, (Name, R"(bson:"name")")(Leaves, "")(Child, "")(Tags, ",omitempty")(Triple, "")(Counts, "")(Anything, "")(
              RawDoc, ",omitempty")(RawVal, ",omitempty")(Flat, R"(bson:",inline")")(Rest, R"(bson:",inline")"));

}  // namespace fuzzrecords

namespace {

// Decoding accepted the bytes: the value must encode, and its encoding must be a fixed point.
template <typename T>
void roundTrip(std::span<const uint8_t> data) {
  T value{};
  if (!bson::Unmarshal(data, value).ok()) return;
  auto first = bson::Marshal(value);
  if (!first.ok()) std::abort();
  T again{};
  if (!bson::Unmarshal(*first, again).ok()) std::abort();
  auto second = bson::Marshal(again);
  if (!second.ok() || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  roundTrip<primitive::D>(in);
  roundTrip<primitive::M>(in);
  roundTrip<std::map<std::string, std::vector<int64_t>>>(in);
  roundTrip<fuzzrecords::Node>(in);
  return 0;
}
