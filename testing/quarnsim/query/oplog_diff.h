#pragma once
// The diff format of raw update descriptions ({$v: 2, diff: D}) that change events carry and that
// {$_internalApplyOplogUpdate: {oplogUpdate}} applies.
//
// A document diff D holds, each only when not empty: "d" {field: false} (fields removed), "u" {field: value}
// (fields replaced where they stand), "i" {field: value} (fields added at the end, in that order; a field that
// existed moves there), then "s<field>": the diff of a field that is itself a document or an array, in field
// order. An array diff is {a: true, l?: <new length, when shorter>, "u<index>": value, "s<index>": diff}, in index
// order; an index past the end extends the array (gaps hold null). Pure functions; thread-safe.
#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

// The document diff that turns `before` into `after` (both documents): ApplyDiff(before, it) equals `after`,
// field order included.
storage::Value ComputeDiff(const storage::Value& before, const storage::Value& after);

// `doc` with a document diff applied. A malformed diff (an unknown section, a section of the wrong type, a
// sub-diff for a field that is not a document or array of the diff's kind) is BadValue (2).
base::Result<storage::Value> ApplyDiff(const storage::Value& doc, const storage::Value& diff);

// The diff as a change event's updateDescription: {updatedFields: {<dotted path>: value}, removedFields:
// [<path>], truncatedArrays: [{field, newSize}]}.
storage::Value UpdateDescriptionOf(const storage::Value& diff);

}  // namespace quarnsim::query
