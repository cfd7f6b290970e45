#include "quarn-driver/bson/bsonrw/extjson_reader.h"

#include <initializer_list>
#include <vector>

#include "quarn-driver/bson/bsonrw/extjson_parser.h"
#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"

namespace quarn::bson::bsonrw {

namespace {

// The reader's Type() hides the type's name inside the class.
using BT = bsontype::Type;

struct ejvrState {
  mode m{};
  BT vType{};
};

class extJSONValueReader final : public ValueReader, public DocumentReader, public ArrayReader {
 public:
  extJSONValueReader(base::Reader* r, bool canonical) : p_(r, canonical) { stack_.reserve(5); }

  base::Status reset() {
    base::Result<BT> t = p_.peekType();
    if (!t.ok()) return ErrInvalidJSON();
    mode m = *t == BT::EmbeddedDocument ? mTopLevel : *t == BT::Array ? mArray : mValue;
    stack_.assign(1, ejvrState{m, *t});
    frame_ = 0;
    return nullptr;
  }

  base::Result<ArrayReader*> ReadArray() override {
    KL_RETURN_IF_ERROR(ensureLive());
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

  base::Result<BinaryData> ReadBinary() override { return readScalar(BT::Binary, "ReadBinary", parseBinary); }

  base::Result<bool> ReadBoolean() override {
    return readScalar(BT::Boolean, "ReadBoolean", [](const extJSONValue& v) -> base::Result<bool> {
      if (v.t != BT::Boolean) return base::NewError("expected type bool, but got type " + bsontype::String(v.t));
      return v.b;
    });
  }

  base::Result<CodeWithScopeData> ReadCodeWithScope() override {
    KL_RETURN_IF_ERROR(ensureLive());
    KL_RETURN_IF_ERROR(ensureElementValue(BT::CodeWithScope, mCodeWithScope, "ReadCodeWithScope", {}));
    KL_ASSIGN_OR_RETURN(extJSONValue code, p_.readValue(BT::CodeWithScope));
    push(mCodeWithScope, BT{});
    CodeWithScopeData out;
    out.scope = this;
    KL_ASSIGN_OR_RETURN(out.code, parseJavascript(code));
    return out;
  }

  base::Result<DBPointerData> ReadDBPointer() override {
    return readScalar(BT::DBPointer, "ReadDBPointer", parseDBPointer);
  }
  base::Result<int64_t> ReadDateTime() override { return readScalar(BT::DateTime, "ReadDateTime", parseDateTime); }
  base::Result<primitive::Decimal128> ReadDecimal128() override {
    return readScalar(BT::Decimal128, "ReadDecimal128", parseDecimal128);
  }

  base::Result<DocumentReader*> ReadDocument() override {
    KL_RETURN_IF_ERROR(ensureLive());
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

  base::Result<double> ReadDouble() override { return readScalar(BT::Double, "ReadDouble", parseDouble); }
  base::Result<int32_t> ReadInt32() override { return readScalar(BT::Int32, "ReadInt32", parseInt32); }
  base::Result<int64_t> ReadInt64() override { return readScalar(BT::Int64, "ReadInt64", parseInt64); }
  base::Result<std::string> ReadJavascript() override {
    return readScalar(BT::JavaScript, "ReadJavascript", parseJavascript);
  }

  base::Status ReadMaxKey() override {
    return readStatus(BT::MaxKey, "ReadMaxKey", [](const extJSONValue& v) { return parseMinMaxKey(v, "max"); });
  }
  base::Status ReadMinKey() override {
    return readStatus(BT::MinKey, "ReadMinKey", [](const extJSONValue& v) { return parseMinMaxKey(v, "min"); });
  }
  base::Status ReadNull() override {
    return readStatus(BT::Null, "ReadNull", [](const extJSONValue& v) -> base::Status {
      if (v.t != BT::Null) return base::NewError("expected type null but got type " + bsontype::String(v.t));
      return nullptr;
    });
  }

  base::Result<primitive::ObjectID> ReadObjectID() override {
    return readScalar(BT::ObjectID, "ReadObjectID", parseObjectID);
  }
  base::Result<RegexData> ReadRegex() override { return readScalar(BT::Regex, "ReadRegex", parseRegex); }

  base::Result<std::string> ReadString() override {
    return readScalar(BT::String, "ReadString", [](extJSONValue& v) -> base::Result<std::string> {
      if (v.t != BT::String) return base::NewError("expected type string but got type " + bsontype::String(v.t));
      return std::move(v.s);
    });
  }

  base::Result<std::string> ReadSymbol() override { return readScalar(BT::Symbol, "ReadSymbol", parseSymbol); }
  base::Result<TimestampData> ReadTimestamp() override {
    return readScalar(BT::Timestamp, "ReadTimestamp", parseTimestamp);
  }
  base::Status ReadUndefined() override { return readStatus(BT::Undefined, "ReadUndefined", parseUndefined); }

  base::Status Skip() override {
    KL_RETURN_IF_ERROR(ensureLive());
    if (cur().m != mElement && cur().m != mValue) {
      return transitionError("Skip", mode{}, {mElement, mValue});
    }
    const BT t = cur().vType;
    base::Status st;
    if (t == BT::EmbeddedDocument || t == BT::Array || t == BT::CodeWithScope) {
      st = skipObject();
    } else {
      st = p_.readValueInPlace(t).error();
    }
    pop();
    return st;
  }

  BT Type() const override { return frame_ >= 0 ? stack_[static_cast<size_t>(frame_)].vType : BT{}; }

  base::Result<Element> ReadElement() override {
    KL_RETURN_IF_ERROR(ensureLive());
    const mode m = cur().m;
    if (m != mTopLevel && m != mDocument && m != mCodeWithScope) {
      return transitionError("ReadElement", mElement, {mTopLevel, mDocument, mCodeWithScope});
    }
    Element el{std::string(), this};
    BT t{};
    if (base::Error err = p_.readKey(el.key, t)) {
      if (base::Is(err, ErrEOD())) {
        if (m == mCodeWithScope) {
          // The closing brace of the code-with-scope wrapper follows the scope's.
          base::Result<BT> closing = p_.peekType();
          if (!closing.ok()) return closing.error();
        }
        pop();
      }
      return err;
    }
    push(mElement, t);
    return el;
  }

  base::Result<ValueReader*> ReadValue() override {
    KL_RETURN_IF_ERROR(ensureLive());
    if (cur().m != mArray) return transitionError("ReadValue", mValue, {mArray});
    base::Result<BT> t = p_.peekType();
    if (!t.ok()) {
      if (base::Is(t.error(), ErrEOA())) pop();
      return t.error();
    }
    push(mValue, *t);
    return static_cast<ValueReader*>(this);
  }

 private:
  ejvrState& cur() { return stack_[static_cast<size_t>(frame_)]; }

  // After the outermost value has been read to its end no frame is left; every further request is refused.
  base::Status ensureLive() const {
    if (frame_ < 0) return base::ErrEOF();
    return nullptr;
  }

  // On every value's path: inline, and the frame's fields stored one by one.
  [[gnu::always_inline]] void push(mode m, BT t) {
    ++frame_;
    if (static_cast<size_t>(frame_) >= stack_.size()) [[unlikely]]
      grow();
    ejvrState& s = stack_[static_cast<size_t>(frame_)];
    s.m = m;
    s.vType = t;
  }
  [[gnu::noinline]] void grow() {
    // Grow to twice the capacity plus one, as the frame stacks of the other readers do.
    if (stack_.size() + 1 >= stack_.capacity()) stack_.reserve(2 * stack_.capacity() + 1);
    stack_.emplace_back();
  }

  void pop() { frame_ -= framesToPop(cur().m); }

  base::Error typeError(BT want) {
    return base::NewError("positioned on " + bsontype::String(cur().vType) + ", but attempted to read " +
                          bsontype::String(want));
  }

  base::Error transitionError(std::string name, mode destination, std::initializer_list<mode> modes) {
    mode parent = frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)].m : mode{};
    return base::MakeError<TransitionError>(std::move(name), parent, cur().m, destination, std::vector<mode>(modes),
                                            "read");
  }

  [[gnu::always_inline]] base::Status ensureElementValue(BT t, mode destination, const char* name,
                                                         std::initializer_list<mode> extra) {
    // The common case is decided without leaving the caller.
    if ((cur().m == mElement || cur().m == mValue) && cur().vType == t) [[likely]]
      return nullptr;
    return elementValueError(t, destination, name, extra);
  }
  [[gnu::noinline]] base::Status elementValueError(BT t, mode destination, const char* name,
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
  auto readScalar(BT t, const char* name, Convert convert) -> decltype(convert(std::declval<extJSONValue&>())) {
    KL_RETURN_IF_ERROR(ensureLive());
    KL_RETURN_IF_ERROR(ensureElementValue(t, mode{}, name, {}));
    // The value is converted where the parser holds it.
    KL_ASSIGN_OR_RETURN(extJSONValue * v, p_.readValueInPlace(t));
    auto out = convert(*v);
    // An Element or Value frame (checked above) ends with one step down.
    if (out.ok()) --frame_;
    return out;
  }
  template <typename Convert>
  base::Status readStatus(BT t, const char* name, Convert convert) {
    return readScalar(t, name, convert);
  }

  // Consumes the rest of a document, array or code-with-scope value whose opening tokens the parser's
  // lookahead has taken.
  base::Status skipObject() {
    if (p_.emptyObject()) {
      // "{}": both braces are consumed already, so nothing of the value is left. Taking a token here would
      // eat the enclosing container's next comma, value or closing bracket.
      p_.clearEmptyObject();
      return nullptr;
    }
    for (int count = 1; count > 0;) {
      p_.advanceState();
      switch (p_.state()) {
        case jpsSawBeginObject:
        case jpsSawBeginArray:
          ++count;
          break;
        case jpsSawEndObject:
        case jpsSawEndArray:
          --count;
          break;
        case jpsInvalidState:
          return p_.err();
        case jpsDoneState:
          return ErrInvalidJSON();
        default:
          break;
      }
    }
    return nullptr;
  }

  extJSONParser p_;
  std::vector<ejvrState> stack_;
  int64_t frame_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<ValueReader>> NewExtJSONValueReader(base::Reader* r, bool canonical) {
  auto reader = std::make_unique<extJSONValueReader>(r, canonical);
  KL_RETURN_IF_ERROR(reader->reset());
  return std::unique_ptr<ValueReader>(std::move(reader));
}

}  // namespace quarn::bson::bsonrw
