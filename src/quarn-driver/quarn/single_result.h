#pragma once
// SingleResult: the outcome of an operation that yields at most one document: a find of one document (backed
// by a cursor), a find-and-modify (backed by the returned document) or a command (backed by its reply). The
// document is loaded once; later calls reuse it or the stored error.
//
// Not thread-safe: a result belongs to one task at a time.
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/quarn/cursor.h"

namespace quarn {

class SingleResult {
 public:
  SingleResult() = default;
  // A result holding only an error.
  explicit SingleResult(base::Error err) : err_(std::move(err)) {}
  // A result over a cursor whose first document is fetched under ctx when first asked for.
  SingleResult(base::Context ctx, std::unique_ptr<Cursor> cur, base::Error err,
               std::shared_ptr<const options::BSONOptions> bsonOpts, std::shared_ptr<const bson::Registry> reg);
  // A result over a document already at hand (a reply, a returned document; empty: none).
  SingleResult(base::Context ctx, bsoncore::OwnedDocument doc, base::Error err,
               std::shared_ptr<const options::BSONOptions> bsonOpts, std::shared_ptr<const bson::Registry> reg);

  SingleResult(SingleResult&&) noexcept;
  SingleResult& operator=(SingleResult&&) noexcept;
  ~SingleResult();

  template <typename T>
  base::Status Decode(T& val) {
    if (err_) return err_;
    if (!reg_) return bson::ErrNilRegistry();
    if (base::Status st = setRdrContents(); !st.ok()) {
      err_ = st.error();
      return err_;
    }
    return decodeDocument(rdr_.bytes(), bsonOpts_.get(), *reg_, val);
  }

  // The document and no error, or with a stored error the document held (a failed command's reply) and it.
  std::pair<bson::Raw, base::Error> Raw();
  std::pair<bson::Raw, base::Error> DecodeBytes() { return Raw(); }
  // Loads the document; ErrNoDocuments when there is none.
  base::Error Err();

 private:
  base::Status setRdrContents();
  bson::Raw held() const;

  base::Context ctx_;
  base::Error err_;
  std::unique_ptr<Cursor> cur_;
  bsoncore::OwnedDocument rdr_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> reg_;
};

}  // namespace quarn
