# Cross build for Windows (i686) with mingw-w64 (posix threads).
# Dependencies come from the prefix scripts/setup-windows fills:
# DKL_WIN_DEPS (cache or environment), by default the user's cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DKL_WIN_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${DKL_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DKL_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DKL_WIN_TRIPLE}-windres)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
