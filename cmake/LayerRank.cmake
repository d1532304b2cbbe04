# dkl_layer_rank(<layer> <out>): the layer's rank from DKL_LAYER_RANKS
# ("name=rank" pairs), or -1 for a name that is not a layer. Shared by the
# module functions and the include check, which runs as a script.
function(dkl_layer_rank layer out)
  foreach(pair ${DKL_LAYER_RANKS})
    string(REPLACE "=" ";" kv ${pair})
    list(GET kv 0 k)
    list(GET kv 1 v)
    if(k STREQUAL layer)
      set(${out} ${v} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()
