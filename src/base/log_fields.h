#pragma once
// How a value of a lower layer writes itself into a structured log line without knowing the logger: the
// logger implements LogFieldWriter, a value that must be logged the same way everywhere (the driver's and
// the client API's error kinds) implements LogFields. The logger finds the interface with a cast, so it
// needs none of the types that implement it.
//
// Thread safety: a writer belongs to one log line being built; LogFields are read-only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class LogFields;

class LogFieldWriter {
 public:
  virtual void Str(std::string_view key, std::string_view val) = 0;
  virtual void Int64(std::string_view key, int64_t val) = 0;
  virtual void Strs(std::string_view key, const std::vector<std::string>& vals) = 0;
  // A nested object written by obj (when obj is an error, rendered as the logger renders errors).
  virtual void Object(std::string_view key, const LogFields& obj) = 0;
  virtual void Objects(std::string_view key, const std::vector<const LogFields*>& objs) = 0;
  virtual void Err(std::string_view key, const Error& err) = 0;
  // A document already rendered as JSON text.
  virtual void RawJSON(std::string_view key, std::string_view json) = 0;
  // False where user data (documents, values from documents) must stay out of the log.
  virtual bool UserDataAllowed() const = 0;

 protected:
  ~LogFieldWriter() = default;
};

class LogFields {
 public:
  virtual void WriteLogFields(LogFieldWriter& w) const = 0;

 protected:
  ~LogFields() = default;
};

}  // namespace base
