# What `cmake --install` puts under the prefix, and the Debian packages `make package` builds from it.
#
# Two install components:
#   runtime      the programs, the desktop entry, icons, AppStream metainfo, man pages, the user guide
#                (the Debian package "tradebar")
#   development  the static libraries, their public headers under include/kyr/, the CMake package
#                (find_package(kyr)) and a pkg-config file (the Debian package "libkyr-dev")

include(CMakePackageConfigHelpers)

set(KYR_PROJECT_URL "https://tradebar.kyr.invalid/" CACHE STRING
    "The project's web address (AppStream homepage and screenshot base, package homepage)")
set(KYR_PACKAGE_CONTACT "kyr developers <tradebar@kyr.invalid>" CACHE STRING
    "The Debian packages' maintainer")
set(KYR_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tradebar)
set(KYR_APP_ID org.kyr.tradebar)

# The login dialog's link opens the installed guide, found from the program's folder.
if(TARGET kyr_tradebar_ui)
  file(RELATIVE_PATH _kyr_doc_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${KYR_DOCDIR})
  target_compile_definitions(kyr_tradebar_ui PRIVATE KYR_DOC_DIR_FROM_BIN="${_kyr_doc_from_bin}")
endif()

# ---- libraries, headers, CMake and pkg-config packages ------------------------------------------------

# The public libraries and the platform layer beneath the WebSocket client, which they link.
set(_kyr_libraries base json http platform websocket binance)
foreach(lib ${_kyr_libraries})
  set_target_properties(kyr_${lib} PROPERTIES EXPORT_NAME ${lib})
endforeach()
list(TRANSFORM _kyr_libraries PREPEND kyr_ OUTPUT_VARIABLE _kyr_library_targets)
install(TARGETS ${_kyr_library_targets} EXPORT kyrTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# Public headers by folder; detail/ and testing/ stay out, except the pure pieces that public headers
# include (the compression streams, frame reader and message buffer behind the extensions and the connection, the
# proxy negotiation behind the proxy settings).
foreach(dir base json http websocket binance platform/net)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyr/${dir}
          COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN detail EXCLUDE PATTERN testing EXCLUDE)
endforeach()
set(KYR_PUBLIC_DETAIL_HEADERS
    websocket/detail/DeflateStream.h websocket/detail/FrameHeader.h websocket/detail/FrameReader.h
    websocket/detail/InflateStream.h websocket/detail/MessageBuffer.h
    websocket/detail/ZLibError.h platform/net/detail/kyrNet_ProxyNegotiation.h)
foreach(header ${KYR_PUBLIC_DETAIL_HEADERS})
  get_filename_component(_kyr_header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyr/${_kyr_header_dir}
          COMPONENT development)
endforeach()

# The version header, written by the build.
install(FILES ${PROJECT_BINARY_DIR}/include/base/kyrBase_Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyr/base
        COMPONENT development)

set(_kyr_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kyr)
install(EXPORT kyrTargets NAMESPACE kyr:: DESTINATION ${_kyr_cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/kyrConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/kyrConfig.cmake INSTALL_DESTINATION ${_kyr_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/kyrConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kyrConfig.cmake ${PROJECT_BINARY_DIR}/packaging/kyrConfigVersion.cmake
        DESTINATION ${_kyr_cmake_dir} COMPONENT development)

# pkg-config: the prefix is found from the file's own place, so the same file serves every prefix.
file(RELATIVE_PATH KYR_PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KYR_PC_PREFIX_FROM_PCFILEDIR "${KYR_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kyr.pc.in ${PROJECT_BINARY_DIR}/packaging/kyr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kyr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# ---- programs ----------------------------------------------------------------------------------------

foreach(program tradebar kyr-ws ticker-tail exchange-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

if(TARGET tradebar)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${KYR_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT runtime)
  string(TIMESTAMP KYR_RELEASE_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH when set
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${KYR_APP_ID}.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/packaging/${KYR_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${KYR_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT runtime)

  # The icon: the drawn SVG, and the hicolor theme's PNG sizes made from it.
  set(_kyr_icon_svg ${PROJECT_SOURCE_DIR}/packaging/tradebar.svg)
  install(FILES ${_kyr_icon_svg} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
          RENAME ${KYR_APP_ID}.svg COMPONENT runtime)
  find_program(KYR_RSVG_CONVERT rsvg-convert)
  if(KYR_RSVG_CONVERT)
    set(_kyr_icons)
    foreach(size 16 24 32 48 64 128 256)
      set(_png ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}/${KYR_APP_ID}.png)
      add_custom_command(OUTPUT ${_png} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}
                         COMMAND ${KYR_RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_kyr_icon_svg}
                         DEPENDS ${_kyr_icon_svg} VERBATIM)
      list(APPEND _kyr_icons ${_png})
      install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
              COMPONENT runtime)
    endforeach()
    add_custom_target(kyr_icons ALL DEPENDS ${_kyr_icons})
  else()
    message(WARNING "rsvg-convert (librsvg2-bin) not found: only the scalable icon is installed")
  endif()
endif()

# Man pages, made from each program's --help and --version.
find_program(KYR_HELP2MAN help2man)
if(KYR_HELP2MAN)
  set(_kyr_man_pages)
  set(_kyr_man_name_tradebar "trading toolbar for the Binance exchange")
  set(_kyr_man_name_kyr-ws "command-line WebSocket client")
  set(_kyr_man_name_ticker-tail "follow a Binance symbol's last price, place orders and follow the account from a shell")
  set(_kyr_man_name_exchange-sim "local Binance exchange simulator for tests and demo mode")
  foreach(program tradebar kyr-ws ticker-tail exchange-sim)
    if(TARGET ${program})
      set(_man ${PROJECT_BINARY_DIR}/packaging/man/${program}.1)
      add_custom_command(OUTPUT ${_man}.gz COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
                         COMMAND ${KYR_HELP2MAN} --no-info --no-discard-stderr --section 1
                                 "--name=${_kyr_man_name_${program}}" --output ${_man} $<TARGET_FILE:${program}>
                         COMMAND gzip -n -9 -f ${_man}
                         DEPENDS ${program} VERBATIM)
      list(APPEND _kyr_man_pages ${_man}.gz)
      install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
    endif()
  endforeach()
  add_custom_target(kyr_man_pages ALL DEPENDS ${_kyr_man_pages})
else()
  message(WARNING "help2man not found: no man pages are made")
endif()

# The user guide: Markdown to HTML for the login dialog's link, beside its screenshots. The build tree's
# copy (build/<preset>/docs/) is the one a program run from the build tree opens.
find_program(KYR_MARKDOWN markdown_py)
set(_kyr_guide_images)
foreach(image confirm docked-left docked-top floating health open-orders)
  list(APPEND _kyr_guide_images ${PROJECT_SOURCE_DIR}/docs/images/tradebar-${image}.png
       ${PROJECT_SOURCE_DIR}/docs/images/tradebar-${image}@2x.png)
endforeach()
foreach(image filled login refused stale symbols)
  list(APPEND _kyr_guide_images ${PROJECT_SOURCE_DIR}/docs/images/tradebar-${image}.png)
endforeach()
set(_kyr_guide_md ${PROJECT_SOURCE_DIR}/docs/user-guide.md)
set(_kyr_guide_html ${PROJECT_BINARY_DIR}/docs/user-guide.html)
if(KYR_MARKDOWN)
  add_custom_command(OUTPUT ${_kyr_guide_html}
                     COMMAND ${CMAKE_COMMAND} -DMARKDOWN=${KYR_MARKDOWN} -DINPUT=${_kyr_guide_md}
                             -DOUTPUT=${_kyr_guide_html} -DVERSION=${PROJECT_VERSION}
                             -P ${PROJECT_SOURCE_DIR}/cmake/KyrRenderGuide.cmake
                     COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/docs/images
                             ${PROJECT_BINARY_DIR}/docs/images
                     DEPENDS ${_kyr_guide_md} ${_kyr_guide_images} ${PROJECT_SOURCE_DIR}/cmake/KyrRenderGuide.cmake
                     VERBATIM)
  add_custom_target(kyr_user_guide ALL DEPENDS ${_kyr_guide_html})
  install(FILES ${_kyr_guide_html} DESTINATION ${KYR_DOCDIR} COMPONENT runtime)
else()
  message(WARNING "markdown_py (python3-markdown) not found: the user guide is installed as Markdown only")
endif()
install(FILES ${_kyr_guide_md} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KYR_DOCDIR} COMPONENT runtime)
install(FILES ${_kyr_guide_images} DESTINATION ${KYR_DOCDIR}/images COMPONENT runtime)
foreach(licence LICENSE COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${licence})
    install(FILES ${PROJECT_SOURCE_DIR}/${licence} DESTINATION ${KYR_DOCDIR} RENAME copyright COMPONENT runtime)
  endif()
endforeach()

# ---- Debian packages (make package) ------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tradebar)
set(CPACK_PACKAGE_VENDOR kyr)
set(CPACK_PACKAGE_CONTACT "${KYR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KYR_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tradebar)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# The shared libraries the programs link (Qt 6, libcurl, OpenSSL, zlib, libsecret, xcb) as dpkg-shlibdeps
# finds them; a keyring to keep the API keys in is recommended.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The WebSocket client opens libssl on its first TLS session rather than linking it, so dpkg-shlibdeps
# cannot see that kyr-ws needs it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libssl3")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Trading toolbar for the Binance exchange
A one-row, always-on-top bar that shows the live price of one symbol and places market, limit,
stop and stop-limit orders with eight configurable buttons; it floats or docks to a screen edge.
With kyr-ws (a command-line WebSocket client), ticker-tail (the bar's exchange client in a shell)
and exchange-sim (a local exchange for demo mode and tests).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkyr-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev (>= 3), libssl3, zlib1g-dev, libcurl4-openssl-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "WebSocket, HTTP, JSON and Binance client libraries (static, C++20)
The kyr network component family as static libraries with their headers, a CMake package
(find_package(kyr): kyr::base, kyr::json, kyr::http, kyr::websocket, kyr::binance) and a
pkg-config file (kyr).")

include(CPack)
