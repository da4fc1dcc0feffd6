#pragma once
// The program's version text, a build setting.

#include "varnholt/build_settings.h"

namespace varnholt {

inline constexpr const char* VERSION = VARNHOLT_VERSION;

}  // namespace varnholt
