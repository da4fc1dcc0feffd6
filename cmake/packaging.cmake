# Installing like any program: manual pages made from the programs' --help at build time,
# the desktop entry with its icon and AppStream metadata, bash completion, the copyright
# file, and `make package` (CPack) for a Debian package whose dependencies come from the
# libraries the programs link (dpkg-shlibdeps).
include(GNUInstallDirs)

set(VARNHOLT_APP_ID io.varnholt.Varnholt)
set(VARNHOLT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VARNHOLT_MAN_DIR ${CMAKE_BINARY_DIR}/man)

find_program(HELP2MAN_EXECUTABLE help2man)
if(HELP2MAN_EXECUTABLE)
  # Made from the programs themselves, so a page never describes options they lack.
  # `include` (optional): a script that writes more sections for help2man, given the program.
  function(varnholt_man_page target description)
    cmake_parse_arguments(PARSE_ARGV 2 MAN "" "INCLUDE_SCRIPT" "")
    set(page ${VARNHOLT_MAN_DIR}/${target}.1)
    set(include_commands)
    set(include_option)
    if(MAN_INCLUDE_SCRIPT)
      set(include_file ${VARNHOLT_MAN_DIR}/${target}.h2m)
      set(include_commands COMMAND bash ${MAN_INCLUDE_SCRIPT} $<TARGET_FILE:${target}> ${include_file})
      set(include_option --include=${include_file})
    endif()
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNHOLT_MAN_DIR}
      ${include_commands}
      COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1 "--name=${description}" ${include_option}
              --output=${page} $<TARGET_FILE:${target}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${target} ${MAN_INCLUDE_SCRIPT}
      COMMENT "Making the manual page of ${target}")
    add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endfunction()
  varnholt_man_page(varnholt "back up and export a note service account"
                    INCLUDE_SCRIPT ${VARNHOLT_PACKAGING_DIR}/man_commands.sh)
  if(TARGET varnholt-desktop)
    varnholt_man_page(varnholt-desktop "back up and export a note service account in a window")
  endif()
else()
  message(STATUS "help2man not found: no manual pages")
endif()

install(FILES ${VARNHOLT_PACKAGING_DIR}/varnholt.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME varnholt)
set(VARNHOLT_PACKAGE_MAINTAINER "Varnholt developers <maintainers@varnholt.io>"
    CACHE STRING "Maintainer field of the package and its changelog")
install(FILES ${VARNHOLT_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps a package's changelog compressed, without a time stamp in the gzip header.
configure_file(${VARNHOLT_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/changelog
  COMMENT "Compressing the changelog")
add_custom_target(varnholt_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET varnholt-desktop)
  install(FILES ${VARNHOLT_PACKAGING_DIR}/${VARNHOLT_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${VARNHOLT_PACKAGING_DIR}/${VARNHOLT_APP_ID}.metainfo.xml
                 ${CMAKE_BINARY_DIR}/${VARNHOLT_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${VARNHOLT_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${PROJECT_SOURCE_DIR}/frontend/dist/logo.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${VARNHOLT_APP_ID}.png)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnholt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VARNHOLT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back up a note service account and export its notes")
# One text: the summary above is the synopsis, this the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Varnholt backs up one Evernote or Yinxiang account into a single SQLite file,\n\
keeps it current by incremental sync and exports the notes as ENEX files,\n\
attachments, Markdown and HTML pages with an index. It has a command line\n\
program, varnholt, and a desktop application, varnholt-desktop.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page opens links and the browser login with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
