#pragma once
// Log views of a change stream's pipeline, its options and a collation: what a log line shows of them, as
// ordered fields the program's logger writes (raw JSON values, or errors it renders in its own error form).
// Showing a value never fails: what cannot be shown becomes a field that carries the reason. Pure;
// thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/option/option.h"

namespace quarnlib::marshalable {

using ::quarn::bson::primitive::Any;
using ::quarn::bson::primitive::D;
using ::quarn::bson::primitive::M;

// One field of a log object: its key and either a JSON value or an error.
struct Field {
  std::string Key;
  std::string JSON;  // used when Err is nil
  base::Error Err;
};

// One element of a logged array: raw JSON, or an object of fields when the element could not be written.
struct Element {
  std::string JSON;
  std::vector<Field> Object;  // used when JSON is empty
};

using Pipeline = std::vector<D>;

struct Collation {
  std::string Locale;
  bool CaseLevel = false;
  std::string CaseFirst;
  int Strength = 0;
  bool NumericOrdering = false;
  std::string Alternate;
  std::string MaxVariable;
  bool Normalization = false;
  bool Backwards = false;
};

struct ChangeStreamOptions {
  option::Option<int32_t> BatchSize;
  std::shared_ptr<const marshalable::Collation> Collation;
  option::Option<std::string> Comment;
  option::Option<std::string> FullDocument;
  option::Option<std::string> FullDocumentBeforeChange;
  option::Option<std::chrono::nanoseconds> MaxAwaitTime;
  Any ResumeAfter;
  option::Option<bool> ShowExpandedEvents;
  std::shared_ptr<const ::quarn::bson::primitive::Timestamp> StartAtOperationTime;
  Any StartAfter;
  option::Option<M> Custom;
  option::Option<M> CustomPipeline;
};

// Each stage as relaxed Extended JSON; a stage that cannot be written shows as {"pipelineElement": its
// generic text, "errorMarshalingPipelineElementToExtJSON": the error}, and the others still show.
std::vector<Element> PipelineLogArray(const Pipeline& p);

// "locale" always, then each other setting only when it is set.
std::vector<Field> CollationLogObject(const Collation& c);

// The options that are set, in the record's order. Resume values show as the resume token's fields when
// they hold token bytes, otherwise as a message naming their type. The custom pipeline options go under
// "customPipeline" so that a line with both custom maps keeps its keys distinct.
std::vector<Field> ChangeStreamOptionsLogObject(const ChangeStreamOptions& o);

// The bytes of a raw document or byte list, or a message saying the value is of another type.
struct Extracted {
  std::vector<uint8_t> Bytes;
  std::string Message;
};
Extracted ExtractBSONRaw(const Any& v);

}  // namespace quarnlib::marshalable
