#pragma once
// A collection's options as the destination needs them: its default collation, and the create command that
// makes it there. Pure; thread-safe.
#include <string_view>
#include <utility>

#include "kelvane/log/labelederror/labelederror.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::access::collections {

// The "collation" field of a collection's options (or of an event's operation description); empty when it has
// none.
std::pair<quarn::bson::primitive::D, labelederror::LabeledError> GetCollationBson(const quarn::bson::Raw& doc);

// {create: collName, <options>} without "temp" and "autoIndexId"; a capped collection gets a size large enough
// that the destination removes nothing while the sync runs (the source's own size and max are set at commit).
std::pair<quarn::bson::primitive::D, labelederror::LabeledError> GetCreateCmdFromCollOpts(std::string_view collName,
                                                                                         const quarn::bson::Raw& options);

}  // namespace kelvane::access::collections
