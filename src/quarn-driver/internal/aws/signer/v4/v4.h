#pragma once
// Request signing with Signature Version 4 (header form, "AWS4-HMAC-SHA256"): the request is changed in place
// to carry "X-Amz-Date", the session token when there is one, and "Authorization". A signing works on its own
// request; the Signer's credential source is the only shared state and locks for itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/internal/aws/credentials/credentials.h"

namespace quarn::internal::aws::signer::v4 {

using Time = std::chrono::system_clock::time_point;

// Header fields under their canonical names ("x-amz-date" is kept as "X-Amz-Date"), in the order first set.
class Header {
 public:
  using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // The first value, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const Entries& entries() const { return entries_; }
  // For fields whose name must stay exactly as given.
  Entries& mutableEntries() { return entries_; }

 private:
  Entries entries_;
};

// "content-type" → "Content-Type"; a name holding anything but letters, digits and token signs stays as it is.
std::string CanonicalHeaderKey(std::string_view key);

struct URL {
  std::string Scheme;
  std::string Opaque;  // set only for opaque URLs ("scheme:opaque")
  std::string Host;
  std::string Path;  // escaped, as sent on the request line
  std::string RawQuery;
};

// The parts of an HTTP request that signing reads and changes.
struct Request {
  std::string Method;
  URL Url;
  std::string Host;  // when empty, Url.Host is used
  v4::Header Header;
  std::shared_ptr<base::Reader> Body;
  std::optional<base::Context> Ctx;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; the new position.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadSeeker : public base::Reader, public Seeker {};

// A reader that can tell how many bytes remain unread.
class Lener {
 public:
  virtual ~Lener() = default;
  virtual int64_t Len() const = 0;
};

// Wraps any reader as a ReadSeeker; seeking does nothing (and says position 0) when the reader cannot seek.
class ReaderSeekerCloser final : public ReadSeeker {
 public:
  explicit ReaderSeekerCloser(std::shared_ptr<base::Reader> r) : r_(std::move(r)) {}
  base::IOResult Read(std::span<uint8_t> p) override { return r_->Read(p); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  bool IsSeeker() const { return dynamic_cast<Seeker*>(r_.get()) != nullptr; }
  // The inner reader's own length, else its seek-measured length, else -1.
  base::Result<int64_t> GetLen();

 private:
  std::shared_ptr<base::Reader> r_;
};

// A body held in memory, readable and seekable from the start again; not thread-safe.
class StringReadSeeker : public ReadSeeker {
 public:
  explicit StringReadSeeker(std::string data) : data_(std::move(data)) {}
  base::IOResult Read(std::span<uint8_t> p) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Remaining length of a seekable reader; the position is left where it was.
base::Result<int64_t> SeekerLen(ReadSeeker& s);

// Bytes outside A-Z a-z 0-9 - . _ ~ become %XX (upper-case); "/" stays unless encodeSep.
std::string EscapePath(std::string_view path, bool encodeSep);

// What the signing wrote, for checking.
struct SigningResult {
  std::map<std::string, std::vector<std::string>> SignedHeaderVals;  // lower-case name → values, host excluded
  std::string CanonicalString;
  std::string StringToSign;
};

class Signer {
 public:
  explicit Signer(std::shared_ptr<credentials::ValueSource> creds) : Credentials(std::move(creds)) {}

  std::shared_ptr<credentials::ValueSource> Credentials;
  // The current time, for re-signing a request that is already signed; tests substitute their own.
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };

  // Signs r in place; body (or none) becomes its body. On a credential failure the request is left unsigned.
  base::Result<SigningResult> signWithBody(Request& r, std::shared_ptr<ReadSeeker> body, std::string_view service,
                                           std::string_view region, Time signTime) const;
};

}  // namespace quarn::internal::aws::signer::v4
