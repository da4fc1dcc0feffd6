#pragma once
// What the stored content of a database can be found to be unfit for.

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// The database holds no downloaded note.
class DatabaseEmptyError : public VarnholtError {
 public:
  DatabaseEmptyError() = default;
};

// SQLite's integrity check of the database failed.
class DatabaseCorruptError : public VarnholtError {
 public:
  DatabaseCorruptError() = default;
};

}  // namespace varnholt
