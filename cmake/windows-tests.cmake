# The Windows build's tests, which CTest runs under Wine through the toolchain's emulator.
# cmake/windows-core.cmake includes this file; the top-level CMakeLists.txt calls
# tess_windows_tests() once the core's targets exist. Each test program lists its tests when CTest
# starts (PRE_TEST): under Wine, then with the server scripts/test-windows keeps.
#
# TESS_WINDOWS_ALL_TESTS (on by default): every test of the core, as on Linux and against the same
# real servers on 127.0.0.1: the helpers of tests/support as tess_testsupport, the headless driver
# tess_headless, and one program per tests/<module>_test.cpp and tests/scenarios/<name>_test.cpp,
# but for the GTK shell's
# body_stream_test. Tests of what only exists on Linux (tmpfs mounts, root's immutable files, the
# release tool, GNOME's proxy settings) skip themselves there and say why. Off, only the tests
# that need none of the helpers' sources: runtime_test, window_test, close_stages_test,
# window_session_test, byte_ranges_test and platform_test (and the WebView2 adapter's).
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
  # The game window's own parts, with real windows (Wine's) and the test's settings object.
  if(TARGET tess_webview2_window)
    add_executable(webview2_window_test ${PROJECT_SOURCE_DIR}/tests/webview2_window_test.cpp)
    target_link_libraries(webview2_window_test PRIVATE tess_webview2_window GTest::gtest
                                                       GTest::gtest_main)
    gtest_discover_tests(webview2_window_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The installer's tests (tests/installer_test.cpp): the real program at two versions (the
# project's, and tess-desktop-next.exe at TESS_E2E_NEXT_VERSION, which shell/webview2 builds when
# there are tests), each laid out as an installation with a seed of its own and made into its
# installer by the release tool, signed with the end-to-end tests' key; beside them what an update
# must refuse (the newer installer signed with another key, the newer version's Linux package).
# They install into the user's folders of a Wine prefix of their own (wine-prefix-installer), one
# test at a time.
function(tess_installer_tests)
  set(dir ${PROJECT_BINARY_DIR}/installer-test)
  set(key_dir ${PROJECT_SOURCE_DIR}/tests/e2e/update-key)
  set(release_tool ${PROJECT_SOURCE_DIR}/tools/tess-release)
  set(release_inputs ${release_tool} ${PROJECT_SOURCE_DIR}/shell/webview2/installer.nsi
                     ${key_dir}/e2e.key)
  # Seeds that share one blob and differ in another, so that an update both keeps and replaces;
  # the newer one also has a folder that the older one lacks.
  string(SHA256 shared "shared blob")
  foreach(side old new)
    string(SHA256 own "${side} blob")
    file(CONFIGURE OUTPUT ${dir}/${side}-seed/seed.json CONTENT "{}\n")
    file(CONFIGURE OUTPUT ${dir}/${side}-seed/blobs/${shared} CONTENT "shared blob")
    file(CONFIGURE OUTPUT ${dir}/${side}-seed/blobs/${own} CONTENT "${side} blob")
    set(${side}_seed ${dir}/${side}-seed/seed.json ${dir}/${side}-seed/blobs/${shared}
                     ${dir}/${side}-seed/blobs/${own})
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/new-seed/credits/team.txt CONTENT "the team")
  list(APPEND new_seed ${dir}/new-seed/credits/team.txt)
  set(outputs)
  foreach(side old new)
    if(side STREQUAL "old")
      set(program tess-desktop)
      set(version ${TESS_VERSION})
    else()
      set(program tess-desktop-next)
      set(version ${TESS_E2E_NEXT_VERSION})
    endif()
    set(installation ${dir}/${side}/installation)
    set(installer ${dir}/${side}/out/tessary-${version}-windows-x86_64-setup.exe)
    add_custom_command(
      OUTPUT ${installer} ${installer}.minisig
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${installation} ${dir}/${side}/out
      COMMAND ${CMAKE_COMMAND} -E make_directory ${installation}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${installation}/tess-desktop.exe
      # Without its debugging information, as a release build is: a tenth of the size to install.
      COMMAND ${CMAKE_STRIP} ${installation}/tess-desktop.exe
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_DIR:${program}>/WebView2Loader.dll
              ${installation}/WebView2Loader.dll
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${dir}/${side}-seed ${installation}/seed
      COMMAND ${release_tool} --platform windows-x86_64 --install-dir ${installation}
              --app-id ${TESS_APP_ID} --version ${version} --secret-key ${key_dir}/e2e.key
              --base-url http://127.0.0.1/desktop --out ${dir}/${side}/out
      DEPENDS ${program} ${${side}_seed} ${release_inputs}
      COMMENT "The installer of version ${version} for the installer's tests"
      VERBATIM)
    list(APPEND outputs ${installer})
  endforeach()
  set(next_installer ${dir}/new/out/tessary-${TESS_E2E_NEXT_VERSION}-windows-x86_64-setup.exe)
  add_custom_command(
    OUTPUT ${dir}/other-key.minisig
    COMMAND minisign -G -f -W -p ${dir}/other-key.pub -s ${dir}/other-key.key
    COMMAND minisign -S -s ${dir}/other-key.key -m ${next_installer} -x ${dir}/other-key.minisig
            -t "timestamp:0 file:setup.exe version:${TESS_E2E_NEXT_VERSION} platform:windows-x86_64"
    DEPENDS ${next_installer}
    COMMENT "The newer installer signed with another key"
    VERBATIM)
  set(linux_package ${dir}/linux/tessary-${TESS_E2E_NEXT_VERSION}-linux-x86_64.tar.gz)
  add_custom_command(
    OUTPUT ${linux_package}
    COMMAND ${release_tool} --install-dir ${dir}/new/installation
            --version ${TESS_E2E_NEXT_VERSION} --secret-key ${key_dir}/e2e.key
            --base-url http://127.0.0.1/desktop --out ${dir}/linux
    DEPENDS ${next_installer} ${release_inputs}
    COMMENT "A Linux package of the newer version"
    VERBATIM)
  # A large release of the newer version: its installation and 200 more files, 50 MB that do
  # not compress, for the tests that stop an install in the middle or fill a disk with it.
  set(big ${dir}/big/installation)
  set(big_installer ${dir}/big/out/tessary-${TESS_E2E_NEXT_VERSION}-windows-x86_64-setup.exe)
  file(CONFIGURE OUTPUT ${dir}/write-extras.py @ONLY CONTENT [=[
import os
import random
import sys

folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder, exist_ok=True)
bytes_of = random.Random(7)
for i in range(count):
    with open(os.path.join(folder, f"level-{i:03}.pak"), "wb") as out:
        out.write(bytes_of.randbytes(size))
]=])
  add_custom_command(
    OUTPUT ${big_installer}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${big} ${dir}/big/out
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${dir}/new/installation ${big}
    COMMAND python3 ${dir}/write-extras.py ${big}/levels 200 262144
    COMMAND ${release_tool} --platform windows-x86_64 --install-dir ${big}
            --app-id ${TESS_APP_ID} --version ${TESS_E2E_NEXT_VERSION} --secret-key ${key_dir}/e2e.key
            --base-url http://127.0.0.1/desktop --out ${dir}/big/out
    DEPENDS ${next_installer} ${release_inputs}
    COMMENT "A large installer of version ${TESS_E2E_NEXT_VERSION} for the installer's tests"
    VERBATIM)
  add_custom_target(installer_test_releases
                    DEPENDS ${outputs} ${dir}/other-key.minisig ${linux_package} ${big_installer})

  add_executable(installer_test ${PROJECT_SOURCE_DIR}/tests/installer_test.cpp)
  target_link_libraries(installer_test PRIVATE tess_core GTest::gtest GTest::gtest_main user32)
  target_compile_definitions(installer_test PRIVATE
                             TESS_INSTALLER_TEST_DIR="${dir}"
                             TESS_OLD_VERSION="${TESS_VERSION}"
                             TESS_NEW_VERSION="${TESS_E2E_NEXT_VERSION}"
                             TESS_APP_ID="${TESS_APP_ID}"
                             TESS_E2E_UPDATER_PUBKEY="${TESS_E2E_UPDATER_PUBKEY}")
  add_dependencies(installer_test installer_test_releases)
  # The test's output goes to CTest through a file: what Wine starts for a test (its services, the
  # program an installer started) can outlive the test, and would hold CTest's pipe open for as
  # long as it runs.
  set(wine_run ${PROJECT_BINARY_DIR}/wine-run-installer)
  # It also gives the tests a small disk, drive T: of the prefix: a 16 MB tmpfs mounted for the
  # test's run (where mounting is allowed: as root), on which an install runs out of space.
  file(CONFIGURE OUTPUT ${wine_run} @ONLY CONTENT [=[#!/bin/sh
prefix='@PROJECT_BINARY_DIR@/wine-prefix-installer'
small='@PROJECT_BINARY_DIR@/installer-small-disk'
mkdir -p "$small"
mounted=0
if ! mountpoint -q "$small" && mount -t tmpfs -o size=16m tess-small-disk "$small" 2>/dev/null; then
  mounted=1
fi
if [ -d "$prefix/dosdevices" ]; then ln -sfn "$small" "$prefix/dosdevices/t:"; fi
out=$(mktemp)
'@PROJECT_SOURCE_DIR@/cmake/wine-run' "$prefix" "$@" >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
if [ "$mounted" = 1 ]; then umount -l "$small"; fi
exit $status
]=])
  file(CHMOD ${wine_run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set_target_properties(installer_test PROPERTIES CROSSCOMPILING_EMULATOR ${wine_run})
  # The stopped installs' test runs a large install some twenty times: minutes on a small machine.
  gtest_discover_tests(installer_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 900 LABELS installer
                                  RESOURCE_LOCK tess_windows_installation)
endfunction()

function(tess_windows_tests)
  enable_testing()
  include(GoogleTest)
  set(tests_dir ${PROJECT_SOURCE_DIR}/tests)

  if(NOT TESS_WINDOWS_ALL_TESTS)
    foreach(test_name runtime_test window_test close_stages_test window_session_test
                      byte_ranges_test window_placement_test page_language_test platform_test)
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
    if(TARGET tess-desktop-next)
      tess_installer_tests()
    endif()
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

  # One executable per module test and per scenario (tests/scenarios/), as on Linux. The
  # publishing tools' tests need the tools, which are built for Linux only so far.
  file(GLOB test_sources CONFIGURE_DEPENDS ${tests_dir}/*_test.cpp ${tests_dir}/scenarios/*_test.cpp)
  list(FILTER test_sources EXCLUDE REGEX "/body_stream_test\\.cpp$")
  # The Windows page script's test runs it in Node.js on Linux; the WebView2 adapter's test links
  # the shell's adapter, and the installer's needs the program and its installers (below).
  list(FILTER test_sources EXCLUDE REGEX "/(page_scripts|webview2_adapter|webview2_window|installer)_test\\.cpp$")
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
  if(TARGET tess-desktop-next)
    tess_installer_tests()
  endif()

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
