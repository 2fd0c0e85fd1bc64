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
  if(TARGET tess-desktop-next)
    tess_installer_tests()
  endif()
endfunction()

# The installer's tests (tests/installer_test.cpp): the real program at two versions (the
# project's, and tess-desktop-next.exe at TESS_E2E_NEXT_VERSION, which shell/webview2 builds when
# there are tests), each laid out as an installation
# with a seed of its own and made into its installer by the release tool, signed with the
# end-to-end tests' key; beside them what an update must refuse (the newer installer signed with
# another key, the newer version's Linux package). They install into the user's folders of a Wine
# prefix of their own (wine-prefix-installer), one test at a time.
function(tess_installer_tests)
  set(dir ${PROJECT_BINARY_DIR}/installer-test)
  set(key_dir ${PROJECT_SOURCE_DIR}/tests/e2e/update-key)
  set(release_tool ${PROJECT_SOURCE_DIR}/tools/tess-release)
  set(release_inputs ${release_tool} ${PROJECT_SOURCE_DIR}/shell/webview2/installer.nsi
                     ${key_dir}/e2e.key)
  # Seeds that share one blob and differ in another, so that an update both keeps and replaces.
  string(SHA256 shared "shared blob")
  foreach(side old new)
    string(SHA256 own "${side} blob")
    file(CONFIGURE OUTPUT ${dir}/${side}-seed/seed.json CONTENT "{}\n")
    file(CONFIGURE OUTPUT ${dir}/${side}-seed/blobs/${shared} CONTENT "shared blob")
    file(CONFIGURE OUTPUT ${dir}/${side}-seed/blobs/${own} CONTENT "${side} blob")
    set(${side}_seed ${dir}/${side}-seed/seed.json ${dir}/${side}-seed/blobs/${shared}
                     ${dir}/${side}-seed/blobs/${own})
  endforeach()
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
  add_custom_target(installer_test_releases
                    DEPENDS ${outputs} ${dir}/other-key.minisig ${linux_package})

  add_executable(installer_test ${PROJECT_SOURCE_DIR}/tests/installer_test.cpp)
  target_link_libraries(installer_test PRIVATE tess_core GTest::gtest GTest::gtest_main user32)
  target_compile_definitions(installer_test PRIVATE
                             TESS_INSTALLER_TEST_DIR="${dir}"
                             TESS_OLD_VERSION="${TESS_VERSION}"
                             TESS_NEW_VERSION="${TESS_E2E_NEXT_VERSION}"
                             TESS_APP_ID="${TESS_APP_ID}"
                             TESS_E2E_UPDATER_PUBKEY="${TESS_E2E_UPDATER_PUBKEY}")
  add_dependencies(installer_test installer_test_releases)
  set(wine_run ${PROJECT_BINARY_DIR}/wine-run-installer)
  file(CONFIGURE OUTPUT ${wine_run} CONTENT
       "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/cmake/wine-run' '${PROJECT_BINARY_DIR}/wine-prefix-installer' \"$@\"\n")
  file(CHMOD ${wine_run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set_target_properties(installer_test PROPERTIES CROSSCOMPILING_EMULATOR ${wine_run})
  gtest_discover_tests(installer_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 LABELS installer
                                  RESOURCE_LOCK tess_windows_installation)
endfunction()
