# cmake -DCHECK=<source>/cmake/CheckLayers.cmake -DWORK=<dir> -P check_layers_test.cmake
# The include check on a small tree: a clean tree passes; an include upwards
# and one between siblings fail with both files named.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/map.cmake
     "set(DKL_LAYER_RANKS \"util=0;account=3;update=3;state=4;flows=5;app=8\")\n"
     "set(DKL_FILE_LAYERS \"update/self_update.h=flows;app/state.h=state\")\n"
     "set(DKL_FOLDER_LAYERS \"util=util;account=account;update=update;app=app\")\n")
file(WRITE ${WORK}/src/util/files.h "#pragma once\n")
file(WRITE ${WORK}/src/update/self_update.h "#pragma once\n")
file(WRITE ${WORK}/src/app/state.h "#include \"util/files.h\"\n")
file(WRITE ${WORK}/src/account/auth.cpp "#include \"util/files.h\"\n#include \"dkl/build_settings.h\"\n")
file(WRITE ${WORK}/src/app/frame.cpp "#include \"app/state.h\"\n#include \"update/self_update.h\"\n")

function(run expect_ok)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMAP=${WORK}/map.cmake -DSRC=${WORK}/src -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "a clean tree was refused:\n${out}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "a bad include was accepted")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(TRUE)

file(APPEND ${WORK}/src/account/auth.cpp "#include \"update/self_update.h\"\n#include \"app/state.h\"\n")
file(WRITE ${WORK}/src/update/xz.cpp "#include   \"account/auth.h\"\n")
run(FALSE)
foreach(want "src/account/auth.cpp (layer account) includes update/self_update.h (layer flows)"
             "src/account/auth.cpp (layer account) includes app/state.h (layer state)"
             "src/update/xz.cpp (layer update) includes account/auth.h (layer account)")
  string(FIND "${out}" "${want}" at)
  if(at LESS 0)
    message(FATAL_ERROR "missing \"${want}\" in:\n${out}")
  endif()
endforeach()
string(FIND "${out}" "frame.cpp" at)
if(NOT at LESS 0)
  message(FATAL_ERROR "frame.cpp includes only lower layers but was named:\n${out}")
endif()
