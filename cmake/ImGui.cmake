# Dear ImGui for both builds: compiled here from the source package that
# scripts/setup-imgui unpacks into the user's cache, with the back-ends of
# the platform (GLFW + OpenGL 3 on Linux, Win32 + Direct3D 9 on Windows).
# Gives the static library target `imgui`; <imgui.h> and <backends/...>
# are on its include path.
set(DKL_IMGUI_VERSION 1.90.1)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_imgui_cache $ENV{XDG_CACHE_HOME}/dklauncher)
else()
  set(_imgui_cache $ENV{HOME}/.cache/dklauncher)
endif()
set(DKL_IMGUI_DIR ${_imgui_cache}/imgui-${DKL_IMGUI_VERSION}
    CACHE PATH "Dear ImGui sources (scripts/setup-imgui fetches them)")
if(NOT EXISTS ${DKL_IMGUI_DIR}/.complete)
  message(FATAL_ERROR "Dear ImGui ${DKL_IMGUI_VERSION} sources missing in ${DKL_IMGUI_DIR}: run scripts/setup-imgui")
endif()

if(WIN32)
  set(_imgui_backends imgui_impl_win32.cpp imgui_impl_dx9.cpp)
else()
  set(_imgui_backends imgui_impl_glfw.cpp imgui_impl_opengl3.cpp)
endif()
list(TRANSFORM _imgui_backends PREPEND ${DKL_IMGUI_DIR}/backends/)
add_library(imgui STATIC
  ${DKL_IMGUI_DIR}/imgui.cpp ${DKL_IMGUI_DIR}/imgui_draw.cpp ${DKL_IMGUI_DIR}/imgui_tables.cpp
  ${DKL_IMGUI_DIR}/imgui_widgets.cpp ${DKL_IMGUI_DIR}/imgui_demo.cpp ${_imgui_backends})
target_include_directories(imgui SYSTEM PUBLIC ${DKL_IMGUI_DIR})
# The launcher uses only the current key and input API.
target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_KEYIO)
target_compile_options(imgui PRIVATE -w)
set_target_properties(imgui PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
if(WIN32)
  target_link_libraries(imgui PUBLIC d3d9 dwmapi imm32)
else()
  target_link_libraries(imgui PUBLIC PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
endif()
