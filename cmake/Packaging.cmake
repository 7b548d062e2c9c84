# Installation beyond the program itself (the manual page, the README, the copyright file and the
# changelog) and the Debian package built by `cpack -G DEB` in the build directory.

include(GNUInstallDirs)

# The manual page goes in compressed, as Debian keeps them; -n leaves name and time out of the gzip
# header so that the same page always gives the same bytes. Made at configure time, so an install
# works after any build, and made again whenever the page changes.
set(PODAFILA_MAN_SOURCE ${CMAKE_SOURCE_DIR}/docs/podafila.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PODAFILA_MAN_SOURCE})
find_program(PODAFILA_GZIP gzip)
if(PODAFILA_GZIP)
  set(PODAFILA_MAN_PAGE ${CMAKE_BINARY_DIR}/docs/podafila.1.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
  execute_process(
    COMMAND ${PODAFILA_GZIP} -9 -n -c ${PODAFILA_MAN_SOURCE}
    OUTPUT_FILE ${PODAFILA_MAN_PAGE}
    RESULT_VARIABLE gzipResult)
  if(NOT gzipResult EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${PODAFILA_MAN_SOURCE}")
  endif()
else()
  set(PODAFILA_MAN_PAGE ${PODAFILA_MAN_SOURCE})
endif()
install(FILES ${PODAFILA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The detail of the safe replacement, which the README links to.
install(FILES ${CMAKE_SOURCE_DIR}/docs/safety.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The table of the ASCII stand-ins that the screen shows under a locale without UTF-8, which the
# manual page points to.
install(FILES ${CMAKE_SOURCE_DIR}/docs/ascii_stand_ins.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The licence goes beside the README as a machine-readable Debian copyright file, made from LICENSE
# so that the terms are written down once: the holder from its copyright line, the terms as the
# indented paragraph the format wants (a blank line becomes " .").
set(PODAFILA_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/cmake/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/LICENSE ${PODAFILA_DEBIAN_DIR}/changelog ${PODAFILA_DEBIAN_DIR}/description)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c)\" line followed by the terms")
endif()
set(PODAFILA_COPYRIGHT ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
set(PODAFILA_LICENCE_TERMS " ${terms}")
configure_file(${PODAFILA_DEBIAN_DIR}/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A version without a Debian revision makes a native package, whose history Debian keeps as
# changelog.gz; compressed like the manual page, and only where gzip is at hand.
if(PODAFILA_GZIP)
  execute_process(
    COMMAND ${PODAFILA_GZIP} -9 -n -c ${PODAFILA_DEBIAN_DIR}/changelog
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.gz
    RESULT_VARIABLE gzipResult)
  if(NOT gzipResult EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${PODAFILA_DEBIAN_DIR}/changelog")
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(PODAFILA_MAINTAINER "The PODAFILA authors <maintainers@podafila.org>"
  CACHE STRING "The Debian package's Maintainer field: Name <address>")

set(CPACK_PACKAGE_NAME podafila)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The PODAFILA authors")
set(CPACK_PACKAGE_CONTACT "${PODAFILA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep only the last N lines of a text file, such as a log")
# Plain lines of at most 78 characters, paragraphs apart: CPack indents them and turns the blank
# lines into the " ." that the control file wants.
file(READ ${PODAFILA_DEBIAN_DIR}/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY podafila)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PODAFILA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program needs the C and C++ runtimes alone (no terminal library). dpkg-shlibdeps reads the
# exact versions off the binary where dpkg-dev and file (which CPack's scan runs) are installed;
# elsewhere the packages are named.
find_program(PODAFILA_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(PODAFILA_FILE file)
if(PODAFILA_DPKG_SHLIBDEPS AND PODAFILA_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
