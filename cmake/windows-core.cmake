# The Windows build (WIN32, cross-compiled with cmake/mingw-w64-x86_64.cmake; scripts/build-windows):
# the core's modules that compile for Windows as they are, as the library tess_core, and the tests
# of those modules, which CTest runs under Wine (the toolchain's emulator). The other modules still
# call POSIX or Linux facilities directly; they join once they go through a platform layer.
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

# The configuration headers, made as on Linux.
if(TESS_CROSS_ORIGIN_ISOLATED)
  set(TESS_CROSS_ORIGIN_ISOLATED_VALUE true)
else()
  set(TESS_CROSS_ORIGIN_ISOLATED_VALUE false)
endif()
if(TESS_WEB_INSPECTOR)
  set(TESS_WEB_INSPECTOR_VALUE true)
else()
  set(TESS_WEB_INSPECTOR_VALUE false)
endif()
set(tess_generated ${PROJECT_BINARY_DIR}/src/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/app/config.h.in ${tess_generated}/config.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/app/app_version.h.in
               ${tess_generated}/version/app_version.h @ONLY)

# The modules that are portable today: they compile for Windows unchanged and need no module that
# does not (assets, client, manifest and seed compile too, but call the logger, the store, disk
# and net, which do not yet).
set(TESS_WINDOWS_MODULES app/command_line base/json game/protocol base/runtime update/update
                         base/utf8 app/window)
list(TRANSFORM TESS_WINDOWS_MODULES PREPEND ${PROJECT_SOURCE_DIR}/src/ OUTPUT_VARIABLE tess_sources)
list(TRANSFORM tess_sources APPEND .cpp)
# The platform layer's Win32 implementation, in place of posix/.
file(GLOB tess_platform_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(tess_core STATIC ${tess_sources} ${tess_platform_sources})
target_include_directories(tess_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${tess_generated})
target_compile_definitions(tess_core PUBLIC ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Asio's sockets: Winsock and its extensions. (The libraries above are for the modules still to
# come: net, the media origin, the updater.)
target_link_libraries(tess_core PUBLIC Threads::Threads ws2_32 mswsock)
# The platform layer: known folders (shell32, ole32 for CoTaskMemFree) and the per-user proxy
# settings (winhttp).
target_link_libraries(tess_core PUBLIC shell32 ole32 winhttp advapi32)

add_library(tess_version STATIC ${PROJECT_SOURCE_DIR}/src/app/version.cpp)
target_include_directories(tess_version PRIVATE ${tess_generated}/version ${tess_generated})
target_link_libraries(tess_core PUBLIC tess_version)

# The tests: those of the portable modules, or with TESS_WINDOWS_ALL_TESTS every test of the core
# (cmake/windows-tests.cmake).
if(TESS_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-tests.cmake)
endif()
