# Windows dependencies: static libraries that scripts/setup-windows builds
# from Debian's source packages into DKL_WIN_PREFIX, plus the system's DLLs.
if(NOT DKL_WIN_PREFIX)
  message(FATAL_ERROR "Configure the Windows build with a preset (cmake/toolchains/*.cmake)")
endif()

# GCC 12's -Wrestrict misfires on std::string concatenation inlined at -O3
# (GCC bug 105651); the release build treats warnings as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# The launcher's icon, manifest and version information.
enable_language(RC)

# Self-contained programs: only system DLLs are imported.
add_link_options(-static -static-libgcc -static-libstdc++)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 __USE_MINGW_ANSI_STDIO=1)

# Its package also provides the LibLZMA::LibLZMA name the modules use.
find_package(liblzma CONFIG REQUIRED)

# The static zlib, never its import library.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)

find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
add_library(sodium_static INTERFACE)
target_include_directories(sodium_static INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(sodium_static INTERFACE ${SODIUM_LIBRARY})
target_compile_definitions(sodium_static INTERFACE SODIUM_STATIC)

# nlohmann-json is header-only: Debian's copy serves both platforms. Only
# its own folder is put on the include path, never the host's /usr/include.
find_path(DKL_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_nl ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_nl})
file(CREATE_LINK ${DKL_NLOHMANN_DIR}/nlohmann ${_nl}/nlohmann SYMBOLIC)
add_library(nlohmann_json_host INTERFACE)
target_include_directories(nlohmann_json_host SYSTEM INTERFACE ${_nl})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_host)

set(DKL_SYS_CONFIG crypt32)
set(DKL_SYS_NET winhttp crypt32 bcrypt ws2_32 iphlpapi sodium_static)
set(DKL_SYS_GAME ole32 shell32 uuid)
set(DKL_SYS_REPORT ole32 oleaut32 wbemuuid uuid)

# Dear ImGui with its Win32 and Direct3D 9 back-ends (cmake/ImGui.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ImGui.cmake)

# News pictures: the system's Windows Imaging Component.
set(DKL_SYS_IMAGES windowscodecs ole32 uuid)
set(DKL_SYS_GFX imgui d3d9 dwmapi)
set(DKL_GUI ON)
