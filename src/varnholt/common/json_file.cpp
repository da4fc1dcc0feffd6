#include "varnholt/common/json_file.h"

#include <fstream>
#include <sstream>

#include "varnholt/common/atomic_file.h"

namespace varnholt {

nlohmann::ordered_json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  write_file_atomically(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace varnholt
