# Common settings for every target of this project.

include(GNUInstallDirs)

set(KYR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)

# g++ 12 reports impossible overlaps inside std::string concatenation at -O2 and above
# (GCC bug 105651); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KYR_WARNINGS -Wno-restrict)
endif()

if(KYR_SANITIZE)
  string(REPLACE ";" "," _kyr_san "${KYR_SANITIZE}")
  add_compile_options(-fsanitize=${_kyr_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kyr_san})
endif()

# kyr_add_library(name alias SOURCES...): a static library of the component family.
function(kyr_add_library name alias)
  add_library(${name} STATIC ${ARGN})
  add_library(${alias} ALIAS ${name})
  # Installed headers keep their folders under include/kyr: "websocket/kyrWebSocket_Client.h" either way.
  # The generated headers (the version) sit under the build tree's include/ in the same folders.
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                            $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kyr>)
  target_compile_options(${name} PRIVATE ${KYR_WARNINGS} -Werror)
  target_compile_features(${name} PUBLIC cxx_std_20)
endfunction()

# kyr_add_test(name SOURCES... LIBS ...): one GoogleTest program, registered with CTest.
function(kyr_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${KYR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Where the test's own data files sit (__FILE__ may be relative under ccache's base_dir).
  target_compile_definitions(${name} PRIVATE KYR_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(_env)
  if(KYR_SANITIZE MATCHES "thread")
    # Uninstrumented libraries (Qt, GLib, libdbus...) are left out as a whole, and the one suppression
    # file is read; child processes inherit both.
    set(_env ENVIRONMENT
        "TSAN_OPTIONS=ignore_noninstrumented_modules=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${_env})
endfunction()

# kyr_add_tests(SOURCES test_a.cpp test_b.cpp ... LIBS ... LABELS ...): one test program per source file,
# named after it, all with the same libraries.
function(kyr_add_tests)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  foreach(src ${T_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    kyr_add_test(${name} SOURCES ${src} LIBS ${T_LIBS} LABELS ${T_LABELS})
  endforeach()
endfunction()

# kyr_add_fuzzer(name SOURCES... LIBS ...): a libFuzzer target (clang only).
function(kyr_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

if(KYR_BUILD_FUZZ)
  # Coverage instrumentation for everything that a fuzzer links.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kyr_find_required(<Name> DEBIAN <package> [find_package arguments...]): find_package that stops the
# configure with the Debian package to install, rather than leaving a part out or failing at link time.
# A macro, so that the variables find_package sets stay visible to the caller.
macro(kyr_find_required _kfr_name)
  cmake_parse_arguments(_kfr "" "DEBIAN" "" ${ARGN})
  find_package(${_kfr_name} ${_kfr_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${_kfr_name}_FOUND)
    message(FATAL_ERROR "${_kfr_name} was not found: install the Debian package ${_kfr_DEBIAN} "
                        "(scripts/install-deps.sh installs everything the build needs).")
  endif()
endmacro()

# kyr_pkg_required(<prefix> <module> DEBIAN <package>): the same for a pkg-config module, as the
# imported target PkgConfig::<prefix>.
macro(kyr_pkg_required _kpr_prefix _kpr_module)
  cmake_parse_arguments(_kpr "" "DEBIAN" "" ${ARGN})
  kyr_find_required(PkgConfig DEBIAN pkg-config)
  pkg_check_modules(${_kpr_prefix} QUIET IMPORTED_TARGET ${_kpr_module})
  if(NOT ${_kpr_prefix}_FOUND)
    message(FATAL_ERROR "${_kpr_module} was not found: install the Debian package ${_kpr_DEBIAN} "
                        "(scripts/install-deps.sh installs everything the build needs).")
  endif()
endmacro()
