# The Windows build's tests, which CTest runs under Wine through the toolchain's emulator.
# cmake/windows-core.cmake includes this file; the top-level CMakeLists.txt calls
# tess_windows_tests() once the core's targets exist. Each test program lists its tests when CTest
# starts (PRE_TEST): under Wine, then with the server scripts/test-windows keeps.
#
# TESS_WINDOWS_ALL_TESTS (on by default): every test of the core, as on Linux and against the same
# real servers on 127.0.0.1: the helpers of tests/support as tess_testsupport, the headless driver
# tess_headless, and one program per tests/<module>_test.cpp, but for the GTK shell's
# blob_stream_test. Tests of what only exists on Linux (tmpfs mounts, root's immutable files, the
# release tool, GNOME's proxy settings) skip themselves there and say why. Off, only the tests
# that need none of the helpers' sources: runtime_test, window_test, window_session_test and
# platform_test (and the WebView2 adapter's).
option(TESS_WINDOWS_ALL_TESTS "Build every test of the core for Windows" ON)

# The window shell's adapter between WebView2's requests and the core's request handler, with the
# test's own implementations of WebView2's interfaces.
function(tess_webview2_adapter_test)
  if(TARGET tess_webview2_adapter)
    add_executable(webview2_adapter_test ${PROJECT_SOURCE_DIR}/tests/webview2_adapter_test.cpp)
    target_link_libraries(webview2_adapter_test PRIVATE tess_webview2_adapter GTest::gtest
                                                        GTest::gtest_main)
    gtest_discover_tests(webview2_adapter_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

function(tess_windows_tests)
  enable_testing()
  include(GoogleTest)
  set(tests_dir ${PROJECT_SOURCE_DIR}/tests)

  if(NOT TESS_WINDOWS_ALL_TESTS)
    foreach(test_name runtime_test window_test window_session_test platform_test)
      if(NOT EXISTS ${tests_dir}/${test_name}.cpp)
        continue()
      endif()
      add_executable(${test_name} ${tests_dir}/${test_name}.cpp)
      target_include_directories(${test_name} PRIVATE ${tests_dir}/support)
      target_link_libraries(${test_name} PRIVATE tess_core GTest::gtest)
      # The platform layer's test has a main of its own (it is also its own second process).
      if(NOT test_name STREQUAL "platform_test")
        target_link_libraries(${test_name} PRIVATE GTest::gtest_main)
      endif()
      gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 300)
    endforeach()
    tess_webview2_adapter_test()
    return()
  endif()

  # The helpers: sockets over Winsock, child processes by CreateProcessW, the scripted game server
  # (gzip by zlib, brotli by its encoder). cpp-httplib is header-only (from TESS_WINDOWS_DEPS'
  # include folder), without TLS: there is no OpenSSL here. libarchive, libsodium and the brotli
  # decoder are for tests that write packages, hash, or read what the dev server encoded.
  file(GLOB support_sources CONFIGURE_DEPENDS ${tests_dir}/support/*.cpp)
  add_library(tess_testsupport STATIC ${support_sources})
  target_include_directories(tess_testsupport PUBLIC ${tests_dir}/support)
  target_compile_definitions(tess_testsupport PUBLIC CPPHTTPLIB_ZLIB_SUPPORT
                                                     CPPHTTPLIB_BROTLI_SUPPORT)
  target_link_libraries(tess_testsupport PUBLIC tess_core GTest::gtest tess_win_brotlienc
                        tess_win_brotlidec tess_win_zlib tess_win_archive tess_win_sodium ws2_32
                        shell32 ole32 uuid)

  # The headless core as a program, for tests that need a process per start. Only those wait for
  # it to be built, so that any other test program can be built by name while the core is being
  # ported.
  add_executable(tess_headless ${tests_dir}/driver/tess_headless.cpp)
  target_link_libraries(tess_headless PRIVATE tess_core shell32)
  target_compile_definitions(tess_testsupport PUBLIC
                             TESS_HEADLESS_PATH="$<TARGET_FILE:tess_headless>")

  # One executable per module test, as on Linux. The publishing tools' tests need the tools,
  # which are built for Linux only so far.
  file(GLOB test_sources CONFIGURE_DEPENDS ${tests_dir}/*_test.cpp)
  list(FILTER test_sources EXCLUDE REGEX "/blob_stream_test\\.cpp$")
  # The Windows page script's test runs it in Node.js on Linux; the WebView2 adapter's test links
  # the shell's adapter (below).
  list(FILTER test_sources EXCLUDE REGEX "/(page_scripts|webview2_adapter)_test\\.cpp$")
  if(NOT TARGET tess_publish)
    list(FILTER test_sources EXCLUDE REGEX "/publish_test\\.cpp$")
  endif()
  foreach(test_source ${test_sources})
    get_filename_component(test_name ${test_source} NAME_WE)
    add_executable(${test_name} ${test_source})
    if(test_name STREQUAL "platform_test")
      # A main of its own: the program is also the second process its tests start.
      target_link_libraries(${test_name} PRIVATE tess_core GTest::gtest)
    else()
      target_link_libraries(${test_name} PRIVATE tess_testsupport GTest::gtest_main)
    endif()
    if(test_name MATCHES "^(crash|startup)_test$")
      add_dependencies(${test_name} tess_headless)
    endif()
    if(test_name STREQUAL "crash_test")
      gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 600 LABELS crash)
    else()
      gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 300)
    endif()
  endforeach()

  tess_webview2_adapter_test()

  # The release tool's tests name the tool and the test key (they skip themselves on Windows).
  target_compile_definitions(release_test PRIVATE
    TESS_RELEASE_TOOL="${PROJECT_SOURCE_DIR}/tools/tess-release"
    TESS_E2E_UPDATE_KEY_DIR="${tests_dir}/e2e/update-key")
  if(TARGET publish_test)
    target_link_libraries(publish_test PRIVATE tess_publish)
  endif()
  if(TARGET tess-publish AND TARGET tess-devserver)
    foreach(test_name publish_test devserver_test)
      if(TARGET ${test_name})
        target_compile_definitions(${test_name} PRIVATE
          TESS_PUBLISH_EXE="$<TARGET_FILE:tess-publish>"
          TESS_DEVSERVER_EXE="$<TARGET_FILE:tess-devserver>"
          TESS_DEMO_DIR="${PROJECT_SOURCE_DIR}/demo")
        add_dependencies(${test_name} tess-publish tess-devserver)
      endif()
    endforeach()
  endif()
endfunction()
