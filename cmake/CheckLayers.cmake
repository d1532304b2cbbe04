# cmake -DMAP=<build>/dkl_layers.cmake -DSRC=<source>/src -P CheckLayers.cmake
# Fails when a file under src/ includes a header of a higher layer, or of a
# sibling layer (account, update, game and report do not see each other).
# The map comes from cmake/Modules.cmake: which layer each folder is and
# which files were handed to a higher layer.
include(${MAP})

include(${CMAKE_CURRENT_LIST_DIR}/LayerRank.cmake)

foreach(pair ${DKL_FOLDER_LAYERS})
  string(REPLACE "=" ";" kv ${pair})
  list(GET kv 0 k)
  list(GET kv 1 v)
  set(folder_layer_${k} ${v})
  list(APPEND folders ${k})
endforeach()
foreach(pair ${DKL_FILE_LAYERS})
  string(REPLACE "=" ";" kv ${pair})
  list(GET kv 0 k)
  list(GET kv 1 v)
  set("file_layer_${k}" ${v})
endforeach()

# Layer of src/<path>: named explicitly, else its folder's.
function(_layer_of path out)
  if(DEFINED "file_layer_${path}")
    set(${out} ${file_layer_${path}} PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "/.*" "" folder ${path})
  if(DEFINED folder_layer_${folder})
    set(${out} ${folder_layer_${folder}} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(problems "")
foreach(folder ${folders})
  file(GLOB files RELATIVE ${SRC} ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp ${SRC}/${folder}/*.c)
  foreach(f ${files})
    _layer_of(${f} mine)
    dkl_layer_rank(${mine} mine_rank)
    file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[A-Za-z0-9_]+/")
    foreach(line ${lines})
      string(REGEX MATCH "\"([A-Za-z0-9_]+/[^\"]+)\"" _ "${line}")
      set(inc ${CMAKE_MATCH_1})
      _layer_of(${inc} theirs)
      if(theirs STREQUAL "")
        continue()  # generated or outside the launcher
      endif()
      dkl_layer_rank(${theirs} theirs_rank)
      if(theirs_rank GREATER mine_rank OR (theirs_rank EQUAL mine_rank AND NOT theirs STREQUAL mine))
        string(APPEND problems
               "  src/${f} (layer ${mine}) includes ${inc} (layer ${theirs})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR
          "Layering: a file includes a header of a higher or of a sibling layer "
          "(util < config < net < account | update | game | report < state < flows < gfx < ui < app). "
          "Pass what is needed down (a parameter, a callback), or hand the file to its layer "
          "in its folder's CMakeLists.txt.\n${problems}")
endif()
