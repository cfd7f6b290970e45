#pragma once
// The error the storage engine and the evaluator return: a server error code with the server's message,
// turned into an error reply by the command layer. Immutable; thread-safe.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

class CodedError : public base::ErrorBase {
 public:
  CodedError(int32_t code, std::string errmsg, Value info = Value::OfType(Type::kDocument))
      : code_(code), errmsg_(std::move(errmsg)), info_(std::move(info)) {}
  std::string Message() const override { return errmsg_; }
  int32_t code() const { return code_; }
  const std::string& errmsg() const { return errmsg_; }
  // Further reply fields (keyPattern and keyValue of a duplicate key), a document.
  const Value& info() const { return info_; }

 private:
  int32_t code_;
  std::string errmsg_;
  Value info_;
};

inline base::Error Fail(int32_t code, std::string errmsg) {
  return base::MakeError<CodedError>(code, std::move(errmsg));
}

// The code an error carries (1, InternalError, for an error without one).
inline int32_t CodeOf(const base::Error& err) {
  const CodedError* c = base::As<CodedError>(err);
  return c ? c->code() : 1;
}

}  // namespace quarnsim::storage
