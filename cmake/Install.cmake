# What `cmake --install build --prefix P` puts under P, and the Debian package `cpack -G DEB`
# makes of the same (installed under /usr).
include(GNUInstallDirs)

install(TARGETS videohelper vhtool vh-encode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# vh-encode finds the client library beside its own folder wherever the prefix is.
file(RELATIVE_PATH VH_LIB_FROM_BIN "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(vh-encode PROPERTIES INSTALL_RPATH "$ORIGIN/${VH_LIB_FROM_BIN}")

install(FILES docs/man/videohelper.1 docs/man/vh-encode.1 docs/man/vhtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd user units. The service names the helper under the prefix of the install being
# made (given at install time, not at configure time), so they are written then.
set(VH_USER_UNIT_DIR lib/systemd/user)
install(FILES tools/videohelper/videohelper.socket DESTINATION ${VH_USER_UNIT_DIR})
install(CODE "
  set(VH_INSTALLED_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VH_USER_UNIT_DIR}/videohelper.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/tools/videohelper/videohelper.service.in\" \"\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

# The Debian package: the libraries found in the programs by dpkg-shlibdeps, and the codec
# libraries the programs open at run time (by the major versions this build expects).
set(VH_RUNTIME_CODECS "libmp3lame0")
foreach(library libavcodec libavformat libavutil libswresample libswscale)
  string(REGEX MATCH "^[0-9]+" major "${FFMPEG_HEADERS_${library}_VERSION}")
  string(APPEND VH_RUNTIME_CODECS ", ${library}${major}")
endforeach()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME videohelper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "H.264 encoding helper service for editors, its client library and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "videohelper encodes raw pictures into H.264 for video editors over a local socket: the helper service (started by a systemd user socket or on demand), libvideohelper-client with its C header, pkg-config file and CMake package, vh-encode and vhtool.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "videohelper developers <videohelper@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VH_RUNTIME_CODECS}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
