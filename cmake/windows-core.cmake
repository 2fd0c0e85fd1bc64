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

# The tests, set up by tess_windows_tests() once the core's targets exist: those of the portable
# modules, or with TESS_WINDOWS_ALL_TESTS every test of the core (cmake/windows-tests.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/windows-tests.cmake)
