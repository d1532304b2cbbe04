# dkl_module(<folder> SOURCES ... [DEPS ...] [PLATFORM ...])
# Builds src/<folder> into the static library dkl_<folder> and adds it to
# dkl::core. PLATFORM lists base names: "foo" adds foo_posix.cpp (or later
# foo_win32.cpp) depending on the target platform.
function(dkl_module folder)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PLATFORM;PRIVATE_DEPS" ${ARGN})
  set(srcs ${M_SOURCES})
  foreach(base ${M_PLATFORM})
    list(APPEND srcs ${base}_${DKL_PLATFORM_SUFFIX}.cpp)
  endforeach()
  set(target dkl_${folder})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(dkl_core INTERFACE ${target})
endfunction()
