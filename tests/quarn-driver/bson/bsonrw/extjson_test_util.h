#pragma once
// Byte sources for the Extended JSON tests: chunked delivery, failures, and a source that never delivers.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/copier.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw::testutil {

// Delivers at most `chunk` bytes per read. With eofWithData the last bytes come with the end-of-input error,
// otherwise the error comes alone on the following read.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk, bool eofWithData = true)
      : data_(data), chunk_(chunk), eofWithData_(eofWithData) {}
  base::IOResult Read(std::span<uint8_t> p) override {
    char* buf = reinterpret_cast<char*>(p.data());
    size_t len = p.size();
    ++reads_;
    size_t n = std::min({len, chunk_, data_.size()});
    if (n > 0) std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    if (data_.empty() && (n == 0 || eofWithData_)) return {n, base::ErrEOF()};
    return {n, nullptr};
  }
  int reads() const { return reads_; }

 private:
  std::string_view data_;
  size_t chunk_;
  bool eofWithData_;
  int reads_ = 0;
};

// Delivers its data in one read, then fails with err on every read.
class FailingReader final : public base::Reader {
 public:
  FailingReader(std::string_view data, base::Error err) : data_(data), err_(std::move(err)) {}
  base::IOResult Read(std::span<uint8_t> p) override {
    char* buf = reinterpret_cast<char*>(p.data());
    size_t len = p.size();
    ++reads_;
    size_t n = std::min(len, data_.size());
    if (n == 0) return {0, err_};
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return {n, nullptr};
  }
  int reads() const { return reads_; }

 private:
  std::string_view data_;
  base::Error err_;
  int reads_ = 0;
};

// Answers every read with neither bytes nor an error.
class SilentReader final : public base::Reader {
 public:
  base::IOResult Read(std::span<uint8_t>) override { return {0, nullptr}; }
};

// Fails every write with err.
class FailingSink final : public base::Writer {
 public:
  base::IOResult Write(std::span<const uint8_t>) override { return {0, err}; }
  base::Error err = base::NewError("sink is full");
};

// The canonical flag of the Extended JSON reader and writer, named.
inline constexpr bool kCanonical = true;
inline constexpr bool kRelaxed = false;

// Copies a whole top-level document.
inline base::Status copyDocument(ValueReader* vr, ValueWriter* vw) { return Copier().CopyDocument(*vw, *vr); }

}  // namespace quarn::bson::bsonrw::testutil
