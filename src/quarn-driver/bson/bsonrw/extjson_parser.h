#pragma once
// The Extended JSON parser: checks the grammar of the scanner's tokens with a fixed transition table, bounds
// the nesting of objects, and recognises wrapper objects ({"$oid": ...}, {"$binary": {...}}, ...) by their
// first key. It belongs to one value reader and is not thread-safe; the transition table is immutable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"
#include "quarn-driver/bson/bsonrw/json_scanner.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bson::bsonrw {

// The parser's state: what the last token consumed was.
enum jsonParseState : uint8_t {
  jpsStartState = 0,
  jpsSawBeginObject = 1,
  jpsSawEndObject = 2,
  jpsSawBeginArray = 3,
  jpsSawEndArray = 4,
  jpsSawColon = 5,
  jpsSawComma = 6,
  jpsSawKey = 7,
  jpsSawValue = 8,
  jpsDoneState = 9,
  jpsInvalidState = 10,
};

// The kind of an open container.
enum jsonParseMode : uint8_t {
  jpmInvalidMode = 0,
  jpmObjectMode = 1,
  jpmArrayMode = 2,
};

class extJSONParser {
 public:
  // Objects may nest this deep (the outermost counts as 1); arrays are not counted here.
  static constexpr int maxNestingDepth = 200;
  // Arrays may nest this deep, counted apart from objects. Every consumer of a reader that walks values
  // recursively relies on a bound; a text of a million "[" must not exhaust its stack.
  static constexpr int maxArrayNestingDepth = 1000;

  // r must outlive the parser.
  extJSONParser(base::Reader* r, bool canonical);

  // How a step of the allocation-free forms below ended: with a value, at the end of the current object or
  // array, or with the error that stepErr() holds.
  enum class Step : uint8_t { kValue, kEnd, kError };

  // The BSON type of the next value; consumes its opening tokens (for an object its "{" and first key, for
  // "{}" both braces). Type 0 with no error when no value can start here.
  base::Result<bsontype::Type> peekType();
  // The same; the end of an array is Step::kEnd instead of ErrEOA(). Inline in the reader's array loop.
  [[gnu::always_inline]] Step peekTypeStep(bsontype::Type& t) {
    // Inside an array the grammar allows only a comma after a value and any value after "[" or a comma: a
    // scalar that lies whole in the chunk is taken here, inline in the reader's loop.
    if (peekMode() == jpmArrayMode) {
      if (s_ == jpsSawValue || s_ == jpsSawEndObject || s_ == jpsSawEndArray) {
        if (js_.skipIf(',', tok_)) {
          s_ = jpsSawComma;
        } else if (closeIf(']', jpsSawEndArray)) {
          return Step::kEnd;
        }
      }
      if ((s_ == jpsSawComma || s_ == jpsSawBeginArray) && js_.nextScalarIf(tok_)) {
        holdScalar(tok_);
        t = v_.t;
        return Step::kValue;
      }
    }
    return peekTypeStepSlow(t);
  }

  struct keyAndType {
    std::string key;
    bsontype::Type t{};
  };
  // The next key of the current object and the type of its value; ErrEOD() at the end of the object.
  base::Result<keyAndType> readKey();
  // The same into the caller's string; nil on success.
  base::Error readKey(std::string& key, bsontype::Type& t);
  // The same with the key as a view, valid until the next call into the parser; the end of the object is
  // Step::kEnd instead of ErrEOD().
  [[gnu::always_inline]] Step readKeyView(std::string_view& key, bsontype::Type& t) {
    // After a value inside an object only a comma and a key may follow: when the comma, a plain key, its
    // colon and (mostly) a scalar value lie in the chunk, they are taken in one pass, inline in the reader's
    // loop. Everything else (the first key, escapes, a cut chunk, malformed text) goes the general way.
    if (!emptyObject_ && (s_ == jpsSawValue || s_ == jpsSawEndObject || s_ == jpsSawEndArray) &&
        peekMode() == jpmObjectMode) {
      switch (js_.nextMemberIf(key, tok_)) {
        case jsonScanner::member::kScalar:
          holdScalar(tok_);
          t = v_.t;
          return Step::kValue;
        case jsonScanner::member::kKey:
          s_ = jpsSawColon;
          return nonScalarAfterKey(key, key, t);
        default:
          if (closeIf('}', jpsSawEndObject)) return Step::kEnd;
          break;
      }
    } else if (s_ == jpsSawKey && firstKeyInChunk_) {
      // The first key of a document that openObjectInChunk took, still in the chunk.
      firstKeyInChunk_ = false;
      if (js_.skipIf(':', tok_)) {
        s_ = jpsSawColon;
        key = firstKey_;
        if (js_.nextScalarIf(tok_)) {
          holdScalar(tok_);
          t = v_.t;
          return Step::kValue;
        }
        return nonScalarAfterKey(key, key, t);
      }
      k_.assign(firstKey_);  // the general step reports the missing colon
    }
    return readKeyViewSlow(key, t);
  }
  // The error of the last step that answered Step::kError.
  const base::Error& stepErr() const { return stepErr_; }

  // The value of the requested type: a scalar as scanned, or a wrapper's content. A value with type 0 when
  // the requested type names no BSON type.
  base::Result<extJSONValue> readValue(bsontype::Type t);
  // The same value where the parser holds it, without a copy; valid until the next call into the parser.
  base::Result<extJSONValue*> readValueInPlace(bsontype::Type t) {
    // A plain scalar the lookahead has already read is where the parser holds it: decided inline.
    if (s_ == jpsSawValue && heldAsScanned(t)) {
      settle();
      return &v_;
    }
    base::Result<extJSONValue*> v = readValueInPlaceSlow(t);
    settle();
    return v;
  }
  // The string value the parser stands on, without a copy: true with its text in s (valid until the next call
  // into the parser) when the current value is a plain string.
  bool heldString(std::string_view& s) const {
    if (s_ != jpsSawValue || v_.t != bsontype::Type::String) return false;
    s = pending_ ? pendingText_ : std::string_view(v_.s);
    return true;
  }

  // Collects an object of exactly numKeys pairs; started: its "{" has been consumed (callers always pass true).
  base::Result<extJSONObject> readObject(int numKeys, bool started);

  // The plain number, boolean or null of type t the parser stands on, as scanned; nullptr otherwise.
  const extJSONValue* heldScalar(bsontype::Type t) const { return s_ == jpsSawValue && v_.t == t ? &v_ : nullptr; }
  // The string value of the single-value wrapper just read whole (see loneWrapperValue), without a copy:
  // true with its text in s (valid until the next call into the parser), and the value counts as read.
  // False, with nothing changed, for any other position or value.
  bool takeWrappedText(std::string_view& s) {
    if (!wrappedHeld() || v_.t != bsontype::Type::String) return false;
    s = pending_ ? pendingText_ : std::string_view(v_.s);
    wrapped_ = false;
    return true;
  }

  // Consumes one token and moves the state.
  void advanceState();
  // Inline in the parser's own steps; defined with them.
  [[gnu::always_inline]] inline bool validateToken(jsonTokenType jtt) const;
  base::Error unexpectedTokenError(const jsonTokenView& tok) const;

  jsonParseState state() const { return s_; }
  // The error that put the parser into jpsInvalidState.
  const base::Error& err() const { return err_; }
  // Set when a lookahead consumed both braces of "{}".
  bool emptyObject() const { return emptyObject_; }
  void clearEmptyObject() { emptyObject_ = false; }

 private:
  // Types whose value, once scanned, is the parser's current value as it stands.
  static bool heldAsScanned(bsontype::Type t) {
    switch (t) {
      case bsontype::Type::String:
      case bsontype::Type::Boolean:
      case bsontype::Type::Null:
      case bsontype::Type::Double:
      case bsontype::Type::Int32:
      case bsontype::Type::Int64:
      case bsontype::Type::DateTime:
        return true;
      default:
        return false;
    }
  }
  base::Result<extJSONValue*> readValueInPlaceSlow(bsontype::Type t);
  jsonParseMode peekMode() const { return modes_.back(); }
  bool noOpenContainer() const { return modes_.size() == 1; }
  void pushMode(jsonParseMode m) { modes_.push_back(m); }
  jsonParseMode popMode();
  // Consumes the punctuation the grammar expects next (the colon after a key, the comma after a value in an
  // object) straight from the scanner when it is there, else through advanceState.
  [[gnu::always_inline]] inline void advanceExpecting(char c, jsonParseState next);
  // Consumes an object's next key straight from the scanner when a string is there (true: the key is left in
  // tok_, not copied to k_), else through advanceState.
  [[gnu::always_inline]] inline bool advanceToKey();
  // The value after a key's colon (the parser stands on it): its type into t and the key, which may view the
  // scanner's chunk, into key, copied first when reading the value could refill the chunk.
  Step valueAfterKey(std::string_view kv, std::string_view& key, bsontype::Type& t);
  // The same when the value is known not to be a scalar lying in the chunk.
  Step nonScalarAfterKey(std::string_view kv, std::string_view& key, bsontype::Type& t);
  Step readKeyViewSlow(std::string_view& key, bsontype::Type& t);
  // Where an object may start (entry: the state before it): "{" and a plain first key lying in the chunk,
  // taken in one scan, and with them the rest of a single-value wrapper when that lies there too. True with
  // the step's result in out; false with nothing consumed. keep: a key viewing the chunk that must stay valid
  // (copied to keyBuf_ and repointed when reading on could refill the chunk).
  bool openObjectInChunk(jsonParseState entry, bsontype::Type& t, Step& out, std::string_view* keep);
  // After the first key name of an object (not yet taken into the parser's state): the rest of a
  // single-value wrapper ({"$oid": "..."}) when it lies whole in the chunk and holds a value the wrapper
  // takes. True with its type in t, its value held in v_ and the closing brace consumed (see wrapped_); false
  // with nothing consumed, and the general steps then give the usual results and errors.
  bool loneWrapperValue(std::string_view name, bsontype::Type& t);
  bool wrappedHeld() const { return wrapped_ && s_ == jpsSawEndObject; }
  Step peekTypeStepSlow(bsontype::Type& t);
  // The value after a wrapper's colon: a scalar that lies whole in the chunk is taken without the general step.
  [[gnu::always_inline]] inline void advanceAfterColon();
  // The closing brace after a wrapper's value, taken straight from the scanner when it is there.
  [[gnu::always_inline]] inline void advanceToClose();
  // The type of the object whose first key the parser has just read (s_ is jpsSawKey); entry: the state
  // before its "{".
  Step objectType(jsonParseState entry, bsontype::Type& t);
  void fail(base::Error e);
  Step failStep(base::Error e);
  // After a value inside the container the parser is in (the caller has checked both): when its closing
  // bracket c comes next in the chunk, consumes it, closes the container and returns true.
  bool closeIf(char c, jsonParseState closed) {
    if (!js_.skipIf(c, tok_)) return false;
    s_ = closed;
    --(closed == jpsSawEndObject ? depth_ : arrayDepth_);
    modes_.pop_back();
    return true;
  }
  // Opens an array whose "[" is in tok_, within the bound on array nesting.
  void openArray();
  // Enters jpsSawValue holding the scalar token tok. A string is held as the token's view (see pending_).
  [[gnu::always_inline]] void holdScalar(const jsonTokenView& tok) {
    switch (tok.t) {
      case jttString:
        setValue(bsontype::Type::String);
        // Field by field: the scanner has just stored the view in two halves, which a load of the whole
        // could not take from the store buffer.
        pendingText_ = std::string_view(tok.s.data(), tok.s.size());
        pending_ = true;
        return;
      case jttInt32:
        setValue(bsontype::Type::Int32);
        v_.i = tok.i;
        return;
      case jttInt64:
        setValue(bsontype::Type::Int64);
        v_.i = tok.i;
        return;
      case jttDouble:
        setValue(bsontype::Type::Double);
        v_.d = tok.d;
        return;
      case jttBool:
        setValue(bsontype::Type::Boolean);
        v_.b = tok.b;
        return;
      default:  // jttNull
        setValue(bsontype::Type::Null);
        return;
    }
  }
  // Copies a string value held as a view into v_.s; called before anything reads v_.s and before any scan
  // that may refill the chunk or reuse the scanner's buffer the view points into.
  void settle() {
    if (pending_) [[unlikely]]
      settleSlow();
  }
  void settleSlow();
  // Enters jpsSawValue holding a value of type t, whose payload field the caller sets. The other fields keep
  // what an earlier value left there: every reader of a value looks at t and then only at t's field, and
  // v_.obj is never set (objects are built in held_). Copies that leave the parser go through heldCopy().
  [[gnu::always_inline]] void setValue(bsontype::Type t) {
    s_ = jpsSawValue;
    pending_ = false;
    wrapped_ = false;
    v_.t = t;
  }
  // v_ as a value of its own: without the text an earlier string left in v_.s.
  extJSONValue heldCopy() {
    settle();
    if (v_.t != bsontype::Type::String) v_.s.clear();
    return v_;
  }
  base::Status expectColon();
  base::Error expected(std::string_view what, bsontype::Type t) const;
  base::Result<extJSONValue> readBinaryLike(bsontype::Type t);
  base::Result<extJSONValue*> readDateTimeWrapper();

  jsonScanner js_;
  // The current token, filled in place by the scanner.
  jsonTokenView tok_;
  jsonParseState s_ = jpsStartState;
  // The open containers' kinds, above a jpmInvalidMode that stands for none and is never taken off.
  std::vector<jsonParseMode> modes_;
  std::string k_;
  // The key handed out by readKeyView when it cannot stay a view of the chunk.
  std::string keyBuf_;
  base::Error stepErr_;
  extJSONValue v_;
  // When pending_, v_ is a string whose text is pendingText_ (a view of the scanner's chunk or buffer), not
  // yet copied to v_.s: most strings are read once, as views, and never need the copy.
  std::string_view pendingText_;
  bool pending_ = false;
  // Set by openObjectInChunk for a plain document: its first key is firstKey_, a view of the chunk, not k_.
  std::string_view firstKey_;
  bool firstKeyInChunk_ = false;
  // Set by loneWrapperValue: v_ is the value of the wrapper just closed, for readValueInPlace.
  bool wrapped_ = false;
  // A value built from a wrapper's parts (binary, regular expressions, ...), handed out by readValueInPlace.
  extJSONValue held_;
  base::Error err_;
  bool canonical_;
  int depth_ = 0;
  int arrayDepth_ = 0;
  int maxDepth_ = maxNestingDepth;
  bool emptyObject_ = false;
  bool relaxedUUID_ = false;
};

}  // namespace quarn::bson::bsonrw
