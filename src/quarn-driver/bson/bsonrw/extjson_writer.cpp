/*
 * Builds Extended JSON text from a sequence of typed write calls and passes each finished
 * top-level document to a byte sink in one write. One writer object serves as value, document and
 * array writer, and a stack of modes decides which call may come next. Value calls check the mode,
 * append their text and a comma, then pop; container calls push a mode that the matching end call
 * pops. The canonical setting selects between type-preserving wrapper objects and plainer JSON.
 * Writers come from a pool that resets them on the way out and takes them back for reuse.
 */
#include "quarn-driver/bson/bsonrw/extjson_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "quarn-driver/bsoncore/text.h"

namespace quarn::bson::bsonrw {

namespace {

constexpr char hexChars[] = "0123456789abcdef";

// "%02x" of a byte.
void appendHexByte(std::string* out, uint8_t b) {
  out->push_back(hexChars[b >> 4]);
  out->push_back(hexChars[b & 0xF]);
}

// UTC calendar fields of a millisecond count, for the ISO date text.
struct civil {
  int64_t year;
  unsigned month, day, hour, minute, second, millis;
};

// Both divisions truncate toward zero, so negative remainders are moved up and the quotient
// lowered by one. For ms = -1 that gives rem 999 and secs -1, then sod 86399 and days -1, which is
// 1969-12-31T23:59:59.999.
civil civilFromMillis(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  // Floors the division into 400-year eras of 146097 days. Without the shift for negative z, z =
  // -1 would land in era 0 and doe would be negative before its cast to unsigned.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where leaving it out would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so the leap day comes last in the year. Day 0 of 1970 has doy 306,
  // hence mp 10 and d 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they add one:
  // the epoch has yoe 369 in era 4, and 1969 + 1 is 1970.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return civil{y,
               m,
               d,
               static_cast<unsigned>(sod / 3600),
               static_cast<unsigned>(sod % 3600 / 60),
               static_cast<unsigned>(sod % 60),
               static_cast<unsigned>(rem)};
}

// Appends v (0 <= v < 10^width) as exactly `width` decimal digits.
void appendPadded(std::string* out, unsigned v, int width) {
  // Four digits is the widest field, the year, so width must not exceed 4.
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out->append(digits, static_cast<size_t>(width));
}

// The relaxed date text: 1970-01-01T00:00:01.5Z (milliseconds only when not zero, trailing zeros dropped).
void appendISODate(std::string* out, const civil& c) {
  // The cast and the width need a year from 0 to 9999; WriteDateTime comes here only for 1970 to
  // 9999.
  appendPadded(out, static_cast<unsigned>(c.year), 4);
  out->push_back('-');
  appendPadded(out, c.month, 2);
  out->push_back('-');
  appendPadded(out, c.day, 2);
  out->push_back('T');
  appendPadded(out, c.hour, 2);
  out->push_back(':');
  appendPadded(out, c.minute, 2);
  out->push_back(':');
  appendPadded(out, c.second, 2);
  if (c.millis != 0) {
    unsigned ms = c.millis;
    int width = 3;
    // Dropping a zero also narrows the field, so leading zeros survive: 500 becomes 5 in width 1
    // (.5), while 50 becomes 5 in width 2 (.05). The loop ends because millis is not zero here.
    while (ms % 10 == 0) {
      ms /= 10;
      --width;
    }
    out->push_back('.');
    appendPadded(out, ms, width);
  }
  out->push_back('Z');
}

}  // namespace

std::string formatDouble(double f) { return base::FormatDoubleCanonical(f); }

// The appended text includes the surrounding quotes, so callers add none.
void writeStringWithEscapes(std::string_view text, std::string* buf, bool escapeHTML) {
  bsoncore::AppendEscapedString(buf, text, escapeHTML);
}

std::string sortStringAlphebeticAscending(std::string_view options) { return bsoncore::SortOptions(options); }

// The mode on top of the stack is the only record of position in the document. For {"a":1} in
// relaxed form, WriteDocument appends the brace, WriteDocumentElement the key and colon,
// WriteInt32 the digit and a comma, and WriteDocumentEnd turns that comma into the closing brace.
class extJSONValueWriter final : public ValueWriter, public DocumentWriter, public ArrayWriter {
 public:
  void reset(base::Writer* sink, bool canonical, bool escapeHTML) {
    if (stack_.capacity() == 0) stack_.reserve(5);
    // Shrinks the stack to its bottom frame but keeps its capacity for the next document.
    stack_.assign(1, mTopLevel);
    frame_ = 0;
    canonical_ = canonical;
    escapeHTML_ = escapeHTML;
    w_ = sink;
    // The writer keeps its own buffer (and its capacity from one use to the next); the finished top-level
    // document is appended to the sink in one write.
    buf_.clear();
  }

  // Back in the pool the writer keeps no sink.
  void release() { w_ = nullptr; }

  base::Result<ArrayWriter*> WriteArray() override {
    // The mode is checked before anything is appended, here and in the other value calls, so a
    // refused call leaves the buffer and the stack as they were.
    KL_RETURN_IF_ERROR(ensureElementValue("WriteArray", mArray, {mElement, mValue}));
    buf_.push_back('[');
    push(mArray);
    return static_cast<ArrayWriter*>(this);
  }

  base::Status WriteBinary(std::span<const uint8_t> b) override { return WriteBinaryWithSubtype(b, 0); }

  base::Status WriteBinaryWithSubtype(std::span<const uint8_t> b, uint8_t btype) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteBinaryWithSubtype"));
    buf_.append("{\"$binary\":{\"base64\":\"");
    buf_.append(base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    buf_.append("\",\"subType\":\"");
    appendHexByte(&buf_, btype);
    buf_.append("\"}}");
    return endValue();
  }

  base::Status WriteBoolean(bool b) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteBoolean"));
    buf_.append(b ? "true" : "false");
    return endValue();
  }

  base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) override {
    KL_RETURN_IF_ERROR(ensureElementValue("WriteCodeWithScope", mCodeWithScope, {mElement, mValue}));
    buf_.append("{\"$code\":");
    writeStringWithEscapes(code, &buf_, escapeHTML_);
    // Two braces stay open from here, the scope's and the wrapper's. WriteDocumentEnd closes both
    // when it finds this mode.
    buf_.append(",\"$scope\":{");
    push(mCodeWithScope);
    return static_cast<DocumentWriter*>(this);
  }

  base::Status WriteDBPointer(std::string_view ns, const primitive::ObjectID& oid) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteDBPointer"));
    buf_.append("{\"$dbPointer\":{\"$ref\":");
    writeStringWithEscapes(ns, &buf_, escapeHTML_);
    buf_.append(",\"$id\":{\"$oid\":\"");
    buf_.append(oid.Hex());
    buf_.append("\"}}}");
    return endValue();
  }

  base::Status WriteDateTime(int64_t dt) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteDateTime"));
    civil c = civilFromMillis(dt);
    // The ISO text has room for four year digits only, and dates before 1970 are also written as a
    // millisecond count, even in relaxed form.
    if (canonical_ || c.year < 1970 || c.year > 9999) {
      buf_.append("{\"$date\":{\"$numberLong\":\"");
      appendInt(dt);
      buf_.append("\"}}");
    } else {
      buf_.append("{\"$date\":\"");
      appendISODate(&buf_, c);
      buf_.append("\"}");
    }
    return endValue();
  }

  base::Status WriteDecimal128(const primitive::Decimal128& d) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteDecimal128"));
    writeExtendedSingleValue("numberDecimal", d.String(), true);
    return endValue();
  }

  base::Result<DocumentWriter*> WriteDocument() override {
    // The bottom frame already stands for the top-level document, so nothing is pushed for it.
    if (cur() == mTopLevel) {
      buf_.push_back('{');
      return static_cast<DocumentWriter*>(this);
    }
    KL_RETURN_IF_ERROR(ensureElementValue("WriteDocument", mDocument, {mElement, mValue, mTopLevel}));
    buf_.push_back('{');
    push(mDocument);
    return static_cast<DocumentWriter*>(this);
  }

  base::Status WriteDouble(double f) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteDouble"));
    std::string text = formatDouble(f);
    // JSON has no number literals for these three values, so they keep the wrapper even in relaxed
    // form.
    const bool special = text == "NaN" || text == "Infinity" || text == "-Infinity";
    if (canonical_ || special) {
      writeExtendedSingleValue("numberDouble", text, true);
    } else {
      buf_.append(text);
    }
    return endValue();
  }

  base::Status WriteInt32(int32_t i) override { return writeInteger("WriteInt32", "numberInt", i); }
  base::Status WriteInt64(int64_t i) override { return writeInteger("WriteInt64", "numberLong", i); }

  base::Status WriteJavascript(std::string_view code) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteJavascript"));
    std::string escaped;
    writeStringWithEscapes(code, &escaped, escapeHTML_);
    // The escaped text brings its own quotes, so the wrapper must not add a second pair.
    writeExtendedSingleValue("code", escaped, false);
    return endValue();
  }

  base::Status WriteMaxKey() override { return writeFixed("WriteMaxKey", "maxKey", "1"); }
  base::Status WriteMinKey() override { return writeFixed("WriteMinKey", "minKey", "1"); }

  base::Status WriteNull() override {
    KL_RETURN_IF_ERROR(ensureValue("WriteNull"));
    buf_.append("null");
    return endValue();
  }

  base::Status WriteObjectID(const primitive::ObjectID& oid) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteObjectID"));
    writeExtendedSingleValue("oid", oid.Hex(), true);
    return endValue();
  }

  base::Status WriteRegex(std::string_view pattern, std::string_view options) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteRegex"));
    buf_.append("{\"$regularExpression\":{\"pattern\":");
    writeStringWithEscapes(pattern, &buf_, escapeHTML_);
    // Options are escaped like the pattern: a quote or backslash in them must not end the string early and
    // add members of its own, and the text must read back as the options it was written from.
    buf_.append(",\"options\":");
    writeStringWithEscapes(sortStringAlphebeticAscending(options), &buf_, escapeHTML_);
    buf_.append("}}");
    return endValue();
  }

  base::Status WriteString(std::string_view s) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteString"));
    writeStringWithEscapes(s, &buf_, escapeHTML_);
    return endValue();
  }

  base::Status WriteSymbol(std::string_view symbol) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteSymbol"));
    std::string escaped;
    writeStringWithEscapes(symbol, &escaped, escapeHTML_);
    writeExtendedSingleValue("symbol", escaped, false);
    return endValue();
  }

  base::Status WriteTimestamp(uint32_t t, uint32_t i) override {
    KL_RETURN_IF_ERROR(ensureValue("WriteTimestamp"));
    buf_.append("{\"$timestamp\":{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}}");
    return endValue();
  }

  base::Status WriteUndefined() override { return writeFixed("WriteUndefined", "undefined", "true"); }

  base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) override {
    const mode m = cur();
    if (m != mTopLevel && m != mDocument && m != mCodeWithScope) {
      return transitionError("WriteDocumentElement", mElement, {mDocument, mTopLevel, mCodeWithScope});
    }
    writeStringWithEscapes(key, &buf_, escapeHTML_);
    buf_.push_back(':');
    // The pushed frame admits exactly one value, whose end pops it again.
    push(mElement);
    return static_cast<ValueWriter*>(this);
  }

  base::Status WriteDocumentEnd() override {
    const mode m = cur();
    if (m != mTopLevel && m != mDocument && m != mCodeWithScope) {
      return base::NewError("incorrect mode to end document: " + std::string(String(m)));
    }
    // An end with no opening brace since the last hand-over is a caller's error: refuse it rather than
    // write an unbalanced text.
    if (buf_.empty()) return base::NewError("incorrect mode to end document: no open document");
    // Runs before the separators below are added, because it looks for the last member's comma at
    // the end of the buffer.
    closeContainer('}');
    switch (m) {
      case mCodeWithScope:
        // The brace ends the wrapper around code and scope; the comma follows as after any other
        // value.
        buf_.append("},");
        break;
      case mDocument:
        buf_.push_back(',');
        break;
      default:  // mTopLevel
        if (newlines_) buf_.push_back('\n');
        if (w_ != nullptr) KL_RETURN_IF_ERROR(handOver());
        break;
    }
    pop();
    return nullptr;
  }

  base::Result<ValueWriter*> WriteArrayElement() override {
    if (cur() != mArray) return transitionError("WriteArrayElement", mValue, {mArray});
    // An array element has no key, so only the mode changes and no text is written.
    push(mValue);
    return static_cast<ValueWriter*>(this);
  }

  base::Status WriteArrayEnd() override {
    if (cur() != mArray) return base::NewError("incorrect mode to end array: " + std::string(String(cur())));
    closeContainer(']');
    buf_.push_back(',');
    pop();
    return nullptr;
  }

 private:
  mode cur() const { return stack_[static_cast<size_t>(frame_)]; }

  // Frames above the current one are left in place by pop and overwritten here, so the vector
  // grows only when nesting goes deeper than before in this use. With size 4 and capacity 5 it
  // reserves 11 before appending.
  void push(mode m) {
    ++frame_;
    if (static_cast<size_t>(frame_) >= stack_.size()) {
      if (stack_.size() + 1 >= stack_.capacity()) stack_.reserve(2 * stack_.capacity() + 1);
      stack_.push_back(m);
    }
    stack_[static_cast<size_t>(frame_)] = m;
  }

  // The count depends on the mode being left, since ending a container must also leave the element
  // or value frame that held it.
  void pop() { frame_ -= framesToPop(cur()); }

  base::Error transitionError(std::string name, mode destination, std::vector<mode> modes) const {
    // The bottom frame has no parent, so the error then carries a zero mode.
    mode parent = frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)] : mode{};
    return base::MakeError<TransitionError>(std::move(name), parent, cur(), destination, std::move(modes), "write");
  }

  // The list of modes only feeds the error; the test itself accepts an element or value frame
  // whatever the list says.
  base::Status ensureElementValue(const char* name, mode destination, std::vector<mode> modes) const {
    if (cur() == mElement || cur() == mValue) return nullptr;
    return transitionError(name, destination, std::move(modes));
  }
  base::Status ensureValue(const char* name) const { return ensureElementValue(name, mode{}, {mElement, mValue}); }

  // Every value is followed by a comma, which the container's closing bracket later replaces.
  base::Status endValue() {
    buf_.push_back(',');
    pop();
    return nullptr;
  }

  // The buffer ends in a comma exactly when the container has members: [1,2, becomes [1,2] and a
  // lone [ becomes []. A comma inside a string cannot be mistaken for it, because a closing quote
  // follows.
  void closeContainer(char bracket) {
    if (!buf_.empty() && buf_.back() == ',') {
      buf_.back() = bracket;
    } else {
      buf_.push_back(bracket);
    }
  }

  // Neither key nor value is escaped here. Quoted values must therefore be plain text such as hex
  // or digits, and unquoted ones must already be valid JSON.
  void writeExtendedSingleValue(std::string_view key, std::string_view value, bool quoted) {
    buf_.append("{\"$");
    buf_.append(key);
    buf_.append(quoted ? "\":\"" : "\":");
    buf_.append(value);
    buf_.append(quoted ? "\"}" : "}");
  }

  void appendInt(int64_t i) {
    // The longest value, the smallest int64, takes 20 characters with its sign, so the conversion
    // cannot run out of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
    buf_.append(digits, end);
  }

  base::Status writeInteger(const char* name, std::string_view key, int64_t i) {
    KL_RETURN_IF_ERROR(ensureValue(name));
    if (canonical_) {
      buf_.append("{\"$");
      buf_.append(key);
      buf_.append("\":\"");
      appendInt(i);
      buf_.append("\"}");
    } else {
      // In relaxed form the number stands bare, so a 32-bit and a 64-bit integer of the same value
      // give the same text.
      appendInt(i);
    }
    return endValue();
  }

  base::Status writeFixed(const char* name, std::string_view key, std::string_view value) {
    KL_RETURN_IF_ERROR(ensureValue(name));
    writeExtendedSingleValue(key, value, false);
    return endValue();
  }

  base::Status handOver() {
    base::IOResult res =
        w_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
    if (res.err) return res.err;  // the document stays in the buffer
    buf_.clear();
    return nullptr;
  }

  // Borrowed, so the sink must outlive its use by the writer. When null, finished documents stay
  // in buf_.
  base::Writer* w_ = nullptr;
  std::string buf_;
  std::vector<mode> stack_;
  // Index of the current mode in stack_, which may be below the last entry.
  int64_t frame_ = 0;
  bool canonical_ = false;
  bool escapeHTML_ = false;
  bool newlines_ = false;
};

ExtJSONValueWriterPool::ExtJSONValueWriterPool() = default;
ExtJSONValueWriterPool::~ExtJSONValueWriterPool() = default;

std::unique_ptr<ValueWriter> ExtJSONValueWriterPool::Get(base::Writer* sink, bool canonical, bool escapeHTML) {
  std::unique_ptr<extJSONValueWriter> w = pool_.Get();
  // Resetting on the way out means no mode, text or setting from an earlier use carries over.
  w->reset(sink, canonical, escapeHTML);
  return std::unique_ptr<ValueWriter>(w.release());
}

bool ExtJSONValueWriterPool::Put(std::unique_ptr<ValueWriter>& vw) {
  // The type is tested before ownership moves, so a null pointer or another kind of writer stays
  // with the caller and yields false.
  if (dynamic_cast<extJSONValueWriter*>(vw.get()) == nullptr) return false;
  // On success the caller's pointer is left empty, so putting it back a second time returns false.
  std::unique_ptr<extJSONValueWriter> w(static_cast<extJSONValueWriter*>(vw.release()));
  w->release();
  pool_.Put(std::move(w));
  return true;
}

std::unique_ptr<ExtJSONValueWriterPool> NewExtJSONValueWriterPool() {
  return std::make_unique<ExtJSONValueWriterPool>();
}

}  // namespace quarn::bson::bsonrw
