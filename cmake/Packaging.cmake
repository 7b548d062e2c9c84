# Installation beyond the program itself (the manual page, the README) and the Debian package built
# by `cpack -G DEB` in the build directory.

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

set(CPACK_PACKAGE_NAME podafila)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PODAFILA developers")
set(CPACK_PACKAGE_CONTACT "PODAFILA developers <podafila@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep only the last N lines of a text file")
set(CPACK_PACKAGE_DESCRIPTION
  "PODAFILA cuts a text file that grows without end, such as a log, back to its last N lines,\
 with a three-line header that records when the trim was made. It shows its work on an 80x25\
 text screen with messages in Spanish, offers a file picker for wildcard patterns, and runs\
 unattended from cron with no terminal. The file is replaced by one atomic rename, so no line\
 that should be kept is ever lost.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY podafila)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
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
