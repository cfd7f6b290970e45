#pragma once
// Sort specifications and projections for find and findAndModify. Parsed once; immutable and safe to share
// between threads.
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

class Sort {
 public:
  // {field: 1 | -1, ...}; an empty spec keeps natural order, {$natural: 1 | -1} asks for it (-1: backwards).
  static base::Result<Sort> Parse(const storage::Value& spec);
  bool empty() const { return keys_.empty(); }
  // -1 when the documents go in reverse natural order, else 1.
  int natural() const { return natural_; }
  // 1 or -1 when the only key is `_id` (ascending or descending), which the `_id` index order serves; else 0.
  int idOnly() const { return keys_.size() == 1 && keys_[0].path == "_id" ? (keys_[0].ascending ? 1 : -1) : 0; }
  // Strict weak order between two documents: ascending uses an array field's smallest element, descending
  // its largest; a missing field sorts as null.
  bool Less(const storage::Value& a, const storage::Value& b) const;

 private:
  struct Key {
    std::string path;
    bool ascending;
  };
  std::vector<Key> keys_;
  int natural_ = 1;
};

class Projection {
 public:
  // {a: 1, "b.c": 1} includes (and _id unless {_id: 0}); {a: 0} excludes. Mixing the two (other than _id)
  // is refused as the server refuses it.
  static base::Result<Projection> Parse(const storage::Value& spec);
  bool empty() const { return paths_.empty() && !excludeId_; }
  storage::Value Apply(const storage::Value& doc) const;

 private:
  bool inclusion_ = false;
  bool excludeId_ = false;
  std::vector<std::string> paths_;
};

}  // namespace quarnsim::query
