// The codecs against hand-written code producing and reading the same bytes, measured in the same run:
// a command-shaped D, a 1 KB document and a 20-field record, each marshalled through the codecs and built
// with the appenders, and unmarshalled into a record through the codecs and read with the element reader.
// Each codec benchmark reports x_hand: its time per operation over the hand-written form's.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace bson = quarn::bson;
namespace bsoncore = quarn::bsoncore;
namespace primitive = quarn::bson::primitive;
using primitive::D;

namespace benchrecords {

// Nested in Order as its ship field. orderByHand writes street, city and zip in this order and
// BM_Encode compares whole encodings, so the members, the record list and the hand-written code
// have to change together.
struct Address {
  std::string Street;
  std::string City;
  int32_t Zip = 0;
};
QUARN_BSON_RECORD(Address, (Street, "")(City, "")(Zip, ""));

// About 1 KB encoded.
struct Order {
  primitive::ObjectID Id;
  std::string Name;
  int64_t Count = 0;
  double Score = 0;
  bool Active = false;
  std::vector<std::string> Tags;
  std::vector<int64_t> Values;
  Address Ship;
  std::string Note;
};
// Id alone carries a tag, because its key on the hand-written side is _id, which lowercasing the
// member name would not give. BSON keeps element order, so this list has to follow the order in
// which orderByHand appends.
QUARN_BSON_RECORD(Order,
                  (Id, R"(bson:"_id")")(Name, "")(Count, "")(Score, "")(Active, "")(Tags, "")(Values,
                                                                                              "")(Ship, "")(Note, ""));

// Twenty small fields of eight BSON types, 239 bytes encoded, so handling keys and types weighs
// more here than in Order, where one padding string makes up half the bytes. A new field also
// belongs in the list below, twentyByHand and readTwenty.
struct Twenty {
  int32_t F1 = 0;
  int64_t F2 = 0;
  double F3 = 0;
  bool F4 = false;
  std::string F5;
  int32_t F6 = 0;
  int64_t F7 = 0;
  double F8 = 0;
  bool F9 = false;
  std::string F10;
  primitive::ObjectID F11;
  primitive::Timestamp F12;
  primitive::DateTime F13;
  int32_t F14 = 0;
  int64_t F15 = 0;
  std::string F16;
  double F17 = 0;
  bool F18 = false;
  int32_t F19 = 0;
  std::string F20;
};
QUARN_BSON_RECORD(Twenty, (F1, "")(F2, "")(F3, "")(F4, "")(F5, "")(F6, "")(F7, "")(F8, "")(F9, "")(F10, "")(F11, "")(
                              F12, "")(F13, "")(F14, "")(F15, "")(F16, "")(F17, "")(F18, "")(F19, "")(F20, ""));

}  // namespace benchrecords

namespace {

using benchrecords::Order;
using benchrecords::Twenty;

// Nanoseconds per operation of each hand-written baseline, by name.
std::map<std::string, double>& baselines() {
  static std::map<std::string, double> m;
  return m;
}

// This thread's CPU time: the machine is shared, and waiting for a core is no cost of the code measured.
double threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Turns the CPU time of the whole loop into nanoseconds per iteration. A hand-written run stores
// that figure under the baseline name, a codec run divides by it. Both carry the same loop
// overhead, which pulls the ratio of very short bodies toward 1.
template <typename Body>
void measure(benchmark::State& state, const std::string& baseline, bool isBaseline, size_t bytes, Body body) {
  const double start = threadCPUNanos();
  for (auto _ : state) body();
  const double ns = (threadCPUNanos() - start) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  if (isBaseline) {
    // The library may call a benchmark several times while it settles the iteration count;
    // overwriting leaves the figure of the last call.
    baselines()[baseline] = ns;
  } else if (auto it = baselines().find(baseline); it != baselines().end()) {
    // A codec at 300 ns against a stored 200 ns reports 1.5. When a filter has left out the
    // hand-written run, the lookup above finds nothing and the counter is simply absent.
    state.counters["x_hand"] = ns / it->second;
  }
}

// ---- the values ----

D command() {
  // commandByHand repeats these elements in the same order. The integers have to stay plain int:
  // 10, 1 and 101 are appended as Int32 on the other side, and a wider type would change the
  // bytes.
  return D{{"find", "orders"},      {"filter", D{{"status", "A"}, {"qty", D{{"$gte", 10}}}}},
           {"sort", D{{"_id", 1}}}, {"limit", 1},
           {"batchSize", 101},      {"lsid", D{{"id", primitive::Binary{4, std::vector<uint8_t>(16, 7)}}}},
           {"$db", "shop"}};
}

// Each Start returns a position that its matching End takes back, innermost first: q closes before
// f, and f before s. BSON puts a document's length ahead of its content, so the length is known
// only at the End call.
std::vector<uint8_t> commandByHand() {
  bsoncore::Buffer b;
  // The command encodes to 165 bytes, so 256 spares the baseline any regrowth of the buffer.
  b.reserve(256);
  auto s = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendStringElement(b, "find", "orders");
  auto f = bsoncore::AppendDocumentElementStart(b, "filter");
  bsoncore::AppendStringElement(b, "status", "A");
  auto q = bsoncore::AppendDocumentElementStart(b, "qty");
  bsoncore::AppendInt32Element(b, "$gte", 10);
  (void)bsoncore::AppendDocumentEnd(b, q);
  (void)bsoncore::AppendDocumentEnd(b, f);
  auto so = bsoncore::AppendDocumentElementStart(b, "sort");
  bsoncore::AppendInt32Element(b, "_id", 1);
  (void)bsoncore::AppendDocumentEnd(b, so);
  bsoncore::AppendInt32Element(b, "limit", 1);
  bsoncore::AppendInt32Element(b, "batchSize", 101);
  auto l = bsoncore::AppendDocumentElementStart(b, "lsid");
  static const std::vector<uint8_t> id(16, 7);
  bsoncore::AppendBinaryElement(b, "id", 4, id);
  (void)bsoncore::AppendDocumentEnd(b, l);
  bsoncore::AppendStringElement(b, "$db", "shop");
  (void)bsoncore::AppendDocumentEnd(b, s);
  return b;
}

Order order() {
  Order o;
  o.Id = primitive::NewObjectID();
  o.Name = "order-000123";
  o.Count = 42;
  o.Score = 3.25;
  o.Active = true;
  for (int i = 0; i < 10; ++i) o.Tags.push_back("tag-" + std::to_string(i));
  for (int i = 0; i < 20; ++i) o.Values.push_back(1000 + i);
  o.Ship = {"1 Long Street Name", "Somewhere", 12345};
  // The padding takes 571 bytes with its key and framing and brings the whole encoding to 1110
  // bytes.
  o.Note = std::string(560, 'n');
  return o;
}

std::vector<uint8_t> orderByHand(const Order& o) {
  bsoncore::Buffer b;
  b.reserve(1100);
  auto s = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendObjectIDElement(b, "_id", o.Id);
  bsoncore::AppendStringElement(b, "name", o.Name);
  bsoncore::AppendInt64Element(b, "count", o.Count);
  bsoncore::AppendDoubleElement(b, "score", o.Score);
  bsoncore::AppendBooleanElement(b, "active", o.Active);
  // BSON arrays are documents whose keys are the decimal positions. The largest 64-bit index has
  // 20 digits, so to_chars cannot run out of room in 24 characters; both loops share the buffer.
  char key[24];
  auto t = bsoncore::AppendArrayElementStart(b, "tags");
  for (size_t i = 0; i < o.Tags.size(); ++i) {
    auto end = std::to_chars(key, key + sizeof key, i).ptr;
    // to_chars writes no terminating zero, so the key's length comes from the returned end
    // pointer: for i = 12 it is 2.
    bsoncore::AppendStringElement(b, std::string_view(key, end - key), o.Tags[i]);
  }
  (void)bsoncore::AppendArrayEnd(b, t);
  auto v = bsoncore::AppendArrayElementStart(b, "values");
  for (size_t i = 0; i < o.Values.size(); ++i) {
    auto end = std::to_chars(key, key + sizeof key, i).ptr;
    bsoncore::AppendInt64Element(b, std::string_view(key, end - key), o.Values[i]);
  }
  (void)bsoncore::AppendArrayEnd(b, v);
  auto a = bsoncore::AppendDocumentElementStart(b, "ship");
  bsoncore::AppendStringElement(b, "street", o.Ship.Street);
  bsoncore::AppendStringElement(b, "city", o.Ship.City);
  bsoncore::AppendInt32Element(b, "zip", o.Ship.Zip);
  (void)bsoncore::AppendDocumentEnd(b, a);
  bsoncore::AppendStringElement(b, "note", o.Note);
  (void)bsoncore::AppendDocumentEnd(b, s);
  return b;
}

// Walks the elements of a document with the element reader; fn returns false to stop with a failure.
template <typename Fn>
bool forEachElement(bsoncore::ByteView doc, const Fn& fn) {
  auto body = bsoncore::ReadLengthBytes(doc);
  if (!body.ok) return false;
  // Drops the 4 length bytes in front and the closing zero byte. An empty document is 5 bytes and
  // leaves nothing to loop over. The body has to have at least 5 bytes, as the unsigned
  // subtraction would wrap below that.
  bsoncore::ByteView rest = body.value.subspan(4, body.value.size() - 5);
  while (!rest.empty()) {
    auto e = bsoncore::ReadElement(rest);
    if (!e.ok) return false;
    rest = e.rem;
    if (!fn(bsoncore::TextOf(e.value.KeyBytes()), e.value.Value())) return false;
  }
  return true;
}

// Reads an Order with the element reader, as hand-written decoding code would.
bool readOrder(bsoncore::ByteView doc, Order& o) {
  // BM_Decode reads into the same record over and over. Without the two clears a second pass would
  // leave 20 tags and 40 values. Clearing keeps the vectors' capacity, so later passes do not
  // allocate that storage again.
  o.Tags.clear();
  o.Values.clear();
  // Keys are tried in turn, and an unknown one is skipped as success. The typed accessors are
  // dereferenced without a test, so the document has to hold the types orderByHand writes.
  return forEachElement(doc, [&](std::string_view k, const bsoncore::Value& v) {
    if (k == "_id") {
      o.Id = *v.ObjectIDOK();
    } else if (k == "name") {
      o.Name = *v.StringValueOK();
    } else if (k == "count") {
      o.Count = *v.Int64OK();
    } else if (k == "score") {
      o.Score = *v.DoubleOK();
    } else if (k == "active") {
      o.Active = *v.BooleanOK();
    } else if (k == "tags") {
      std::vector<bsoncore::Value> items;
      if (!v.ArrayOK()->Values(&items).ok()) return false;
      for (const auto& i : items) o.Tags.push_back(*i.StringValueOK());
    } else if (k == "values") {
      std::vector<bsoncore::Value> items;
      if (!v.ArrayOK()->Values(&items).ok()) return false;
      for (const auto& i : items) o.Values.push_back(*i.Int64OK());
    } else if (k == "ship") {
      auto d = *v.DocumentOK();
      o.Ship.Street = *d.Lookup("street").StringValueOK();
      o.Ship.City = *d.Lookup("city").StringValueOK();
      o.Ship.Zip = *d.Lookup("zip").Int32OK();
    } else if (k == "note") {
      o.Note = *v.StringValueOK();
    }
    return true;
  });
}

Twenty twenty() {
  Twenty t;
  t.F1 = 1;
  t.F2 = 2;
  t.F3 = 3.5;
  t.F4 = true;
  t.F5 = "five";
  t.F6 = 6;
  t.F7 = 7;
  t.F8 = 8.5;
  // F9 keeps its default false. twentyByHand still appends it, so the encodings match only if the
  // codec writes false values too.
  t.F10 = "ten ten ten";
  t.F11 = primitive::NewObjectID();
  t.F12 = {12, 1};
  t.F13 = primitive::DateTime(1700000000000);
  t.F14 = 14;
  t.F15 = 15;
  t.F16 = "sixteen";
  t.F17 = 17.25;
  t.F18 = true;
  t.F19 = 19;
  t.F20 = "twenty";
  return t;
}

std::vector<uint8_t> twentyByHand(const Twenty& t) {
  bsoncore::Buffer b;
  b.reserve(320);
  auto s = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendInt32Element(b, "f1", t.F1);
  bsoncore::AppendInt64Element(b, "f2", t.F2);
  bsoncore::AppendDoubleElement(b, "f3", t.F3);
  bsoncore::AppendBooleanElement(b, "f4", t.F4);
  bsoncore::AppendStringElement(b, "f5", t.F5);
  bsoncore::AppendInt32Element(b, "f6", t.F6);
  bsoncore::AppendInt64Element(b, "f7", t.F7);
  bsoncore::AppendDoubleElement(b, "f8", t.F8);
  bsoncore::AppendBooleanElement(b, "f9", t.F9);
  bsoncore::AppendStringElement(b, "f10", t.F10);
  bsoncore::AppendObjectIDElement(b, "f11", t.F11);
  bsoncore::AppendTimestampElement(b, "f12", t.F12.T, t.F12.I);
  // A date-time takes two calls, type and key first, then the 8-byte value. Nothing may be
  // appended between them, or a reader would take the wrong bytes for the value.
  bsoncore::AppendHeader(b, quarn::bson::bsontype::Type::DateTime, "f13");
  bsoncore::AppendDateTime(b, t.F13.Millis());
  bsoncore::AppendInt32Element(b, "f14", t.F14);
  bsoncore::AppendInt64Element(b, "f15", t.F15);
  bsoncore::AppendStringElement(b, "f16", t.F16);
  bsoncore::AppendDoubleElement(b, "f17", t.F17);
  bsoncore::AppendBooleanElement(b, "f18", t.F18);
  bsoncore::AppendInt32Element(b, "f19", t.F19);
  bsoncore::AppendStringElement(b, "f20", t.F20);
  (void)bsoncore::AppendDocumentEnd(b, s);
  return b;
}

// Compares the key with one name after the other, so f1 costs one comparison and f20 twenty, 210
// for the whole record. Nothing needs clearing as in readOrder, because each field is assigned
// whole.
bool readTwenty(bsoncore::ByteView doc, Twenty& t) {
  return forEachElement(doc, [&](std::string_view k, const bsoncore::Value& v) {
    if (k == "f1")
      t.F1 = *v.Int32OK();
    else if (k == "f2")
      t.F2 = *v.Int64OK();
    else if (k == "f3")
      t.F3 = *v.DoubleOK();
    else if (k == "f4")
      t.F4 = *v.BooleanOK();
    else if (k == "f5")
      t.F5 = *v.StringValueOK();
    else if (k == "f6")
      t.F6 = *v.Int32OK();
    else if (k == "f7")
      t.F7 = *v.Int64OK();
    else if (k == "f8")
      t.F8 = *v.DoubleOK();
    else if (k == "f9")
      t.F9 = *v.BooleanOK();
    else if (k == "f10")
      t.F10 = *v.StringValueOK();
    else if (k == "f11")
      t.F11 = *v.ObjectIDOK();
    else if (k == "f12") {
      auto ts = *v.TimestampOK();
      t.F12 = {ts.first, ts.second};
    } else if (k == "f13")
      t.F13 = primitive::DateTime(*v.DateTimeOK());
    else if (k == "f14")
      t.F14 = *v.Int32OK();
    else if (k == "f15")
      t.F15 = *v.Int64OK();
    else if (k == "f16")
      t.F16 = *v.StringValueOK();
    else if (k == "f17")
      t.F17 = *v.DoubleOK();
    else if (k == "f18")
      t.F18 = *v.BooleanOK();
    else if (k == "f19")
      t.F19 = *v.Int32OK();
    else if (k == "f20")
      t.F20 = *v.StringValueOK();
    return true;
  });
}

// ---- benchmarks ----

std::vector<uint8_t> commandByHandOf(const D&) { return commandByHand(); }

// One value encoded by hand (the baseline) or through the codecs, checked to give the same bytes.
template <typename T>
void BM_Encode(benchmark::State& state, const char* name, bool byHand, T (*make)(),
               std::vector<uint8_t> (*hand)(const T&)) {
  // Made once, outside the timing, and passed to both encoders; a second order() would carry
  // another ObjectID and fail the comparison.
  const T v = make();
  const std::vector<uint8_t> want = hand(v);
  // Only the codec run needs the check, as the other would compare the hand-written bytes with
  // themselves. After SkipWithError the timed loop does not execute, and the library reports the
  // error.
  if (!byHand && *bson::Marshal(v) != want) state.SkipWithError("bytes differ");
  measure(state, name, byHand, want.size(), [&] {
    if (byHand) {
      benchmark::DoNotOptimize(hand(v));
    } else {
      benchmark::DoNotOptimize(bson::Marshal(v));
    }
  });
}

// The same bytes read into a record by hand (the baseline) or through the codecs.
template <typename T>
void BM_Decode(benchmark::State& state, const char* name, bool byHand, T (*make)(),
               std::vector<uint8_t> (*hand)(const T&), bool (*read)(bsoncore::ByteView, T&)) {
  // The input comes from the hand-written encoder in both variants, so a decode figure does not
  // depend on what Marshal produces.
  const std::vector<uint8_t> bytes = hand(make());
  T v;
  measure(state, name, byHand, bytes.size(), [&] {
    if (byHand) {
      benchmark::DoNotOptimize(read(bytes, v));
    } else {
      benchmark::DoNotOptimize(bson::Unmarshal(bytes, v));
    }
  });
}

// Building the D is part of what a caller pays for a command: reported beside the marshal alone.
void BM_CommandBuildAndMarshal(benchmark::State& state) {
  const size_t n = commandByHand().size();
  // Passing false compares this with the hand-written command instead of storing a figure, so its
  // x_hand covers building the D as well as marshalling it.
  measure(state, "command", false, n, [] { benchmark::DoNotOptimize(bson::Marshal(command())); });
}

// Baselines first: each codec benchmark compares itself with the figure measured just before it.
BENCHMARK_CAPTURE(BM_Encode, CommandHand, "command", true, &command, &commandByHandOf);
// The arguments after the name are BM_Encode's own, and T is deduced from the function pointers, D
// here. The string has to equal that of the hand-written run, or no x_hand is reported.
BENCHMARK_CAPTURE(BM_Encode, CommandMarshal, "command", false, &command, &commandByHandOf);
BENCHMARK(BM_CommandBuildAndMarshal);
BENCHMARK_CAPTURE(BM_Encode, OrderHand, "order-encode", true, &order, &orderByHand);
BENCHMARK_CAPTURE(BM_Encode, OrderMarshal, "order-encode", false, &order, &orderByHand);
BENCHMARK_CAPTURE(BM_Decode, OrderHand, "order-decode", true, &order, &orderByHand, &readOrder);
BENCHMARK_CAPTURE(BM_Decode, OrderUnmarshal, "order-decode", false, &order, &orderByHand, &readOrder);
BENCHMARK_CAPTURE(BM_Encode, TwentyHand, "twenty-encode", true, &twenty, &twentyByHand);
BENCHMARK_CAPTURE(BM_Encode, TwentyMarshal, "twenty-encode", false, &twenty, &twentyByHand);
BENCHMARK_CAPTURE(BM_Decode, TwentyHand, "twenty-decode", true, &twenty, &twentyByHand, &readTwenty);
BENCHMARK_CAPTURE(BM_Decode, TwentyUnmarshal, "twenty-decode", false, &twenty, &twentyByHand, &readTwenty);

}  // namespace

BENCHMARK_MAIN();
