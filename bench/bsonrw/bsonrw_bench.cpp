// Encode and decode of the BSON corpus through the binary value writer and reader, each as MB/s and as a
// ratio to memcpy of the same bytes measured in the same run; and the writer pool under contention.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "../common/bson_corpus.h"
#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"
#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"

namespace bsonrw = quarn::bson::bsonrw;
using kelvane::bench::BSONCorpus;
using kelvane::bench::CorpusCase;
using quarn::bson::bsontype::Type;

namespace {

// memcpy rate (bytes per second) of each corpus case, measured by the memcpy benchmark of that case.
std::map<std::string, double>& memcpyRates() {
  // Shared by the corpus benchmarks, which are registered without a thread count, so this map is
  // read and written without a lock.
  static std::map<std::string, double> rates;
  return rates;
}

// Runs body once per iteration, timing it, and reports MB/s and the ratio to the memcpy of the case.
template <typename Body>
void runMeasured(benchmark::State& state, const CorpusCase& c, bool isMemcpy, Body body) {
  // Callers do their setup before calling in, so neither this clock nor the library's timer
  // includes it. The separate clock gives a rate that the code itself can store and divide.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, a case of 200,000 bytes run 5,000 times in 0.5 s gives 2e9 bytes per second;
  // against a stored memcpy rate of 1e10, x_memcpy is 0.2.
  double rate = static_cast<double>(c.bytes()) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(c.bytes()) * state.iterations());
  if (isMemcpy) {
    // The library may call a benchmark several times while it settles the iteration count. Each
    // call overwrites the entry, so the last rate stays.
    memcpyRates()[c.name] = rate;
  } else if (auto it = memcpyRates().find(c.name); it != memcpyRates().end()) {
    // If a filter leaves out the memcpy benchmark of the case, there is no entry and the counter
    // is simply not set.
    state.counters["x_memcpy"] = rate / it->second;
  }
}

void BM_Memcpy(benchmark::State& state, const CorpusCase* c) {
  std::vector<uint8_t> dst(c->bytes());
  runMeasured(state, *c, true, [&] {
    size_t at = 0;
    for (const auto& d : c->docs) {
      std::memcpy(dst.data() + at, d.data(), d.size());
      at += d.size();
    }
    // Makes the copied bytes count as used, so that the compiler cannot drop the memcpy calls.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

// ---- decode: every value read with its typed read ----

struct Sink {
  // Sum of key lengths, numbers and data sizes; handing it to DoNotOptimize at the end keeps the
  // reads from being removed as unused.
  int64_t n = 0;
};

// Declared ahead because documents and values read each other recursively.
bool readValue(bsonrw::ValueReader& r, Sink& s);

bool readDocument(bsonrw::DocumentReader& d, Sink& s) {
  for (;;) {
    auto e = d.ReadElement();
    // The end of a document arrives as an error value, so ErrEOD means success and any other error
    // means a failed decode.
    if (!e.ok()) return base::Is(e.error(), bsonrw::ErrEOD());
    s.n += static_cast<int64_t>(e->key.size());
    if (!readValue(*e->value, s)) return false;
  }
}

bool readValue(bsonrw::ValueReader& r, Sink& s) {
  switch (r.Type()) {
    case Type::EmbeddedDocument: {
      auto d = r.ReadDocument();
      // The short circuit matters: the result is dereferenced only after ok() has held.
      return d.ok() && readDocument(**d, s);
    }
    case Type::Array: {
      auto a = r.ReadArray();
      if (!a.ok()) return false;
      for (;;) {
        auto v = (*a)->ReadValue();
        // ErrEOA is the array counterpart of ErrEOD: the normal way out of the loop.
        if (!v.ok()) return base::Is(v.error(), bsonrw::ErrEOA());
        if (!readValue(**v, s)) return false;
      }
    }
    case Type::Int32: {
      auto v = r.ReadInt32();
      s.n += v.ok() ? *v : 0;
      return v.ok();
    }
    case Type::Int64: {
      auto v = r.ReadInt64();
      s.n += v.ok() ? *v : 0;
      return v.ok();
    }
    case Type::Double: {
      auto v = r.ReadDouble();
      s.n += v.ok() ? static_cast<int64_t>(*v) : 0;
      return v.ok();
    }
    case Type::String: {
      auto v = r.ReadString();
      s.n += v.ok() ? static_cast<int64_t>(v->size()) : 0;
      return v.ok();
    }
    // For this and the next three types only the status of the read is used; nothing is added to
    // the sum.
    case Type::Boolean:
      return r.ReadBoolean().ok();
    case Type::DateTime:
      return r.ReadDateTime().ok();
    case Type::ObjectID:
      return r.ReadObjectID().ok();
    case Type::Timestamp:
      return r.ReadTimestamp().ok();
    case Type::Binary: {
      auto v = r.ReadBinary();
      s.n += v.ok() ? static_cast<int64_t>(v->data.size()) : 0;
      return v.ok();
    }
    default:
      return r.Skip().ok();
  }
}

void BM_Decode(benchmark::State& state, const CorpusCase* c) {
  // One reader serves the whole run and is reset for each document, so its construction is not
  // timed.
  bsonrw::valueReader vr;
  runMeasured(state, *c, false, [&] {
    Sink s;
    for (const auto& d : c->docs) {
      vr.reset(d);
      auto dr = vr.ReadDocument();
      if (!dr.ok() || !readDocument(**dr, s)) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(s.n);
  });
}

// ---- encode: the decoded values written again ----

// One writer call, recorded once from the corpus so that encoding measures the writer alone.
struct Key {
  // An owned copy, so the recorded events do not depend on the reader they came from.
  std::string k;
};
// The empty types carry no data; which alternative the variant holds is itself the writer call to
// make.
struct ArrayElem {};
struct DocStart {};
struct DocEnd {};
struct ArrStart {};
struct ArrEnd {};
using Event =
    std::variant<Key, ArrayElem, DocStart, DocEnd, ArrStart, ArrEnd, int32_t, int64_t, double, std::string, bool,
                 quarn::bson::primitive::ObjectID, bsonrw::TimestampData, bsonrw::BinaryData, std::pair<Type, int64_t>>;

void record(bsonrw::ValueReader& r, std::vector<Event>& out);

// Appends the elements and the closing DocEnd; the caller has already appended DocStart. The
// document {a: [1, 2]} becomes DocStart, Key a, ArrStart, ArrayElem, 1, ArrayElem, 2, ArrEnd,
// DocEnd.
void recordDocument(bsonrw::DocumentReader& d, std::vector<Event>& out) {
  for (;;) {
    auto e = d.ReadElement();
    // Any error ends the loop, not just the end of the document. A recording cut short this way
    // shows up in the byte comparison of BM_Encode.
    if (!e.ok()) break;
    out.emplace_back(Key{e->key});
    record(*e->value, out);
  }
  out.emplace_back(DocEnd{});
}

void record(bsonrw::ValueReader& r, std::vector<Event>& out) {
  switch (r.Type()) {
    case Type::EmbeddedDocument:
      out.emplace_back(DocStart{});
      recordDocument(**r.ReadDocument(), out);
      return;
    case Type::Array: {
      out.emplace_back(ArrStart{});
      auto* a = *r.ReadArray();
      for (;;) {
        auto v = a->ReadValue();
        if (!v.ok()) break;
        // No index is recorded: WriteArrayElement takes no key, so the writer has to number the
        // elements itself.
        out.emplace_back(ArrayElem{});
        record(**v, out);
      }
      out.emplace_back(ArrEnd{});
      return;
    }
    case Type::Int32:
      // The C++ type of the result selects the variant alternative, and through it the write call
      // in replay.
      out.emplace_back(*r.ReadInt32());
      return;
    case Type::Int64:
      out.emplace_back(*r.ReadInt64());
      return;
    case Type::Double:
      out.emplace_back(*r.ReadDouble());
      return;
    case Type::String:
      out.emplace_back(*r.ReadString());
      return;
    case Type::Boolean:
      out.emplace_back(*r.ReadBoolean());
      return;
    case Type::DateTime:
      // Wrapped in a pair because a bare int64_t would select the Int64 alternative and be
      // replayed with WriteInt64.
      out.emplace_back(std::pair<Type, int64_t>{Type::DateTime, *r.ReadDateTime()});
      return;
    case Type::ObjectID:
      out.emplace_back(*r.ReadObjectID());
      return;
    case Type::Timestamp:
      out.emplace_back(*r.ReadTimestamp());
      return;
    case Type::Binary:
      out.emplace_back(*r.ReadBinary());
      return;
    // Unlike the decode, this cannot skip a value: its key is already recorded and would be left
    // with nothing to write.
    default:
      std::abort();  // the corpus holds no other types
  }
}

std::vector<std::vector<Event>> recordCase(const CorpusCase& c) {
  std::vector<std::vector<Event>> docs;
  for (const auto& d : c.docs) {
    auto vr = bsonrw::NewBSONDocumentReader(d);
    // Starts with DocStart because recordDocument adds only the matching end.
    std::vector<Event> events{DocStart{}};
    recordDocument(**vr->ReadDocument(), events);
    docs.push_back(std::move(events));
  }
  return docs;
}

// Replays the events into the writer; the binary writer serves as value, document and array writer at once.
bool replay(bsonrw::valueWriter& w, const std::vector<Event>& events) {
  // Each result is and-ed in without stopping, so the remaining events are still written after a
  // failure and one failure makes the return value false.
  bool ok = true;
  for (const Event& ev : events) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The comparison is on exact types, so bool, int32_t and int64_t do not convert into
          // each other. The last branch takes the one alternative left, the date pair.
          if constexpr (std::is_same_v<T, Key>)
            ok &= w.WriteDocumentElement(v.k).ok();
          else if constexpr (std::is_same_v<T, ArrayElem>)
            ok &= w.WriteArrayElement().ok();
          else if constexpr (std::is_same_v<T, DocStart>)
            ok &= w.WriteDocument().ok();
          else if constexpr (std::is_same_v<T, DocEnd>)
            ok &= w.WriteDocumentEnd().ok();
          else if constexpr (std::is_same_v<T, ArrStart>)
            ok &= w.WriteArray().ok();
          else if constexpr (std::is_same_v<T, ArrEnd>)
            ok &= w.WriteArrayEnd().ok();
          else if constexpr (std::is_same_v<T, int32_t>)
            ok &= w.WriteInt32(v).ok();
          else if constexpr (std::is_same_v<T, int64_t>)
            ok &= w.WriteInt64(v).ok();
          else if constexpr (std::is_same_v<T, double>)
            ok &= w.WriteDouble(v).ok();
          else if constexpr (std::is_same_v<T, std::string>)
            ok &= w.WriteString(v).ok();
          else if constexpr (std::is_same_v<T, bool>)
            ok &= w.WriteBoolean(v).ok();
          else if constexpr (std::is_same_v<T, quarn::bson::primitive::ObjectID>)
            ok &= w.WriteObjectID(v).ok();
          else if constexpr (std::is_same_v<T, bsonrw::TimestampData>)
            ok &= w.WriteTimestamp(v.t, v.i).ok();
          else if constexpr (std::is_same_v<T, bsonrw::BinaryData>)
            ok &= w.WriteBinaryWithSubtype(v.data, v.subtype).ok();
          else
            ok &= w.WriteDateTime(v.second).ok();
        },
        ev);
  }
  return ok;
}

void BM_Encode(benchmark::State& state, const CorpusCase* c) {
  // Recorded before the timed part, so reading the corpus does not count as encoding.
  const auto events = recordCase(*c);
  bsonrw::BSONValueWriterPool pool;
  bsonrw::SliceWriter sink;
  // Room for the whole output up front, so that growing the buffer does not enter the timing.
  sink.bytes().reserve(c->bytes());
  // Check once that the replay gives back the corpus bytes exactly.
  {
    auto vw = pool.Get(&sink);
    // The cast reaches the concrete writer, which replay needs for its document and array calls.
    // All documents go back to back into one sink.
    for (const auto& ev : events) replay(*static_cast<bsonrw::valueWriter*>(vw.get()), ev);
    std::vector<uint8_t> all;
    for (const auto& d : c->docs) all.insert(all.end(), d.begin(), d.end());
    if (sink.bytes() != all) state.SkipWithError("encoded bytes differ from the corpus");
    // Returned before timing starts, so the timed Get calls can find a writer already made.
    pool.Put(std::move(vw));
  }
  runMeasured(state, *c, false, [&] {
    // Clearing a vector keeps its capacity, so the reserved memory is used again on every pass.
    sink.bytes().clear();
    // Get and Put are timed, but once per pass over the case: for "flat" that is one pair for
    // 1,000 documents.
    auto vw = pool.Get(&sink);
    auto* w = static_cast<bsonrw::valueWriter*>(vw.get());
    for (const auto& ev : events) {
      if (!replay(*w, ev)) state.SkipWithError("encode failed");
    }
    pool.Put(std::move(vw));
    benchmark::DoNotOptimize(sink.bytes().data());
  });
}

// ---- the writer pool under contention: take a writer, write a small document, give it back ----

bsonrw::BSONValueWriterPool& sharedPool() {
  // One pool for all threads of BM_PoolGetPut, which is what makes them contend.
  static bsonrw::BSONValueWriterPool pool;
  return pool;
}

// Writes {a: 1, b: "xyz"}, 23 bytes: 4 of length, 7 for a, 11 for b and the closing zero. So small
// a document leaves the cost of obtaining the writer visible.
void writeSmall(bsonrw::ValueWriter& vw) {
  auto* dw = *vw.WriteDocument();
  (void)(*dw->WriteDocumentElement("a"))->WriteInt32(1);
  (void)(*dw->WriteDocumentElement("b"))->WriteString("xyz");
  (void)dw->WriteDocumentEnd();
}

void BM_PoolGetPut(benchmark::State& state) {
  // The library runs this function once in each thread, so every thread has its own sink and
  // shares only the pool.
  bsonrw::SliceWriter sink;
  for (auto _ : state) {
    sink.bytes().clear();
    auto vw = sharedPool().Get(&sink);
    writeSmall(*vw);
    sharedPool().Put(std::move(vw));
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4, 8 and 16 threads. Real time is used because CPU time would leave out the time
// threads spend blocked.
BENCHMARK(BM_PoolGetPut)->ThreadRange(1, 16)->UseRealTime();

// The same work with a fresh writer every time, for comparison.
void BM_NoPool(benchmark::State& state) {
  bsonrw::SliceWriter sink;
  for (auto _ : state) {
    sink.bytes().clear();
    // Allocated and freed in each iteration: the cost that the pool is measured against.
    auto vw = std::make_unique<bsonrw::valueWriter>();
    vw->reset({});
    vw->setSink(&sink);
    writeSmall(*vw);
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoPool)->ThreadRange(1, 16)->UseRealTime();

// The initializer runs before main, so the cases are registered by the time the library starts.
// Memcpy comes first in each case because the other two look up its rate. The pointers stay valid
// because the corpus is a static that is not changed after it is built.
const bool registered = [] {
  for (const CorpusCase& c : BSONCorpus()) {
    benchmark::RegisterBenchmark(("BM_Memcpy/" + c.name).c_str(), BM_Memcpy, &c);
    benchmark::RegisterBenchmark(("BM_Decode/" + c.name).c_str(), BM_Decode, &c);
    benchmark::RegisterBenchmark(("BM_Encode/" + c.name).c_str(), BM_Encode, &c);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
