#pragma once
// The scheduled sync's saved settings kept in the user configuration file, with the
// names saved there taken in the data folder.

#include "varnholt/schedule/scheduled_sync.h"

namespace varnholt {

class UserConfigSettings : public SavedSettings {
 public:
  nlohmann::ordered_json read() const override;
  void update(const std::function<void(nlohmann::ordered_json&)>& change) override;
  std::filesystem::path database_path(std::string_view name) const override;
  std::filesystem::path export_folder(std::string_view name) const override;
};

}  // namespace varnholt
