// Byte-level BSON over a fixed corpus: validate + iterate + key-path lookup (iterating with the cursor, and
// with the list-returning Values()), the cursor walk alone, and building the same documents with the
// appenders. Each figure is also given as a ratio to a baseline measured in the same run: memcpy
// of the same bytes, and nlohmann::json's to_bson / from_bson on the same documents (x_* counters: our
// time divided by the baseline's, so below 1 is faster than the baseline).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace {

using namespace quarn::bsoncore;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// One corpus: its documents built by the appenders, the same documents as JSON values for the baseline,
// and the key path looked up in each document.
struct Corpus {
  const char* name;
  std::function<void(Buffer&)> build;  // appends every document of the corpus
  std::function<std::vector<ojson>()> json;
  std::vector<std::string_view> path;
};

// Inputs are made once, so that both sides only serialise values they already hold.
const std::string& flatName(int i) {
  // Built on first use and shared by buildFlat and jsonFlat. The index is not checked, so i has to
  // stay within 0 to 1999.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 2000; ++k) v.push_back("user-" + std::to_string(k));
    return v;
  }();
  return names[static_cast<size_t>(i)];
}
const std::string& flatEmail(int i) {
  static const std::vector<std::string> emails = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 2000; ++k) v.push_back(flatName(k) + "@example.org");
    return v;
  }();
  return emails[static_cast<size_t>(i)];
}
const char* const kNote = "a short free-text note that pads the record to about two hundred bytes";

// The number types have to be those nlohmann picks: it writes an integer as 32 bits when it fits
// and as 64 otherwise, so _id goes through Int64, age and zip through Int32. Record 0 comes to 210
// bytes.
void buildFlat(Buffer& b, int i) {
  int32_t idx = AppendDocumentStart(b);
  AppendInt64Element(b, "_id", 1000000000000LL + i);
  AppendStringElement(b, "name", flatName(i));
  AppendStringElement(b, "email", flatEmail(i));
  AppendInt32Element(b, "age", 20 + i % 50);
  AppendDoubleElement(b, "score", i * 0.5);
  AppendBooleanElement(b, "active", i % 2 == 0);
  AppendStringElement(b, "city", "Springfield");
  AppendInt32Element(b, "zip", 10000 + i);
  AppendStringElement(b, "note", kNote);
  (void)AppendDocumentEnd(b, idx);
}

// Insertion order is what gets encoded, because ojson is ordered_json. Plain nlohmann::json would
// sort the keys, and the bytes would differ from buildFlat's.
ojson jsonFlat(int i) {
  ojson j;
  j["_id"] = 1000000000000LL + i;
  j["name"] = flatName(i);
  j["email"] = flatEmail(i);
  j["age"] = 20 + i % 50;
  j["score"] = i * 0.5;
  j["active"] = i % 2 == 0;
  j["city"] = "Springfield";
  j["zip"] = 10000 + i;
  j["note"] = kNote;
  return j;
}

// Writes fields into a document the caller has opened and will close, then recurses into one child
// until level 5, which has none. kLabels starts with an empty entry so that level indexes it
// directly. Deeper nesting needs more labels and the same limit in jsonNestedLevel.
void buildNestedLevel(Buffer& b, int level) {
  AppendInt32Element(b, "x", level);
  static const char* const kLabels[] = {"", "level 1", "level 2", "level 3", "level 4", "level 5"};
  AppendStringElement(b, "label", kLabels[level]);
  AppendDoubleElement(b, "w", level * 1.25);
  if (level < 5) {
    int32_t idx = AppendDocumentElementStart(b, "child");
    buildNestedLevel(b, level + 1);
    (void)AppendDocumentEnd(b, idx);
  }
}

ojson jsonNestedLevel(int level) {
  ojson j;
  j["x"] = level;
  j["label"] = "level " + std::to_string(level);
  j["w"] = level * 1.25;
  if (level < 5) j["child"] = jsonNestedLevel(level + 1);
  return j;
}

// The loop's size() counts bytes, not characters: for a one-digit k a repeat is 55 bytes, so seven
// give 385 and the eighth ends the loop at 440. The text mixes one-, two- and three-byte
// characters.
const std::string& utf8Text(int i) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 50; ++k) {
      std::string s;
      while (s.size() < 400) s += "héllo wörld 日本語のテキスト ✓ Ωμέγα " + std::to_string(k);
      v.push_back(s);
    }
    return v;
  }();
  return texts[static_cast<size_t>(i)];
}

// Key strings are made once per prefix and count, so appending them in a timed loop costs no
// formatting. The returned reference stays valid when other lists are added, because a std::map
// does not move its elements.
const std::vector<std::string>& keys(int n, const char* prefix) {
  static std::map<std::string, std::vector<std::string>> cache;
  auto& v = cache[prefix + std::to_string(n)];
  if (v.empty()) {
    for (int k = 0; k < n; ++k) v.push_back(prefix + std::to_string(k));
  }
  return v;
}

const std::vector<uint8_t>& megabyte() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1 << 20);
    // 131 is odd, so each stretch of 256 bytes holds every byte value once: 0, 131, 6, 137 and so
    // on.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131);
    return d;
  }();
  return data;
}

const std::vector<Corpus>& corpora() {
  static const std::vector<Corpus> all = {
      {"flat_200B_x2000",
       [](Buffer& b) {
         for (int i = 0; i < 2000; ++i) buildFlat(b, i);
       },
       [] {
         std::vector<ojson> v;
         for (int i = 0; i < 2000; ++i) v.push_back(jsonFlat(i));
         return v;
       },
       {"note"}},
      {"nested_depth5_x500",
       [](Buffer& b) {
         for (int i = 0; i < 500; ++i) {
           // buildNestedLevel opens no document for its own level, so level 1 is opened and closed
           // here. The path below goes through four children to level 5 and finds x = 5.
           int32_t idx = AppendDocumentStart(b);
           buildNestedLevel(b, 1);
           (void)AppendDocumentEnd(b, idx);
         }
       },
       [] { return std::vector<ojson>(500, jsonNestedLevel(1)); },
       {"child", "child", "child", "child", "x"}},
      {"array_10000",
       [](Buffer& b) {
         int32_t idx = AppendDocumentStart(b);
         int32_t arr = AppendArrayElementStart(b, "values");
         const auto& k = keys(10000, "");
         for (int i = 0; i < 10000; ++i) AppendInt32Element(b, k[static_cast<size_t>(i)], i);
         (void)AppendArrayEnd(b, arr);
         (void)AppendDocumentEnd(b, idx);
       },
       [] {
         ojson j;
         j["values"] = ojson::array();
         for (int i = 0; i < 10000; ++i) j["values"].push_back(i);
         return std::vector<ojson>{j};
       },
       {"values", "9999"}},
      {"utf8_strings_x50",
       [](Buffer& b) {
         for (int d = 0; d < 50; ++d) {
           int32_t idx = AppendDocumentStart(b);
           const auto& k = keys(50, "s");
           for (int i = 0; i < 50; ++i) AppendStringElement(b, k[static_cast<size_t>(i)], utf8Text(i));
           (void)AppendDocumentEnd(b, idx);
         }
       },
       [] {
         ojson j;
         for (int i = 0; i < 50; ++i) j["s" + std::to_string(i)] = utf8Text(i);
         return std::vector<ojson>(50, j);
       },
       {"s49"}},
      {"binary_1MB",
       [](Buffer& b) {
         int32_t idx = AppendDocumentStart(b);
         AppendBinaryElement(b, "data", 0, megabyte());
         (void)AppendDocumentEnd(b, idx);
       },
       [] {
         ojson j;
         j["data"] = ojson::binary(megabyte(), 0);
         return std::vector<ojson>{j};
       },
       {"data"}},
  };
  return all;
}

// The corpus bytes and the start of each document, built once and checked against the baseline's bytes.
struct Prepared {
  Buffer bytes;
  std::vector<Document> docs;
  std::vector<ojson> json;
};

const Prepared& prepared(size_t which) {
  // One slot per corpus, filled on first request, so a filtered run builds just what it uses. The
  // slots hold pointers whose targets stay put, so a returned reference lasts as long as the
  // cache.
  static std::vector<std::unique_ptr<Prepared>> cache(corpora().size());
  if (!cache[which]) {
    auto p = std::make_unique<Prepared>();
    corpora()[which].build(p->bytes);
    p->json = corpora()[which].json();
    Buffer baseline;
    for (const ojson& j : p->json) {
      std::vector<uint8_t> b = ojson::to_bson(j);
      baseline.insert(baseline.end(), b.begin(), b.end());
    }
    // Ratios against nlohmann mean something only when both sides handle the same bytes, so a
    // single differing byte throws before anything is timed.
    if (baseline != p->bytes)
      throw std::logic_error(std::string("corpus differs from baseline: ") + corpora()[which].name);
    // Each read returns what is left after one document, so the loop ends when the buffer is used
    // up. It has to wait until bytes is complete, because the documents are read out of that
    // buffer.
    for (ByteView rest(p->bytes); !rest.empty();) {
      auto d = ReadDocument(rest);
      p->docs.push_back(d.value);
      rest = d.rem;
    }
    cache[which] = std::move(p);
  }
  return *cache[which];
}

// Seconds per call of f, averaged over at least 50 ms.
double secondsPerCall(const std::function<void()>& f) {
  f();
  int reps = 0;
  auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  // At least one call is timed, so the division below is by 1 or more. A call of 20 ms runs three
  // times, since 40 ms is still under the limit, and 60 ms is divided by 3.
  do {
    f();
    ++reps;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.05);
  return elapsed.count() / reps;
}

// Touches every value of a document, descending into documents and arrays: the cursor, as hot loops walk.
int64_t iterate(ByteView doc) {
  // The sum gives the reads a result that the caller uses, so the compiler cannot drop them.
  // Strings and binaries add their length, not their content.
  int64_t sum = 0;
  ElementCursor c(doc);
  while (c.next()) {
    const Value v = c.value();
    switch (v.Type) {
      case Type::EmbeddedDocument:
      case Type::Array:
        sum += iterate(v.Data);
        break;
      case Type::Int32:
        sum += v.Int32();
        break;
      case Type::Int64:
        sum += v.Int64();
        break;
      case Type::Double:
        sum += static_cast<int64_t>(v.Double());
        break;
      case Type::Boolean:
        sum += v.Boolean();
        break;
      case Type::String:
        sum += static_cast<int64_t>(v.Data.size());
        break;
      case Type::Binary:
        sum += static_cast<int64_t>(v.Binary().second.size());
        break;
      default:
        break;
    }
  }
  // next() returns false at the end and on malformed bytes alike; ok() tells the two apart.
  if (!c.ok()) throw std::logic_error("corpus document does not iterate");
  return sum;
}

// The same through the list-returning form the public API names.
int64_t iterateValues(Document d) {
  int64_t sum = 0;
  auto values = d.Values();
  if (!values.ok()) throw std::logic_error("corpus document does not iterate");
  for (const Value& v : *values) {
    switch (v.Type) {
      case Type::EmbeddedDocument:
        sum += iterateValues(v.Document());
        break;
      case Type::Array:
        sum += iterateValues(v.Array().AsDocument());
        break;
      case Type::Int32:
        sum += v.Int32();
        break;
      case Type::Int64:
        sum += v.Int64();
        break;
      case Type::Double:
        sum += static_cast<int64_t>(v.Double());
        break;
      case Type::Boolean:
        sum += v.Boolean();
        break;
      case Type::String:
        sum += static_cast<int64_t>(v.Data.size());
        break;
      case Type::Binary:
        sum += static_cast<int64_t>(v.Binary().second.size());
        break;
      default:
        break;
    }
  }
  return sum;
}

// One pass over the corpus, with one key lookup per document. kCursor is a template argument, so
// the choice of walk is made at compile time and leaves no branch in the timed loop. A failure
// throws instead of yielding a time for work that was not done.
template <bool kCursor>
int64_t walk(const Prepared& p, std::span<const std::string_view> path) {
  int64_t sum = 0;
  for (const Document& d : p.docs) {
    if (!d.Validate().ok()) throw std::logic_error("corpus document does not validate");
    sum += kCursor ? iterate(d.bytes()) : iterateValues(d);
    auto v = d.LookupErr(path);
    if (!v.ok()) throw std::logic_error("corpus lookup failed");
    sum += static_cast<int64_t>(v->Data.size());
  }
  return sum;
}

// Baselines of one corpus measured in the same run: memcpy of the same bytes, nlohmann's from_bson building
// its tree of the same documents.
struct Baselines {
  // Seconds for one pass over the whole corpus, the same unit as one benchmark iteration, so
  // measured() can divide directly.
  double memcpySec = 0;
  double fromBsonSec = 0;
};

Baselines baselines(const Prepared& p) {
  Baselines b;
  Buffer copy(p.bytes.size());
  b.memcpySec = secondsPerCall([&] {
    std::memcpy(copy.data(), p.bytes.data(), p.bytes.size());
    // Makes the compiler treat the copied bytes as read, so it cannot drop a memcpy whose target
    // is otherwise unused.
    benchmark::ClobberMemory();
  });
  b.fromBsonSec = secondsPerCall([&] {
    for (const Document& d : p.docs) {
      auto j = nlohmann::json::from_bson(d.bytes().begin(), d.bytes().end());
      benchmark::DoNotOptimize(j);
    }
  });
  return b;
}

// The baselines are measured anew in each call the library makes while settling its iteration
// count, at least 50 ms apiece, so a benchmark takes longer than its own loop.
template <typename Body>
void measured(benchmark::State& state, const Prepared& p, Body body) {
  const Baselines b = baselines(p);
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(body());
  // One iteration is one pass over the corpus. With 200 us per pass and a memcpy of 50 us,
  // x_memcpy is 4. Both sides of the ratio use wall-clock time.
  double ours = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.bytes.size()));
  state.counters["x_memcpy"] = ours / b.memcpySec;
  state.counters["x_from_bson"] = ours / b.fromBsonSec;
}

// Validate, iterate every value with the cursor, look the key path up.
void BM_ValidateIterateLookup(benchmark::State& state) {
  size_t which = static_cast<size_t>(state.range(0));
  const Prepared& p = prepared(which);
  const auto& path = corpora()[which].path;
  state.SetLabel(corpora()[which].name);
  measured(state, p, [&] { return walk<true>(p, path); });
}

// The same with Values(), which builds a list per document and per embedded value.
void BM_ValidateIterateLookupValues(benchmark::State& state) {
  size_t which = static_cast<size_t>(state.range(0));
  const Prepared& p = prepared(which);
  const auto& path = corpora()[which].path;
  state.SetLabel(corpora()[which].name);
  measured(state, p, [&] { return walk<false>(p, path); });
}

// The cursor alone over every value, nothing validated.
void BM_CursorWalk(benchmark::State& state) {
  size_t which = static_cast<size_t>(state.range(0));
  const Prepared& p = prepared(which);
  state.SetLabel(corpora()[which].name);
  // Subtracting this figure from that of BM_ValidateIterateLookup leaves roughly the cost of
  // validation and key lookup.
  measured(state, p, [&] {
    int64_t sum = 0;
    for (const Document& d : p.docs) sum += iterate(d.bytes());
    return sum;
  });
}

void BM_BuildWithAppenders(benchmark::State& state) {
  size_t which = static_cast<size_t>(state.range(0));
  const Prepared& p = prepared(which);
  const Corpus& c = corpora()[which];
  state.SetLabel(c.name);

  // to_bson returns a new vector for each document, while the appenders below reuse one buffer;
  // x_to_bson includes that difference.
  double toBsonSec = secondsPerCall([&] {
    for (const ojson& j : p.json) {
      auto b = ojson::to_bson(j);
      benchmark::DoNotOptimize(b);
    }
  });
  Buffer b;
  auto start = Clock::now();
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first pass the buffer no longer grows. Without it
    // each pass would add another corpus behind the last, since build only appends.
    b.clear();
    c.build(b);
    benchmark::DoNotOptimize(b.data());
  }
  double ours = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.bytes.size()));
  state.counters["x_to_bson"] = ours / toBsonSec;
}

// DenseRange includes both ends, and 0 to 4 are the positions of the five entries in corpora(). A
// corpus added there is measured only once these ranges are widened.
BENCHMARK(BM_ValidateIterateLookup)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateIterateLookupValues)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CursorWalk)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildWithAppenders)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
