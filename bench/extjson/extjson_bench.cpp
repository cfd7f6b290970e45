// Extended JSON reading and writing against two general JSON libraries on the same text, in the same run.
// Reading: relaxed bodies of about 1, 4 and 10 KB (the size of operator request bodies) and a 10 MB array.
// Three ways of reading are measured: walking every value through the reader without keeping it (the reader
// alone, through the allocation-free forms the copier uses), reading into a node tree, and, as baselines that do the
// same work, nlohmann's parse into its own tree and simdjson's parse followed by building the same node tree from its
// document (wrappers converted the same way). simdjson's bare parse into its flat tape and memcpy of the text are shown
// for scale. Writing: the same documents written canonically and relaxed from an in-memory tree, against serialising
// the general library's own tree. The summary at the end gives the ratios.
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/io.h"
#include "quarn-driver/bson/bsonrw/extjson_parser.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"
#include "quarn-driver/bson/bsonrw/extjson_writer.h"
#include "quarn-driver/bson/bsonrw/json_scanner.h"

namespace {

using namespace quarn::bson::bsonrw;
using quarn::bson::bsontype::Type;

// One relaxed document of roughly the shape of a request body or a stored record.
std::string makeDocument(int i) {
  std::string s = "{\"_id\":{\"$oid\":\"5f00000000000000000";
  char hex[8];
  std::snprintf(hex, sizeof hex, "%05x", i & 0xFFFFF);
  s += hex;
  s += "\"},\"name\":\"customer number " + std::to_string(i) + " with a \\\"quoted\\\" nickname\"";
  s += ",\"age\":" + std::to_string(20 + i % 60);
  s += ",\"balance\":" + std::to_string(i) + "." + std::to_string(i % 97 + 1);
  s += ",\"visits\":{\"$numberLong\":\"" + std::to_string(int64_t{1} << 40 | i) + "\"}";
  s += ",\"created\":{\"$date\":\"2024-03-0" + std::to_string(1 + i % 9) + "T12:34:56.789Z\"}";
  s += ",\"active\":" + std::string(i % 2 ? "true" : "false");
  s += ",\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"address\":{\"street\":\"Main Street " + std::to_string(i) +
       "\",\"zip\":\"12345\",\"geo\":[52.52,13.405]},\"note\":null}";
  return s;
}

// A document of about `bytes` bytes: an envelope with an array of records.
std::string makeBody(size_t bytes) {
  std::string s = "{\"op\":\"insert\",\"ns\":\"shop.customers\",\"docs\":[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += makeDocument(i);
  }
  return s + "]}";
}

std::string makeArray(size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += makeDocument(i);
  }
  return s + "]";
}

const std::string& corpus(int64_t kind) {
  static std::map<int64_t, std::string>* texts = new std::map<int64_t, std::string>();
  auto it = texts->find(kind);
  if (it != texts->end()) return it->second;
  std::string t = kind == 0 ? makeArray(10 << 20) : makeBody(static_cast<size_t>(kind));
  return texts->emplace(kind, std::move(t)).first->second;
}

// A value read out of Extended JSON, kept for the writing benchmarks.
struct Child;
struct Node {
  Type t{};
  std::variant<std::monostate, double, int64_t, bool, std::string, quarn::bson::primitive::ObjectID> v;
  std::vector<Child> children;  // documents and arrays (keys unused for arrays)
};
// A key and its value. Not a std::pair: a pair may not hold the still incomplete Node.
struct Child {
  Child(std::string k, Node n) : first(std::move(k)), second(std::move(n)) {}
  std::string first;
  Node second;
};

// The tree is built through the reader's allocation-free forms (keys and strings as views), as the copier
// reads Extended JSON.
base::Status readNode(ExtJSONReader& r, Node* n);

base::Status readNode(ExtJSONReader& r, Node* n) {
  n->t = r.Type();
  switch (n->t) {
    case Type::EmbeddedDocument: {
      KL_RETURN_IF_ERROR(r.ReadDocument());
      std::string_view key;
      while (r.nextElement(key)) {
        n->children.emplace_back(std::string(key), Node{});
        KL_RETURN_IF_ERROR(readNode(r, &n->children.back().second));
      }
      return r.error();
    }
    case Type::Array: {
      KL_RETURN_IF_ERROR(r.ReadArray());
      while (r.nextValue()) {
        n->children.emplace_back(std::string(), Node{});
        KL_RETURN_IF_ERROR(readNode(r, &n->children.back().second));
      }
      return r.error();
    }
    case Type::String: {
      KL_ASSIGN_OR_RETURN(std::string_view s, r.readStringView());
      n->v = std::string(s);
      return nullptr;
    }
    case Type::Double: {
      KL_ASSIGN_OR_RETURN(double d, r.ReadDouble());
      n->v = d;
      return nullptr;
    }
    case Type::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t i, r.ReadInt32());
      n->v = int64_t{i};
      return nullptr;
    }
    case Type::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t i, r.ReadInt64());
      n->v = i;
      return nullptr;
    }
    case Type::DateTime: {
      KL_ASSIGN_OR_RETURN(int64_t i, r.ReadDateTime());
      n->v = i;
      return nullptr;
    }
    case Type::Boolean: {
      KL_ASSIGN_OR_RETURN(bool b, r.ReadBoolean());
      n->v = b;
      return nullptr;
    }
    case Type::ObjectID: {
      KL_ASSIGN_OR_RETURN(quarn::bson::primitive::ObjectID oid, r.ReadObjectID());
      n->v = oid;
      return nullptr;
    }
    case Type::Null:
      return r.ReadNull();
    default:
      return base::NewError("unexpected type in the benchmark corpus");
  }
}

base::Status writeNode(const Node& n, ValueWriter* vw);

base::Status writeChildren(const Node& n, DocumentWriter* dw) {
  for (const auto& [key, child] : n.children) {
    KL_ASSIGN_OR_RETURN(ValueWriter * ew, dw->WriteDocumentElement(key));
    KL_RETURN_IF_ERROR(writeNode(child, ew));
  }
  return dw->WriteDocumentEnd();
}

base::Status writeNode(const Node& n, ValueWriter* vw) {
  switch (n.t) {
    case Type::EmbeddedDocument: {
      KL_ASSIGN_OR_RETURN(DocumentWriter * dw, vw->WriteDocument());
      return writeChildren(n, dw);
    }
    case Type::Array: {
      KL_ASSIGN_OR_RETURN(ArrayWriter * aw, vw->WriteArray());
      for (const auto& child : n.children) {
        KL_ASSIGN_OR_RETURN(ValueWriter * ew, aw->WriteArrayElement());
        KL_RETURN_IF_ERROR(writeNode(child.second, ew));
      }
      return aw->WriteArrayEnd();
    }
    case Type::String:
      return vw->WriteString(std::get<std::string>(n.v));
    case Type::Double:
      return vw->WriteDouble(std::get<double>(n.v));
    case Type::Int32:
      return vw->WriteInt32(static_cast<int32_t>(std::get<int64_t>(n.v)));
    case Type::Int64:
      return vw->WriteInt64(std::get<int64_t>(n.v));
    case Type::DateTime:
      return vw->WriteDateTime(std::get<int64_t>(n.v));
    case Type::Boolean:
      return vw->WriteBoolean(std::get<bool>(n.v));
    case Type::ObjectID:
      return vw->WriteObjectID(std::get<quarn::bson::primitive::ObjectID>(n.v));
    default:
      return vw->WriteNull();
  }
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads the whole text; a 10 MB array is read as one top-level array.
Node parseExtJSON(const std::string& text) {
  base::MemoryReader src(bytesOf(text));
  auto r = NewExtJSONReader(&src, false);
  Node n;
  if (!r.ok() || !readNode(**r, &n).ok()) std::abort();
  return n;
}

// Reads every value through the reader and keeps only a running sum: the cost of the reader alone.
bool walkValue(ExtJSONReader& r, int64_t* sum) {
  switch (r.Type()) {
    case Type::EmbeddedDocument: {
      if (!r.ReadDocument().ok()) return false;
      std::string_view key;
      while (r.nextElement(key)) {
        *sum += static_cast<int64_t>(key.size());
        if (!walkValue(r, sum)) return false;
      }
      return !r.error();
    }
    case Type::Array: {
      if (!r.ReadArray().ok()) return false;
      while (r.nextValue()) {
        if (!walkValue(r, sum)) return false;
      }
      return !r.error();
    }
    case Type::String: {
      auto s = r.readStringView();
      *sum += s.ok() ? static_cast<int64_t>(s->size()) : 0;
      return s.ok();
    }
    case Type::Double: {
      auto d = r.ReadDouble();
      *sum += d.ok() ? static_cast<int64_t>(*d) : 0;
      return d.ok();
    }
    case Type::Int32: {
      auto i = r.ReadInt32();
      *sum += i.value_or(0);
      return i.ok();
    }
    case Type::Int64: {
      auto i = r.ReadInt64();
      *sum += i.value_or(0);
      return i.ok();
    }
    case Type::DateTime: {
      auto i = r.ReadDateTime();
      *sum += i.value_or(0);
      return i.ok();
    }
    case Type::Boolean: {
      auto b = r.ReadBoolean();
      *sum += b.value_or(false);
      return b.ok();
    }
    case Type::ObjectID: {
      auto oid = r.ReadObjectID();
      *sum += oid.ok() ? oid->bytes[11] : 0;
      return oid.ok();
    }
    case Type::Null:
      return r.ReadNull().ok();
    default:
      return false;
  }
}

void BM_WalkExtJSON(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  for (auto _ : state) {
    base::MemoryReader src(bytesOf(text));
    auto r = NewExtJSONReader(&src, false);
    int64_t sum = 0;
    if (!r.ok() || !walkValue(**r, &sum)) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ScanOnly(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  for (auto _ : state) {
    base::MemoryReader src(bytesOf(text));
    jsonScanner js(&src);
    jsonTokenView tok;
    int64_t n = 0;
    do {
      if (js.next(tok)) std::abort();
      ++n;
    } while (tok.t != jttEOF);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanOnly)->Arg(10240);

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  for (auto _ : state) {
    base::MemoryReader src(bytesOf(text));
    extJSONParser p(&src, false);
    int64_t n = 0;
    do {
      p.advanceState();
      ++n;
    } while (p.state() != jpsDoneState && p.state() != jpsInvalidState);
    if (p.state() != jpsDoneState) std::abort();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(10240);

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadExtJSON(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(parseExtJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadNlohmann(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadSimdjson(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// simdjson's document turned into the node tree the Extended JSON reader builds: the same node types, wrapper
// objects converted to their values, numbers typed as the reader types them.
bool simdNode(simdjson::dom::element e, Node* n);

bool simdWrapper(simdjson::dom::object o, Node* n) {
  if (o.size() != 1) return false;
  auto field = *o.begin();
  std::string_view text;
  if (field.value.get_string().get(text)) return false;
  if (field.key == "$oid") {
    auto oid = quarn::bson::primitive::ObjectIDFromHex(text);
    if (!oid.ok()) std::abort();
    n->t = Type::ObjectID;
    n->v = *oid;
    return true;
  }
  if (field.key == "$numberLong") {
    int64_t i = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), i).ec != std::errc()) std::abort();
    n->t = Type::Int64;
    n->v = i;
    return true;
  }
  if (field.key == "$date") {
    auto ms = parseDatetimeString(text);
    if (!ms.ok()) std::abort();
    n->t = Type::DateTime;
    n->v = *ms;
    return true;
  }
  return false;
}

bool simdNode(simdjson::dom::element e, Node* n) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object o;
      if (e.get_object().get(o)) return false;
      if (simdWrapper(o, n)) return true;
      n->t = Type::EmbeddedDocument;
      for (auto field : o) {
        n->children.emplace_back(std::string(field.key), Node{});
        if (!simdNode(field.value, &n->children.back().second)) return false;
      }
      return true;
    }
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array a;
      if (e.get_array().get(a)) return false;
      n->t = Type::Array;
      for (simdjson::dom::element v : a) {
        n->children.emplace_back(std::string(), Node{});
        if (!simdNode(v, &n->children.back().second)) return false;
      }
      return true;
    }
    case simdjson::dom::element_type::STRING:
      n->t = Type::String;
      n->v = std::string(e.get_string().value_unsafe());
      return true;
    case simdjson::dom::element_type::INT64: {
      int64_t i = e.get_int64().value_unsafe();
      n->t = i >= INT32_MIN && i <= INT32_MAX ? Type::Int32 : Type::Int64;
      n->v = i;
      return true;
    }
    case simdjson::dom::element_type::DOUBLE:
      n->t = Type::Double;
      n->v = e.get_double().value_unsafe();
      return true;
    case simdjson::dom::element_type::BOOL:
      n->t = Type::Boolean;
      n->v = e.get_bool().value_unsafe();
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      n->t = Type::Null;
      return true;
    default:
      return false;
  }
}

void BM_ReadSimdjsonTree(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) std::abort();
    Node n;
    if (!simdNode(doc, &n)) std::abort();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void writeExtJSON(benchmark::State& state, bool canonical) {
  const std::string& text = corpus(state.range(0));
  Node tree = parseExtJSON(text);
  if (tree.t != Type::EmbeddedDocument) {
    // The writer writes documents: wrap a top-level array as the element "v".
    Node doc;
    doc.t = Type::EmbeddedDocument;
    doc.children.emplace_back("v", std::move(tree));
    tree = std::move(doc);
  }
  ExtJSONValueWriterPool pool;
  size_t out = 0;
  for (auto _ : state) {
    SliceWriter sw;
    std::unique_ptr<ValueWriter> vw = pool.Get(&sw, canonical, false);
    if (!writeNode(tree, vw.get()).ok()) std::abort();
    pool.Put(vw);
    out = sw.bytes().size();
    benchmark::DoNotOptimize(sw.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
}

void BM_WriteExtJSONCanonical(benchmark::State& state) { writeExtJSON(state, true); }
void BM_WriteExtJSONRelaxed(benchmark::State& state) { writeExtJSON(state, false); }

void BM_WriteNlohmann(benchmark::State& state) {
  nlohmann::json j = nlohmann::json::parse(corpus(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    std::string s = j.dump();
    out = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
}

// Body sizes in bytes; 0 stands for the 10 MB array.
void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1 << 10, 4 << 10, 10 << 10, 0}) b->Arg(n);
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_WalkExtJSON)->Apply(sizes);
BENCHMARK(BM_ReadExtJSON)->Apply(sizes);
BENCHMARK(BM_ReadNlohmann)->Apply(sizes);
BENCHMARK(BM_ReadSimdjson)->Apply(sizes);
BENCHMARK(BM_ReadSimdjsonTree)->Apply(sizes);
BENCHMARK(BM_WriteExtJSONCanonical)->Apply(sizes);
BENCHMARK(BM_WriteExtJSONRelaxed)->Apply(sizes);
BENCHMARK(BM_WriteNlohmann)->Apply(sizes);

// Keeps every run's CPU time per iteration, to print the ratios after the usual output. CPU time rather than
// wall time: the benchmarks share their machine, and waiting for a core is no part of either side's work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; otherwise its single run.
    for (const Run& r : runs) {
      if (r.iterations == 0) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        times_[name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
  }
  static std::string label(int64_t n) { return n == 0 ? "10MB array" : std::to_string(n >> 10) + " KB body"; }

  void Summary() const {
    auto t = [&](const std::string& name, int64_t size) {
      auto it = times_.find(name + "/" + std::to_string(size));
      return it == times_.end() ? 0.0 : it->second;
    };
    std::printf("\nReading (MB/s, and time of ours / time of the other; lower is better):\n");
    std::printf("%-10s %9s %9s %10s %13s %14s %14s\n", "input", "walk MB/s", "tree MB/s", "walk/memcpy",
                "tree/nlohmann", "tree/simd+tree", "simd+tree/simd");
    for (int64_t n : {1 << 10, 4 << 10, 10 << 10, 0}) {
      double walk = t("BM_WalkExtJSON", n), read = t("BM_ReadExtJSON", n), mc = t("BM_Memcpy", n);
      double nl = t("BM_ReadNlohmann", n), sj = t("BM_ReadSimdjson", n), st = t("BM_ReadSimdjsonTree", n);
      if (walk == 0 || read == 0 || mc == 0 || nl == 0 || sj == 0 || st == 0) continue;
      double bytes = static_cast<double>(corpus(n).size());
      std::printf("%-10s %9.0f %9.0f %10.1f %13.2f %14.2f %14.2f\n", label(n).c_str(), bytes / walk / 1e6,
                  bytes / read / 1e6, walk / mc, read / nl, read / st, st / sj);
    }
    std::printf("\nWriting (time of ours / time of nlohmann's dump; lower is better):\n");
    std::printf("%-10s %18s %18s\n", "input", "canonical/nlohmann", "relaxed/nlohmann");
    for (int64_t n : {1 << 10, 4 << 10, 10 << 10, 0}) {
      double wc = t("BM_WriteExtJSONCanonical", n), wr = t("BM_WriteExtJSONRelaxed", n), wn = t("BM_WriteNlohmann", n);
      if (wc == 0 || wr == 0 || wn == 0) continue;
      std::printf("%-10s %18.2f %18.2f\n", label(n).c_str(), wc / wn, wr / wn);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
