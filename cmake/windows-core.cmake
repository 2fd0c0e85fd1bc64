# The Windows build (WIN32, cross-compiled with cmake/mingw-w64-x86_64.cmake; scripts/build-windows):
# the libraries the core links (src/CMakeLists.txt builds the core itself, with the Windows half
# of its platform layer), and the tests, which CTest runs under Wine (the toolchain's emulator).
#
# Libraries come from TESS_WINDOWS_DEPS (scripts/windows-deps): curl (Schannel), libsodium,
# libarchive, brotli and googletest cross-built static, MinGW's zlib, and an include folder of the
# header-only libraries (Asio, nlohmann-json, fmt used header-only).

if(NOT TESS_WINDOWS_DEPS OR NOT EXISTS "${TESS_WINDOWS_DEPS}/stamp")
  message(FATAL_ERROR "No Windows libraries in '${TESS_WINDOWS_DEPS}': run scripts/windows-deps "
                      "(or configure with scripts/build-windows)")
endif()

# Windows 10 APIs; <windows.h> without its min/max macros. Libraries linked statically declare
# their functions without dllimport.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX FMT_HEADER_ONLY CURL_STATICLIB
                        LIBARCHIVE_STATIC SODIUM_STATIC)
include_directories(SYSTEM ${TESS_WINDOWS_DEPS}/include)

# The cross-built static libraries, as imported targets with what each needs of Windows.
function(tess_windows_library target name)
  find_library(TESS_WINDOWS_LIB_${name} NAMES lib${name}.a REQUIRED NO_CMAKE_SYSTEM_PATH
               PATHS ${TESS_WINDOWS_DEPS}/prefix/lib /usr/${TESS_MINGW_HOST}/lib)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${TESS_WINDOWS_LIB_${name}}
                        INTERFACE_INCLUDE_DIRECTORIES ${TESS_WINDOWS_DEPS}/prefix/include)
  target_link_libraries(${target} INTERFACE ${ARGN})
endfunction()
tess_windows_library(tess_win_zlib z)
tess_windows_library(tess_win_brotlicommon brotlicommon)
tess_windows_library(tess_win_brotlidec brotlidec tess_win_brotlicommon)
tess_windows_library(tess_win_brotlienc brotlienc tess_win_brotlicommon)
tess_windows_library(tess_win_sodium sodium advapi32)
tess_windows_library(tess_win_archive archive tess_win_zlib bcrypt)
tess_windows_library(tess_win_curl curl tess_win_brotlidec tess_win_zlib ws2_32 crypt32 bcrypt
                     secur32 advapi32)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED CONFIG)

# The core's tests that build for Windows. Each test program lists its tests when CTest starts
# (PRE_TEST): under Wine, then with the server scripts/test-windows keeps.
function(tess_windows_tests)
  enable_testing()
  include(GoogleTest)
  set(TESS_WINDOWS_TESTS runtime_test window_test window_session_test platform_test)
  foreach(test_name ${TESS_WINDOWS_TESTS})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/${test_name}.cpp)
      continue()
    endif()
    add_executable(${test_name} ${PROJECT_SOURCE_DIR}/tests/${test_name}.cpp)
    target_include_directories(${test_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${test_name} PRIVATE tess_core GTest::gtest)
    # The platform layer's test has a main of its own (it is also its own second process).
    if(NOT test_name STREQUAL "platform_test")
      target_link_libraries(${test_name} PRIVATE GTest::gtest_main)
    endif()
    gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endforeach()
  # The window shell's adapter between WebView2's requests and the core's request handler.
  if(TARGET tess_webview2_adapter)
    add_executable(webview2_adapter_test ${PROJECT_SOURCE_DIR}/tests/webview2_adapter_test.cpp)
    target_link_libraries(webview2_adapter_test PRIVATE tess_webview2_adapter GTest::gtest
                                                        GTest::gtest_main)
    gtest_discover_tests(webview2_adapter_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()
