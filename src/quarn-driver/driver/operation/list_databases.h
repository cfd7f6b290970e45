/*
 * Declares the listDatabases command and the plain structs its reply is read into. Setters gather
 * the options, Execute runs the command, and Result then hands out what processResponse stored.
 * Unlike the listing commands that open a cursor, this one holds its whole answer in the object.
 */
#pragma once
// The listDatabases command. Used by one task at a time.
#include <vector>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

// The defaults stand for fields the reply did not carry, so a size of 0 may mean either zero or
// not reported.
struct databaseRecord {
  std::string Name;
  int64_t SizeOnDisk = 0;
  bool Empty = false;
};

struct ListDatabasesResult {
  std::vector<databaseRecord> Databases;
  int64_t TotalSize = 0;
};

class ListDatabases : public commandBase<ListDatabases> {
 public:
  static ListDatabases NewListDatabases(RawDocument filter) {
    ListDatabases l;
    l.filter_ = std::move(filter);
    return l;
  }
  ListDatabases& NameOnly(bool v) {
    nameOnly_ = v;
    return *this;
  }
  ListDatabases& AuthorizedDatabases(bool v) {
    authorizedDatabases_ = v;
    return *this;
  }
  ListDatabases& ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    readPreference_ = std::move(v);
    return *this;
  }
  ListDatabases& Retry(RetryMode v) {
    retry_ = v;
    return *this;
  }
  ListDatabases& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }

  base::Status Execute(const base::Context& ctx);
  // Returns a copy, which a later Execute does not change. Before the first reply it is empty with
  // a total of 0.
  ListDatabasesResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  RawDocument filter_;
  // Without a value until set, so false can be asked for explicitly.
  std::optional<bool> authorizedDatabases_;
  std::optional<bool> nameOnly_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::optional<RetryMode> retry_;
  std::optional<std::chrono::nanoseconds> timeout_;
  ListDatabasesResult result_;
};

}  // namespace quarn::driver::operation
