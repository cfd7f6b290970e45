#include "quarn-driver/bson/bsonrw/extjson_reader.h"

#include <initializer_list>
#include <vector>

#include "quarn-driver/bson/bsonrw/extjson_parser.h"
#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"

namespace quarn::bson::bsonrw {

// The reader's Type() hides the type's name inside the class.
using BT = bsontype::Type;

ExtJSONReader::ExtJSONReader(base::Reader* r, bool canonical) : p_(std::make_unique<extJSONParser>(r, canonical)) {
  stack_.reserve(5);
}

ExtJSONReader::~ExtJSONReader() = default;

base::Status ExtJSONReader::reset() {
  base::Result<BT> t = p_->peekType();
  if (!t.ok()) return ErrInvalidJSON();
  mode m = *t == BT::EmbeddedDocument ? mTopLevel : *t == BT::Array ? mArray : mValue;
  stack_.assign(1, frame{m, *t});
  frame_ = 0;
  return nullptr;
}

// On every value's path: inline, and the frame's fields stored one by one.
[[gnu::always_inline]] inline void ExtJSONReader::push(mode m, BT t) {
  ++frame_;
  if (static_cast<size_t>(frame_) >= stack_.size()) [[unlikely]]
    grow();
  frame& s = stack_[static_cast<size_t>(frame_)];
  s.m = m;
  s.vType = t;
}

[[gnu::noinline]] void ExtJSONReader::grow() {
  // Grow to twice the capacity plus one, as the frame stacks of the other readers do.
  if (stack_.size() + 1 >= stack_.capacity()) stack_.reserve(2 * stack_.capacity() + 1);
  stack_.emplace_back();
}

[[gnu::cold, gnu::noinline]] bool ExtJSONReader::failWith(base::Error e) {
  err_ = std::move(e);
  return false;
}

base::Error ExtJSONReader::typeError(BT want) {
  return base::NewError("positioned on " + bsontype::String(cur().vType) + ", but attempted to read " +
                        bsontype::String(want));
}

base::Error ExtJSONReader::transitionError(std::string name, mode destination, std::initializer_list<mode> modes) {
  mode parent = frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)].m : mode{};
  return base::MakeError<TransitionError>(std::move(name), parent, cur().m, destination, std::vector<mode>(modes),
                                          "read");
}

[[gnu::always_inline]] inline base::Status ExtJSONReader::ensureElementValue(BT t, mode destination, const char* name,
                                                                             std::initializer_list<mode> extra) {
  // The common case is decided without leaving the caller.
  if ((cur().m == mElement || cur().m == mValue) && cur().vType == t) [[likely]]
    return nullptr;
  return elementValueError(t, destination, name, extra);
}

[[gnu::noinline]] base::Status ExtJSONReader::elementValueError(BT t, mode destination, const char* name,
                                                                std::initializer_list<mode> extra) {
  if (cur().m == mElement || cur().m == mValue) {
    if (cur().vType != t) return typeError(t);
    return nullptr;
  }
  std::vector<mode> modes = {mElement, mValue};
  modes.insert(modes.end(), extra.begin(), extra.end());
  mode parent = frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)].m : mode{};
  return base::MakeError<TransitionError>(name, parent, cur().m, destination, std::move(modes), "read");
}

// A scalar read: position check, the parser's value, the conversion, and on success the frame ends.
template <typename Convert>
auto ExtJSONReader::readScalar(BT t, const char* name, Convert convert)
    -> decltype(convert(std::declval<extJSONValue&>())) {
  if (frame_ < 0) return base::ErrEOF();
  KL_RETURN_IF_ERROR(ensureElementValue(t, mode{}, name, {}));
  // The value is converted where the parser holds it.
  KL_ASSIGN_OR_RETURN(extJSONValue * v, p_->readValueInPlace(t));
  auto out = convert(*v);
  // An Element or Value frame (checked above) ends with one step down.
  if (out.ok()) --frame_;
  return out;
}

// Inline in the typed reads: most values of a document are plain scalars.
[[gnu::always_inline]] inline const extJSONValue* ExtJSONReader::takePlain(BT t) {
  if (!onValueOf(t)) return nullptr;
  const extJSONValue* v = p_->heldScalar(t);
  if (v != nullptr) --frame_;
  return v;
}

template <typename Convert, typename ConvertText>
auto ExtJSONReader::readWrapper(BT t, const char* name, Convert convert, ConvertText text)
    -> decltype(convert(std::declval<extJSONValue&>())) {
  std::string_view s;
  if (onValueOf(t) && p_->takeWrappedText(s)) {
    auto out = text(s);
    if (out.ok()) --frame_;
    return out;
  }
  return readScalar(t, name, convert);
}

base::Result<ArrayReader*> ExtJSONReader::ReadArray() {
  // An array element's or value's array is decided inline; the other places and the errors out of line.
  if (onValueOf(BT::Array)) [[likely]] {
    push(mArray, BT{});
    return static_cast<ArrayReader*>(this);
  }
  return readArraySlow();
}

[[gnu::noinline]] base::Result<ArrayReader*> ExtJSONReader::readArraySlow() {
  if (frame_ < 0) return base::ErrEOF();
  switch (cur().m) {
    case mArray:
      if (frame_ == 0) return static_cast<ArrayReader*>(this);  // the whole input is an array
      break;
    case mTopLevel:
      push(mArray, BT{});
      return static_cast<ArrayReader*>(this);
    default:
      break;
  }
  KL_RETURN_IF_ERROR(ensureElementValue(BT::Array, mArray, "ReadArray", {mTopLevel, mArray}));
  push(mArray, BT{});
  return static_cast<ArrayReader*>(this);
}

base::Result<BinaryData> ExtJSONReader::ReadBinary() { return readScalar(BT::Binary, "ReadBinary", parseBinary); }

base::Result<bool> ExtJSONReader::ReadBoolean() {
  if (const extJSONValue* v = takePlain(BT::Boolean)) return v->b;
  return readScalar(BT::Boolean, "ReadBoolean", [](const extJSONValue& v) -> base::Result<bool> {
    if (v.t != BT::Boolean) return base::NewError("expected type bool, but got type " + bsontype::String(v.t));
    return v.b;
  });
}

base::Result<CodeWithScopeData> ExtJSONReader::ReadCodeWithScope() {
  if (frame_ < 0) return base::ErrEOF();
  KL_RETURN_IF_ERROR(ensureElementValue(BT::CodeWithScope, mCodeWithScope, "ReadCodeWithScope", {}));
  KL_ASSIGN_OR_RETURN(extJSONValue code, p_->readValue(BT::CodeWithScope));
  push(mCodeWithScope, BT{});
  CodeWithScopeData out;
  out.scope = this;
  KL_ASSIGN_OR_RETURN(out.code, parseJavascript(code));
  return out;
}

base::Result<DBPointerData> ExtJSONReader::ReadDBPointer() {
  return readScalar(BT::DBPointer, "ReadDBPointer", parseDBPointer);
}

base::Result<int64_t> ExtJSONReader::ReadDateTime() {
  return readWrapper(BT::DateTime, "ReadDateTime", parseDateTime,
                     [](std::string_view s) { return parseDatetimeString(s); });
}

base::Result<primitive::Decimal128> ExtJSONReader::ReadDecimal128() {
  return readScalar(BT::Decimal128, "ReadDecimal128", parseDecimal128);
}

base::Result<DocumentReader*> ExtJSONReader::ReadDocument() {
  if (onValueOf(BT::EmbeddedDocument)) [[likely]] {
    push(mDocument, BT{});
    return static_cast<DocumentReader*>(this);
  }
  return readDocumentSlow();
}

[[gnu::noinline]] base::Result<DocumentReader*> ExtJSONReader::readDocumentSlow() {
  if (frame_ < 0) return base::ErrEOF();
  switch (cur().m) {
    case mTopLevel:
      // The set-up has consumed the outermost "{" (and its first key): nothing to push.
      return static_cast<DocumentReader*>(this);
    case mElement:
    case mValue:
      if (cur().vType != BT::EmbeddedDocument) return typeError(BT::EmbeddedDocument);
      push(mDocument, BT{});
      return static_cast<DocumentReader*>(this);
    default:
      return transitionError("ReadDocument", mDocument, {mTopLevel, mElement, mValue});
  }
}

base::Result<double> ExtJSONReader::ReadDouble() {
  if (const extJSONValue* v = takePlain(BT::Double)) return v->d;
  return readScalar(BT::Double, "ReadDouble", parseDouble);
}
base::Result<int32_t> ExtJSONReader::ReadInt32() {
  if (const extJSONValue* v = takePlain(BT::Int32)) return static_cast<int32_t>(v->i);
  return readScalar(BT::Int32, "ReadInt32", parseInt32);
}
base::Result<int64_t> ExtJSONReader::ReadInt64() {
  if (const extJSONValue* v = takePlain(BT::Int64)) return v->i;
  return readWrapper(BT::Int64, "ReadInt64", parseInt64, [](std::string_view s) { return parseInt64Text(s); });
}
base::Result<std::string> ExtJSONReader::ReadJavascript() {
  return readScalar(BT::JavaScript, "ReadJavascript", parseJavascript);
}

base::Status ExtJSONReader::ReadMaxKey() {
  return readScalar(BT::MaxKey, "ReadMaxKey", [](const extJSONValue& v) { return parseMinMaxKey(v, "max"); });
}
base::Status ExtJSONReader::ReadMinKey() {
  return readScalar(BT::MinKey, "ReadMinKey", [](const extJSONValue& v) { return parseMinMaxKey(v, "min"); });
}
base::Status ExtJSONReader::ReadNull() {
  if (takePlain(BT::Null) != nullptr) return nullptr;
  return readScalar(BT::Null, "ReadNull", [](const extJSONValue& v) -> base::Status {
    if (v.t != BT::Null) return base::NewError("expected type null but got type " + bsontype::String(v.t));
    return nullptr;
  });
}

base::Result<primitive::ObjectID> ExtJSONReader::ReadObjectID() {
  return readWrapper(BT::ObjectID, "ReadObjectID", parseObjectID,
                     [](std::string_view s) { return primitive::ObjectIDFromHex(s); });
}
base::Result<RegexData> ExtJSONReader::ReadRegex() { return readScalar(BT::Regex, "ReadRegex", parseRegex); }

base::Result<std::string_view> ExtJSONReader::readStringView() {
  // A plain string the parser stands on is handed out as the parser holds it, often a view of the input.
  std::string_view s;
  if (onValueOf(BT::String) && p_->heldString(s)) [[likely]] {
    --frame_;
    return s;
  }
  return readStringViewSlow();
}

// Out of line, so that the common case above needs no frame of its own.
[[gnu::noinline]] base::Result<std::string_view> ExtJSONReader::readStringViewSlow() {
  // The view is of the parser's value, which the next token replaces.
  return readScalar(BT::String, "ReadString", [](const extJSONValue& v) -> base::Result<std::string_view> {
    if (v.t != BT::String) return base::NewError("expected type string but got type " + bsontype::String(v.t));
    return std::string_view(v.s);
  });
}

base::Result<std::string> ExtJSONReader::ReadString() {
  KL_ASSIGN_OR_RETURN(std::string_view s, readStringView());
  return std::string(s);
}

base::Result<std::string> ExtJSONReader::ReadSymbol() { return readScalar(BT::Symbol, "ReadSymbol", parseSymbol); }
base::Result<TimestampData> ExtJSONReader::ReadTimestamp() {
  return readScalar(BT::Timestamp, "ReadTimestamp", parseTimestamp);
}
base::Status ExtJSONReader::ReadUndefined() { return readScalar(BT::Undefined, "ReadUndefined", parseUndefined); }

base::Status ExtJSONReader::Skip() {
  if (frame_ < 0) return base::ErrEOF();
  if (cur().m != mElement && cur().m != mValue) {
    return transitionError("Skip", mode{}, {mElement, mValue});
  }
  const BT t = cur().vType;
  base::Status st;
  if (t == BT::EmbeddedDocument || t == BT::Array || t == BT::CodeWithScope) {
    st = skipObject();
  } else {
    st = p_->readValueInPlace(t).error();
  }
  pop();
  return st;
}

bool ExtJSONReader::nextElement(std::string_view& key) {
  // The rare outcomes are decided out of line, so that the common step needs no frame of its own.
  if (frame_ < 0 || (cur().m != mTopLevel && cur().m != mDocument && cur().m != mCodeWithScope)) [[unlikely]] {
    return elementOutOfPlace();
  }
  BT t{};
  switch (p_->readKeyView(key, t)) {
    case extJSONParser::Step::kValue:
      push(mElement, t);
      return true;
    case extJSONParser::Step::kEnd:
      return endOfDocument();
    default:
      return failWithStep();
  }
}

[[gnu::cold, gnu::noinline]] bool ExtJSONReader::elementOutOfPlace() {
  if (frame_ < 0) return failWith(base::ErrEOF());
  return failWith(transitionError("ReadElement", mElement, {mTopLevel, mDocument, mCodeWithScope}));
}

[[gnu::noinline]] bool ExtJSONReader::endOfDocument() {
  if (cur().m == mCodeWithScope) {
    // The closing brace of the code-with-scope wrapper follows the scope's.
    base::Result<BT> closing = p_->peekType();
    if (!closing.ok()) return failWith(closing.error());
  }
  pop();
  if (err_) err_ = nullptr;
  return false;
}

[[gnu::cold, gnu::noinline]] bool ExtJSONReader::failWithStep() { return failWith(p_->stepErr()); }

base::Result<DocumentReader::Element> ExtJSONReader::ReadElement() {
  std::string_view key;
  if (nextElement(key)) return Element{std::string(key), this};
  if (!err_) return ErrEOD();
  return err_;
}

bool ExtJSONReader::nextValue() {
  if (frame_ < 0 || cur().m != mArray) [[unlikely]]
    return valueOutOfPlace();
  BT t{};
  switch (p_->peekTypeStep(t)) {
    case extJSONParser::Step::kValue:
      push(mValue, t);
      return true;
    case extJSONParser::Step::kEnd:
      pop();
      if (err_) [[unlikely]]
        err_ = nullptr;
      return false;
    default:
      return failWithStep();
  }
}

[[gnu::cold, gnu::noinline]] bool ExtJSONReader::valueOutOfPlace() {
  if (frame_ < 0) return failWith(base::ErrEOF());
  return failWith(transitionError("ReadValue", mValue, {mArray}));
}

base::Result<ValueReader*> ExtJSONReader::ReadValue() {
  if (nextValue()) return static_cast<ValueReader*>(this);
  if (!err_) return ErrEOA();
  return err_;
}

// Consumes the rest of a document, array or code-with-scope value whose opening tokens the parser's
// lookahead has taken.
base::Status ExtJSONReader::skipObject() {
  if (p_->emptyObject()) {
    // "{}": both braces are consumed already, so nothing of the value is left. Taking a token here would
    // eat the enclosing container's next comma, value or closing bracket.
    p_->clearEmptyObject();
    return nullptr;
  }
  for (int count = 1; count > 0;) {
    p_->advanceState();
    switch (p_->state()) {
      case jpsSawBeginObject:
      case jpsSawBeginArray:
        ++count;
        break;
      case jpsSawEndObject:
      case jpsSawEndArray:
        --count;
        break;
      case jpsInvalidState:
        return p_->err();
      case jpsDoneState:
        return ErrInvalidJSON();
      default:
        break;
    }
  }
  return nullptr;
}

base::Result<std::unique_ptr<ExtJSONReader>> NewExtJSONReader(base::Reader* r, bool canonical) {
  auto reader = std::make_unique<ExtJSONReader>(r, canonical);
  KL_RETURN_IF_ERROR(reader->reset());
  return reader;
}

base::Result<std::unique_ptr<ValueReader>> NewExtJSONValueReader(base::Reader* r, bool canonical) {
  KL_ASSIGN_OR_RETURN(std::unique_ptr<ExtJSONReader> reader, NewExtJSONReader(r, canonical));
  return std::unique_ptr<ValueReader>(std::move(reader));
}

}  // namespace quarn::bson::bsonrw
