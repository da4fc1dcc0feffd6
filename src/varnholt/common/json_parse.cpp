/*
 * Words the error for JSON nested too deeply, with the limit in its message.
 */
#include "varnholt/common/json_parse.h"

#include <fmt/format.h>

namespace varnholt {

JsonDepthError::JsonDepthError()
    : std::runtime_error(fmt::format("JSON nested deeper than {} levels", JSON_DEPTH_MAX)) {}

}  // namespace varnholt
