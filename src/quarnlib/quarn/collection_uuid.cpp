/*
 * Turns the UUID into a BSON binary value, has the server filter the database's collection list by
 * it, and hands back the first entry as an option. A failed listing comes back as an error, so a
 * caller can tell it from an empty answer.
 */
#include "quarnlib/quarn/collection_uuid.h"

#include <vector>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/readpref/readpref.h"

namespace quarnlib::quarn {

namespace primitive = ::quarn::bson::primitive;

base::Result<option::Option<::quarn::CollectionSpecification>> GetSpecFromCollectionUUID(const base::Context& ctx,
                                                                                         const ::quarn::Client& client,
                                                                                         const std::string& db,
                                                                                         const uuid::UUID& id) {
  ::quarn::options::DatabaseOptions dbOpts;
  // A secondary may lag behind and miss a collection that was just created, so the list is read
  // from the primary.
  dbOpts.SetReadPreference(::quarn::readpref::Primary());
  ::quarn::Database database = client.Database(db, {dbOpts});
  // Subtype 4 is BSON's UUID subtype; it is part of the value the server compares.
  primitive::Binary bin{.Subtype = 4, .Data = std::vector<uint8_t>(id.bytes.begin(), id.bytes.end())};
  KL_ASSIGN_OR_RETURN(std::vector<::quarn::CollectionSpecification> specs,
                      database.ListCollectionSpecifications(ctx, primitive::D{{"info.uuid", std::move(bin)}}));
  if (specs.empty()) return option::None<::quarn::CollectionSpecification>();
  return option::Some(std::move(specs.front()));
}

}  // namespace quarnlib::quarn
