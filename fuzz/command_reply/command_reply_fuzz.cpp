// Arbitrary bytes as a command reply read by the command types: the cursor part of a reply and a batch cursor
// walking its first batch under a limit, and every typed reply reader. Every outcome must be a value: no crash,
// no exception, no read outside the bytes.
#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/operation/count.h"
#include "quarn-driver/driver/operation/distinct.h"
#include "quarn-driver/driver/operation/drop.h"
#include "quarn-driver/driver/operation/find_and_modify.h"
#include "quarn-driver/driver/operation/indexes.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/operation/list_databases.h"
#include "quarn-driver/driver/operation/search_index.h"
#include "quarn-driver/driver/operation/update.h"

using namespace quarn;
using namespace quarn::driver;
using namespace quarn::driver::operation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The executor hands readers only replies whose top-level structure it has validated.
  base::Result<bsoncore::OwnedDocument> reply = bsoncore::OwnedDocument::Validated(bsoncore::Buffer(data, data + size));
  if (!reply.ok()) return 0;
  ResponseInfo info;
  info.ServerResponse = reply->View();
  info.ServerResponseOwner = *reply;
  info.CurrentIndex = 3;

  // Without a wire-version range the cursor applies the limit itself, stepping through the first batch.
  base::Result<CursorResponse> cr = NewCursorResponse(info);
  if (cr.ok()) {
    CursorOptions opts;
    opts.Limit = 2;
    base::Result<std::unique_ptr<BatchCursor>> bc = BatchCursor::New(*cr, nullptr, nullptr, opts);
    if (bc.ok()) {
      base::Context ctx = base::Context::Background();
      while ((*bc)->Next(ctx)) {
        while ((*bc)->Batch().Next().ok()) {
        }
      }
      (void)(*bc)->Close(ctx);
    }
  }
  (void)Insert::NewInsert({}).processResponse(info);
  (void)Update::NewUpdate({}).processResponse(info);
  (void)FindAndModify::NewFindAndModify({}).processResponse(info);
  (void)Count::NewCount().processResponse(info);
  (void)Distinct::NewDistinct("k", {}).processResponse(info);
  (void)ListDatabases::NewListDatabases({}).processResponse(info);
  (void)DropCollection::NewDropCollection().processResponse(info);
  (void)CreateIndexes::NewCreateIndexes({}).processResponse(info);
  (void)DropIndexes::NewDropIndexes({}).processResponse(info);
  (void)CreateSearchIndexes::NewCreateSearchIndexes({}).processResponse(info);
  (void)DropSearchIndex::NewDropSearchIndex("s").processResponse(info);
  return 0;
}
