#pragma once
// Build-wide constants: the schema version and the built-in API credentials.

#include "varnholt/build_settings.h"

namespace varnholt::config {

inline constexpr int CURRENT_DB_VERSION = 8;

// Scrambled "key:secret" pairs set at build time; empty when the build has none.
inline constexpr const char* API_DATA_EVERNOTE = VARNHOLT_API_DATA_EVERNOTE;
inline constexpr const char* API_DATA_YINXIANG = VARNHOLT_API_DATA_YINXIANG;

// The program's own CA bundle, installed with the program.
inline constexpr const char* CA_BUNDLE_PATH = VARNHOLT_CA_BUNDLE_PATH;
// The copy in the build tree, used while the program runs uninstalled.
inline constexpr const char* CA_BUNDLE_BUILD_TREE_PATH = VARNHOLT_CA_BUNDLE_BUILD_TREE_PATH;

}  // namespace varnholt::config
