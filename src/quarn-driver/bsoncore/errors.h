#pragma once
// Errors of the byte-level BSON views. Each type is both an error record (base::Error via MakeError) and an
// exception (the plain accessors throw it). Immutable once built; thread-safe to share.
//
// InsufficientBytesError keeps views (Source, Remaining) into the bytes that were being read: they are valid
// only as long as those bytes are; its message never reads them.
#include <span>
#include <stdexcept>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/programming_error.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bsoncore {

namespace bsontype = quarn::bson::bsontype;
using base::ByteView;

// "empty key provided"
const base::Error& ErrEmptyKey();
// "element not found"
const base::Error& ErrElementNotFound();
// "out of bounds"
const base::Error& ErrOutOfBounds();

// A structural fault found by Validate; its message is its text.
class ValidationError : public base::ErrorBase {
 public:
  explicit ValidationError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// A fault in one element's type byte or key; its message is its text.
class MalformedElementError : public base::ErrorBase {
 public:
  explicit MalformedElementError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// "too few bytes to read next component". Thrown by the plain accessors on short or malformed bytes.
class InsufficientBytesError : public base::ErrorBase, public std::runtime_error {
 public:
  InsufficientBytesError(ByteView source, ByteView remaining)
      : std::runtime_error("too few bytes to read next component"), Source(source), Remaining(remaining) {}
  std::string Message() const override { return what(); }
  // True when other is an InsufficientBytesError of any content.
  bool Equal(const base::Error& other) const;

  ByteView Source;
  ByteView Remaining;
};

// "attempt to traverse into <key>, but it's type is <type>, not embedded document nor array"
class InvalidDepthTraversalError : public base::ErrorBase {
 public:
  InvalidDepthTraversalError(std::string key, bsontype::Type type) : Key(std::move(key)), Type(type) {}
  std::string Message() const override;

  std::string Key;
  bsontype::Type Type;
};

// "Call of <method> on <type> type". Thrown by the plain accessors used on the wrong type: that is a fault
// of the calling code, so it is a base::ProgrammingError.
class ElementTypeError : public base::ErrorBase, public base::ProgrammingError {
 public:
  ElementTypeError(std::string method, bsontype::Type type);
  std::string Message() const override { return what(); }

  std::string Method;
  bsontype::Type Type;
};

base::Error NewInsufficientBytesError(ByteView source, ByteView remaining);
// "document length exceeds available bytes. length=%d remainingBytes=%d"
base::Error NewDocumentLengthError(int length, int available);
base::Error NewArrayLengthError(int length, int available);

}  // namespace quarn::bsoncore
