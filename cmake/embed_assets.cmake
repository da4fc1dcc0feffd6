# Writes a C++ source that holds page assets as byte arrays, run at build time:
#   cmake -DOUTPUT=<file.cpp> -DASSET_DIR=<dir> -DASSETS=<function>:<file>:<indent>,... -P embed_assets.cmake
# Each asset becomes `std::string_view varnholt::<function>()`. The file's last line
# feed is dropped and every line is indented by <indent> blanks, so that the bytes
# are exactly what the page writer inserts.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" ASSETS "${ASSETS}")
set(source "// Generated from ${ASSET_DIR} by embed_assets.cmake; do not edit.\n")
string(APPEND source "#include \"varnholt/export/page_assets.h\"\n\nnamespace varnholt {\nnamespace {\n\n")
set(accessors "")
foreach(asset IN LISTS ASSETS)
  string(REPLACE ":" ";" parts "${asset}")
  list(GET parts 0 function)
  list(GET parts 1 file)
  list(GET parts 2 indent)
  file(READ "${ASSET_DIR}/${file}" hex HEX)
  string(REGEX REPLACE "0a$" "" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(indent GREATER 0)
    string(REPEAT "0x20," ${indent} blanks)
    string(REPLACE "0x0a," "0x0a,${blanks}" bytes "${bytes}")
    set(bytes "${blanks}${bytes}")
  endif()
  if(bytes STREQUAL "")
    message(FATAL_ERROR "The page asset ${file} is empty")
  endif()
  string(REPLACE "0x0a," "0x0a,\n    " bytes "${bytes}")
  string(APPEND source "const unsigned char ${function}_bytes[] = {\n    ${bytes}};\n\n")
  string(APPEND accessors "std::string_view ${function}() { return {reinterpret_cast<const char*>(${function}_bytes), sizeof ${function}_bytes}; }\n")
endforeach()
string(APPEND source "}  // namespace\n\n${accessors}\n}  // namespace varnholt\n")

# Rewritten only on change, so that a touched asset recompiles one file.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
