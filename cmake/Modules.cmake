# The launcher is built as one static library per layer, bottom first. Each
# library links only the layers below it and there is no link group, so a
# call upwards fails to link; cmake/CheckLayers.cmake also refuses an
# include upwards (at configure time and as the test layering_includes).
#
#   util → config → net → {account, update, game, report}  (no g_ state)
#        → state (app/state.cpp) → flows (code that reads or writes g_ state)
#        → gfx → ui → app → the dklauncher executable
#
# account, update, game and report are siblings: none of them sees another.
set(DKL_LAYER_RANKS util=0 config=1 net=2 account=3 update=3 game=3 report=3 state=4 flows=5
                    gfx=6 ui=7 app=8)

include(${CMAKE_CURRENT_LIST_DIR}/LayerRank.cmake)

function(_dkl_rank layer out)
  dkl_layer_rank(${layer} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "unknown layer '${layer}'")
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# Keeps the current platform's files: *_posix.cpp here, *_win32.cpp on Windows.
function(_dkl_platform_filter var)
  set(l ${${var}})
  if(WIN32)
    list(FILTER l EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER l EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${var} ${l} PARENT_SCOPE)
endfunction()

# On Windows every platform file of a folder the build compiles needs its
# Windows sibling; a missing one stops the configuration with its name
# rather than leaving a hole that shows up as an undefined reference.
function(_dkl_check_siblings folder dir excluded)
  if(NOT WIN32)
    return()
  endif()
  file(GLOB posix RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*_posix.cpp)
  set(missing "")
  foreach(f ${posix})
    string(REGEX REPLACE "_posix\\.cpp$" "_win32.cpp" sibling ${f})
    if(NOT f IN_LIST excluded AND NOT EXISTS ${dir}/${sibling})
      list(APPEND missing "src/${folder}/${f} has no Windows sibling src/${folder}/${sibling}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Windows build:\n  ${text}")
  endif()
endfunction()

function(_dkl_make_library target srcs deps private_deps)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${deps} Threads::Threads PRIVATE ${private_deps})
  else()
    # Header-only for now.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${deps} Threads::Threads)
  endif()
endfunction()

# Every dkl_* library named in DEPS must sit below the layer.
function(_dkl_check_deps layer)
  _dkl_rank(${layer} mine)
  foreach(d ${ARGN})
    if(d MATCHES "^dkl_(.+)$")
      _dkl_rank(${CMAKE_MATCH_1} theirs)
      if(NOT theirs LESS mine)
        message(FATAL_ERROR "dkl_${layer} may link only lower layers, not ${d}")
      endif()
    endif()
  endforeach()
endfunction()

# dkl_module(<folder> [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE ...]
#            [STATE files...] [FLOWS files...])
# Builds every .cpp of src/<folder> into the static library dkl_<folder>, the
# layer of the same name. A new file dropped into the folder is built there.
# STATE and FLOWS name the folder's files that belong to those higher layers
# instead: their .cpp files go into dkl_state / dkl_flows, and a header named
# there counts as that layer for the include check (a header not named
# belongs to its folder's layer). EXCLUDE names files that belong to an
# executable instead (for example main_posix.cpp). HANDED_ONLY builds only
# the STATE and FLOWS files and no library of the folder's own (the Windows
# build, which has no window layer yet, takes only app/state.cpp).
function(dkl_module folder)
  cmake_parse_arguments(M "HANDED_ONLY" "" "DEPS;PRIVATE_DEPS;EXCLUDE;STATE;FLOWS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT M_HANDED_ONLY)
    _dkl_check_siblings(${folder} ${dir} "${M_EXCLUDE}")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
  _dkl_platform_filter(srcs)
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${ex})
    set_property(GLOBAL APPEND PROPERTY DKL_FILE_LAYERS "${folder}/${ex}=app")
  endforeach()
  foreach(layer STATE FLOWS)
    string(TOLOWER ${layer} lname)
    foreach(f ${M_${layer}})
      if(NOT EXISTS ${dir}/${f})
        message(FATAL_ERROR "src/${folder}/${f} is named in ${layer} but does not exist")
      endif()
      set_property(GLOBAL APPEND PROPERTY DKL_FILE_LAYERS "${folder}/${f}=${lname}")
      if(f MATCHES "\\.(cpp|c)$")
        list(REMOVE_ITEM srcs ${dir}/${f})
        set(one ${dir}/${f})
        _dkl_platform_filter(one)
        set_property(GLOBAL APPEND PROPERTY DKL_LAYER_SRCS_${lname} ${one})
      endif()
    endforeach()
  endforeach()
  if(M_HANDED_ONLY)
    return()
  endif()
  _dkl_check_deps(${folder} ${M_DEPS} ${M_PRIVATE_DEPS})
  _dkl_make_library(dkl_${folder} "${srcs}" "${M_DEPS}" "${M_PRIVATE_DEPS}")
  set_property(GLOBAL APPEND PROPERTY DKL_FOLDER_LAYERS "${folder}=${folder}")
endfunction()

# dkl_layer(<state|flows> DEPS ...): the layers made of files that other
# folders hand over with STATE / FLOWS.
function(dkl_layer layer)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  get_property(srcs GLOBAL PROPERTY DKL_LAYER_SRCS_${layer})
  _dkl_check_deps(${layer} ${M_DEPS})
  _dkl_make_library(dkl_${layer} "${srcs}" "${M_DEPS}" "")
endfunction()

# One small program per layer that links the whole layer (every object,
# used or not) against the layers below it: a call upwards anywhere in a
# layer fails the build with an undefined reference, even where the
# launcher itself would find the symbol because another layer pulled it in.
function(dkl_link_checks)
  set(main ${CMAKE_BINARY_DIR}/link_check_main.cpp)
  file(WRITE ${main} "int main() { return 0; }\n")
  foreach(pair ${DKL_LAYER_RANKS})
    string(REGEX REPLACE "=.*" "" layer ${pair})
    if(NOT TARGET dkl_${layer})
      continue()
    endif()
    get_target_property(type dkl_${layer} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      add_executable(dkl_linkcheck_${layer} ${main})
      target_link_libraries(dkl_linkcheck_${layer} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,dkl_${layer}>")
      set_target_properties(dkl_linkcheck_${layer} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                              ${CMAKE_BINARY_DIR}/linkcheck)
    endif()
  endforeach()
endfunction()

# Writes the layer map for cmake/CheckLayers.cmake, runs the check once now
# and registers it as a test, so an include added later is caught too.
function(dkl_finish_layers)
  get_property(files GLOBAL PROPERTY DKL_FILE_LAYERS)
  get_property(folders GLOBAL PROPERTY DKL_FOLDER_LAYERS)
  set(map ${CMAKE_BINARY_DIR}/dkl_layers.cmake)
  file(WRITE ${map} "set(DKL_LAYER_RANKS \"${DKL_LAYER_RANKS}\")\n"
                    "set(DKL_FILE_LAYERS \"${files}\")\nset(DKL_FOLDER_LAYERS \"${folders}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMAP=${map} -DSRC=${CMAKE_SOURCE_DIR}/src
                          -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${out}")
  endif()
  set_property(GLOBAL PROPERTY DKL_LAYER_MAP ${map})
endfunction()
