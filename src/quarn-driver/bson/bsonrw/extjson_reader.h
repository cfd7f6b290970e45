#pragma once
// The Extended JSON value reader: Extended JSON text (canonical or relaxed) offered through the streaming
// ValueReader, DocumentReader and ArrayReader interfaces. It streams: only the current token, key, value and
// frame stack are held. A reader belongs to one task at a time and is not thread-safe.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/bson/bsonrw/mode.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"

namespace quarn::bson::bsonrw {

class extJSONParser;
struct extJSONValue;

// The reader behind NewExtJSONValueReader. Beside the interfaces it offers allocation-free forms for hot loops
// (the copier, tree builders): keys and strings as views valid until the next call on the reader, and the end
// of a document or array as a plain false instead of an error object. Both forms share one implementation and
// may be mixed.
class ExtJSONReader final : public ValueReader, public DocumentReader, public ArrayReader {
 public:
  ExtJSONReader(base::Reader* r, bool canonical);
  ~ExtJSONReader() override;

  // The first look at the input; any error of it gives ErrInvalidJSON().
  base::Status reset();

  // The next element of the current document: true with its key and the reader positioned on its value;
  // false at the end of the document (error() nil) or on an error (error()).
  bool nextElement(std::string_view& key);
  // The next value of the current array: true with the reader positioned on it; false at the end of the
  // array (error() nil) or on an error (error()).
  bool nextValue();
  // Why the last nextElement or nextValue answered false; nil at the end of the document or array.
  const base::Error& error() const { return err_; }
  // The string value the reader is positioned on, as a view.
  base::Result<std::string_view> readStringView();

  base::Result<ArrayReader*> ReadArray() override;
  base::Result<BinaryData> ReadBinary() override;
  base::Result<bool> ReadBoolean() override;
  base::Result<CodeWithScopeData> ReadCodeWithScope() override;
  base::Result<DBPointerData> ReadDBPointer() override;
  base::Result<int64_t> ReadDateTime() override;
  base::Result<primitive::Decimal128> ReadDecimal128() override;
  base::Result<DocumentReader*> ReadDocument() override;
  base::Result<double> ReadDouble() override;
  base::Result<int32_t> ReadInt32() override;
  base::Result<int64_t> ReadInt64() override;
  base::Result<std::string> ReadJavascript() override;
  base::Status ReadMaxKey() override;
  base::Status ReadMinKey() override;
  base::Status ReadNull() override;
  base::Result<primitive::ObjectID> ReadObjectID() override;
  base::Result<RegexData> ReadRegex() override;
  base::Result<std::string> ReadString() override;
  base::Result<std::string> ReadSymbol() override;
  base::Result<TimestampData> ReadTimestamp() override;
  base::Status ReadUndefined() override;
  base::Status Skip() override;
  bsontype::Type Type() const override {
    return frame_ >= 0 ? stack_[static_cast<size_t>(frame_)].vType : bsontype::Type{};
  }
  base::Result<Element> ReadElement() override;
  base::Result<ValueReader*> ReadValue() override;

 private:
  struct frame {
    mode m{};
    bsontype::Type vType{};
  };

  frame& cur() { return stack_[static_cast<size_t>(frame_)]; }
  void push(mode m, bsontype::Type t);
  void grow();
  void pop() { frame_ -= framesToPop(cur().m); }
  bool failWith(base::Error e);
  // The rare ends of nextElement and nextValue.
  bool elementOutOfPlace();
  bool endOfDocument();
  bool valueOutOfPlace();
  bool failWithStep();
  base::Result<std::string_view> readStringViewSlow();
  base::Result<ArrayReader*> readArraySlow();
  base::Result<DocumentReader*> readDocumentSlow();
  // Whether the reader stands on an element's or an array's value of type t.
  bool onValueOf(bsontype::Type t) const {
    if (frame_ < 0) return false;
    const frame& f = stack_[static_cast<size_t>(frame_)];
    return (f.m == mElement || f.m == mValue) && f.vType == t;
  }
  base::Error typeError(bsontype::Type want);
  base::Error transitionError(std::string name, mode destination, std::initializer_list<mode> modes);
  base::Status ensureElementValue(bsontype::Type t, mode destination, const char* name,
                                  std::initializer_list<mode> extra);
  base::Status elementValueError(bsontype::Type t, mode destination, const char* name,
                                 std::initializer_list<mode> extra);
  template <typename Convert>
  auto readScalar(bsontype::Type t, const char* name, Convert convert)
      -> decltype(convert(std::declval<extJSONValue&>()));
  // A plain number, boolean or null of type t the reader is positioned on, as the parser scanned it; the
  // value counts as read. nullptr, with nothing changed, otherwise: readScalar then gives the result.
  const extJSONValue* takePlain(bsontype::Type t);
  // readScalar for a wrapper whose string value the parser may hold as a view: then text converts the view.
  template <typename Convert, typename ConvertText>
  auto readWrapper(bsontype::Type t, const char* name, Convert convert, ConvertText text)
      -> decltype(convert(std::declval<extJSONValue&>()));
  base::Status skipObject();

  // Held apart so that this header does not carry the parser's.
  std::unique_ptr<extJSONParser> p_;
  std::vector<frame> stack_;
  int64_t frame_ = 0;
  // The error of the last nextElement or nextValue that answered false.
  base::Error err_;
};

// A reader over r (which must outlive it). canonical: "$date" must hold the {"$numberLong": ...} form. Any
// error of the first look at the input (a token that cannot start a value, a read error, an object cut short
// before its first key) gives ErrInvalidJSON().
base::Result<std::unique_ptr<ValueReader>> NewExtJSONValueReader(base::Reader* r, bool canonical);
// The same reader as its own type, for callers that use the allocation-free forms.
base::Result<std::unique_ptr<ExtJSONReader>> NewExtJSONReader(base::Reader* r, bool canonical);

}  // namespace quarn::bson::bsonrw
