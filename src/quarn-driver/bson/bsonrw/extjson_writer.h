#pragma once
// The Extended JSON writer (canonical or relaxed text from the streaming ValueWriter calls) and its pool.
// Writers come only from ExtJSONValueWriterPool; a writer belongs to one task until it is put back. The pool
// is thread-safe.
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/object_pool.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw {

class extJSONValueWriter;

class ExtJSONValueWriterPool {
 public:
  ExtJSONValueWriterPool();
  ~ExtJSONValueWriterPool();
  ExtJSONValueWriterPool(const ExtJSONValueWriterPool&) = delete;
  ExtJSONValueWriterPool& operator=(const ExtJSONValueWriterPool&) = delete;

  // A writer at the top level whose finished top-level document goes to sink (normally a SliceWriter, whose
  // storage then becomes the working buffer). escapeHTML: also escape <, > and & in every text.
  std::unique_ptr<ValueWriter> Get(base::Writer* sink, bool canonical, bool escapeHTML);
  // Takes back a writer from Get and returns true; any other writer is left with the caller and gives false.
  bool Put(std::unique_ptr<ValueWriter>& vw);

 private:
  base::ObjectPool<extJSONValueWriter> pool_;
};

std::unique_ptr<ExtJSONValueWriterPool> NewExtJSONValueWriterPool();

// The double text of canonical Extended JSON ("1.0", "1E+06", "-0.0", "NaN", "Infinity").
std::string formatDouble(double f);
// Appends text in double quotes with the Extended JSON escapes; escapeHTML also escapes <, > and &.
void writeStringWithEscapes(std::string_view text, std::string* buf, bool escapeHTML);
// The characters of options sorted by code point (bytes that are not UTF-8 become U+FFFD).
std::string sortStringAlphebeticAscending(std::string_view options);

}  // namespace quarn::bson::bsonrw
