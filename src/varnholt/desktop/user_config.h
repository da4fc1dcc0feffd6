#pragma once
// The desktop's user configuration, user_config.json in the data folder: one JSON object
// whose members keep their order, written whole and replaced atomically. Every
// read-modify-write cycle runs under one lock, held against the other threads and the
// other processes that write the file.

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// Another process held the settings file's lock for longer than a write may wait.
class UserConfigBusyError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

using UserConfig = nlohmann::ordered_json;

// user_config.json in the data folder.
std::filesystem::path user_config_path();

// The stored object; an empty object when the file is missing, unreadable, not JSON or
// holds JSON other than an object.
UserConfig read_user_config();

// Replaces the file with `config`: two blanks of indentation, members in their order,
// non-ASCII as itself, no final line feed; through a temporary file synced to disk and
// renamed over it. A file that holds no readable settings is first moved aside to
// "user_config.json.damaged" (replacing an earlier one). Throws on failure
// (UserConfigBusyError when the lock is not had).
void write_user_config(const UserConfig& config);

// One cycle under the lock: reads the object, lets `change` edit it, writes
// it and returns it. Failures of the write leave the stored file as it was and propagate.
UserConfig update_user_config(const std::function<void(UserConfig&)>& change);

}  // namespace varnholt
