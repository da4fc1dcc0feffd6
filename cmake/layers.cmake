# One static library per source folder. A folder's headers are reachable only through an
# include root of its own, handed on to the libraries that declare it as a dependency, so
# an include of a folder that is not declared (upwards or sideways) does not compile.

set(VARNHOLT_LAYER_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include-layers)

# varnholt_layer(<folder> SOURCES <files...> [DEPENDS <folders...>] [LINKS <targets...>])
# defines the target varnholt_<folder> from src/varnholt/<folder>.
function(varnholt_layer folder)
  cmake_parse_arguments(LAYER "" "" "SOURCES;DEPENDS;LINKS" ${ARGN})
  set(target varnholt_${folder})
  set(root ${VARNHOLT_LAYER_INCLUDE_DIR}/${folder})
  file(MAKE_DIRECTORY ${root}/varnholt)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/varnholt/${folder} ${root}/varnholt/${folder} SYMBOLIC)

  add_library(${target} STATIC ${LAYER_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  set(dependencies)
  foreach(dependency IN LISTS LAYER_DEPENDS)
    list(APPEND dependencies varnholt_${dependency})
  endforeach()
  target_link_libraries(${target} PUBLIC ${dependencies} ${LAYER_LINKS})
  if(VARNHOLT_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM varnholt_pch)
  endif()
endfunction()
