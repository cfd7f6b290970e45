/*
 * Finds the one document of a result in three places, tried in this order by setRdrContents(): the
 * stored error, a document already held, and the cursor. Raw(), Err() and Decode() save its
 * failure in err_, so a later call does not go back to the closed cursor.
 */
#include "quarn-driver/quarn/single_result.h"

#include "quarn-driver/quarn/errors.h"

namespace quarn {

SingleResult::SingleResult(base::Context ctx, std::unique_ptr<Cursor> cur, base::Error err,
                           std::shared_ptr<const options::BSONOptions> bsonOpts,
                           std::shared_ptr<const bson::Registry> reg)
    : ctx_(std::move(ctx)),
      err_(std::move(err)),
      cur_(std::move(cur)),
      bsonOpts_(std::move(bsonOpts)),
      reg_(std::move(reg)) {}

SingleResult::SingleResult(base::Context ctx, bsoncore::OwnedDocument doc, base::Error err,
                           std::shared_ptr<const options::BSONOptions> bsonOpts,
                           std::shared_ptr<const bson::Registry> reg)
    : ctx_(std::move(ctx)),
      err_(std::move(err)),
      rdr_(std::move(doc)),
      bsonOpts_(std::move(bsonOpts)),
      reg_(std::move(reg)) {}

SingleResult::SingleResult(SingleResult&&) noexcept = default;
SingleResult& SingleResult::operator=(SingleResult&&) noexcept = default;
SingleResult::~SingleResult() = default;

bson::Raw SingleResult::held() const {
  if (rdr_.empty()) return bson::Raw();
  // The caller gets a copy, which stays valid after this result is moved or destroyed.
  return bson::Raw(std::vector<uint8_t>(rdr_.bytes().begin(), rdr_.bytes().end()));
}

base::Status SingleResult::setRdrContents() {
  if (err_) return err_;
  if (!rdr_.empty()) return nullptr;
  // Neither cursor nor bytes is the case of a result built over an empty document.
  if (!cur_) return ErrNoDocuments();
  base::Error out;
  if (cur_->Next(ctx_)) {
    // The bytes are copied because Current belongs to the cursor, which is closed below.
    rdr_ = bsoncore::OwnedDocument::Copy(bsoncore::Document(cur_->Current.bytes()));
  } else {
    // Next() gives false both at the end and on a failure; Err() tells them apart.
    out = cur_->Err() ? cur_->Err() : ErrNoDocuments();
  }
  // The document (or the reading error) is the answer; a cursor read for one document only has its session to
  // give back.
  (void)cur_->Close(ctx_);
  if (out) return out;
  return nullptr;
}

std::pair<bson::Raw, base::Error> SingleResult::Raw() {
  if (err_) return {held(), err_};
  if (base::Status st = setRdrContents(); !st.ok()) {
    err_ = st.error();
    return {bson::Raw(), err_};
  }
  return {held(), nullptr};
}

base::Error SingleResult::Err() {
  if (base::Status st = setRdrContents(); !st.ok()) err_ = st.error();
  return err_;
}

}  // namespace quarn
