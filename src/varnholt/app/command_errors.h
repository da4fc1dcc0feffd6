#pragma once
// The failures of the commands that a front end may word in its own way. Each is a
// ProgramTerminatedError whose message is the command line's; a front end with other
// controls than options and commands (the desktop) tells them by their type.

#include <filesystem>
#include <string>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/inspect/note_checker.h"
#include "varnholt/service/token_util.h"

namespace varnholt {

// A database file is where a new one was to be made, and replacing it was not asked for.
class DatabaseExistsError : public ProgramTerminatedError {
 public:
  using ProgramTerminatedError::ProgramTerminatedError;
};

// A failure about one database file, which it names.
class DatabaseFileError : public ProgramTerminatedError {
 public:
  DatabaseFileError(const std::string& message, std::filesystem::path database)
      : ProgramTerminatedError(message), _database(std::move(database)) {}
  const std::filesystem::path& database() const { return _database; }

 private:
  std::filesystem::path _database;
};

// There is no database file: it is to be made first.
class DatabaseMissingError : public DatabaseFileError {
 public:
  using DatabaseFileError::DatabaseFileError;
};

// The database file is empty: it is to be made anew.
class DatabaseEmptyFileError : public DatabaseFileError {
 public:
  using DatabaseFileError::DatabaseFileError;
};

// The database comes from an old version whose notes cannot be read: a sync rebuilds it.
class DatabaseRebuildNeededError : public DatabaseFileError {
 public:
  using DatabaseFileError::DatabaseFileError;
};

// The database file (or its folder) may only be read, and the command has to write it.
class DatabaseReadOnlyError : public DatabaseFileError {
 public:
  using DatabaseFileError::DatabaseFileError;
};

// Another run of the program holds the database.
class DatabaseInUseError : public DatabaseFileError {
 public:
  using DatabaseFileError::DatabaseFileError;
};

// The database holds no downloaded note yet: a sync comes first.
class NothingToExportError : public ProgramTerminatedError {
 public:
  using ProgramTerminatedError::ProgramTerminatedError;
};

// `manage check` found notes it cannot decode; the counts say which.
class CorruptNotesError : public ProgramTerminatedError {
 public:
  CorruptNotesError(const std::string& message, CheckCounts counts)
      : ProgramTerminatedError(message), _counts(std::move(counts)) {}
  const CheckCounts& counts() const { return _counts; }

 private:
  CheckCounts _counts;
};

// The service refused a login or a token; the message is the service's, the kind says
// what the user can do about it.
class LoginRejectedError : public ProgramTerminatedError {
 public:
  explicit LoginRejectedError(const EvernoteAuthError& error)
      : ProgramTerminatedError(error.what()), _failure(error.failure()) {}
  AuthFailure failure() const { return _failure; }

 private:
  AuthFailure _failure;
};

}  // namespace varnholt
