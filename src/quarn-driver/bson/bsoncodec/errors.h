#pragma once
// Errors of the codec layer. Immutable records; thread-safe to share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bson::bsoncodec {

namespace bsontype = quarn::bson::bsontype;

// A codec given a value it cannot handle: "<Name> can only <verb> valid <types and kinds>, but got
// <received>". Types and Kinds hold names; Received is the received value's type name, empty for no value
// ("invalid").
class valueCodecError : public base::ErrorBase {
 public:
  valueCodecError(std::string name, std::vector<std::string> types, std::vector<std::string> kinds,
                  std::string received)
      : Name(std::move(name)), Types(std::move(types)), Kinds(std::move(kinds)), Received(std::move(received)) {}

  std::string Name;
  std::vector<std::string> Types;
  std::vector<std::string> Kinds;
  std::string Received;

 protected:
  std::string text(std::string_view verb) const;
};

class ValueEncoderError final : public valueCodecError {
 public:
  using valueCodecError::valueCodecError;
  std::string Message() const override { return text("encode"); }
};

class ValueDecoderError final : public valueCodecError {
 public:
  using valueCodecError::valueCodecError;
  std::string Message() const override { return text("decode"); }
};

// "no encoder found for <type>"; an empty Type prints as <nil>.
class ErrNoEncoder final : public base::ErrorBase {
 public:
  explicit ErrNoEncoder(std::string type) : Type(std::move(type)) {}
  std::string Message() const override { return "no encoder found for " + (Type.empty() ? "<nil>" : Type); }
  std::string Type;
};

// "no decoder found for <type>"
class ErrNoDecoder final : public base::ErrorBase {
 public:
  explicit ErrNoDecoder(std::string type) : Type(std::move(type)) {}
  std::string Message() const override { return "no decoder found for " + Type; }
  std::string Type;
};

// "no type map entry found for <BSON type name>"
class ErrNoTypeMapEntry final : public base::ErrorBase {
 public:
  explicit ErrNoTypeMapEntry(bsontype::Type t) : Type(t) {}
  std::string Message() const override {
    return std::string("no type map entry found for ") + bsontype::TypeName(Type);
  }
  bsontype::Type Type;
};

// "cannot perform a decoder lookup on <nil>"
const base::Error& ErrNilType();

// A failure at some key path: "error decoding key a.b.c: <wrapped>". Keys are kept innermost first.
class DecodeError final : public base::ErrorBase {
 public:
  DecodeError(std::vector<std::string> keys, base::Error wrapped)
      : keys_(std::move(keys)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }
  // The keys, outermost first.
  std::vector<std::string> Keys() const;

 private:
  friend base::Error newDecodeError(std::string key, base::Error err);
  std::vector<std::string> keys_;
  base::Error wrapped_;
};

// Adds key in front of the key path of the DecodeError err is or wraps, or starts a new path.
base::Error newDecodeError(std::string key, base::Error err);

// "float64 can only be truncated to a lower precision type when truncation is enabled"
const base::Error& errCannotTruncate();

// "only binary values with subtype 0x00 or 0x02 can be decoded into <type>, but got subtype <n>"
class decodeBinaryError final : public base::ErrorBase {
 public:
  decodeBinaryError(uint8_t subtype, std::string typeName) : subtype(subtype), typeName(std::move(typeName)) {}
  std::string Message() const override;
  uint8_t subtype;
  std::string typeName;
};

}  // namespace quarn::bson::bsoncodec
