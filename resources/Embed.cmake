# Builds the launcher's resources into a target: the background picture and
# the window icon from this folder, and Liberation Sans Regular and Bold
# from Debian's fonts-liberation at build time.
set(DKL_FONT_DIR /usr/share/fonts/truetype/liberation CACHE PATH
    "Folder holding LiberationSans-Regular.ttf and LiberationSans-Bold.ttf")

function(dkl_embed_resources target)
  set(DKL_RES_ICON ${CMAKE_SOURCE_DIR}/resources/icon.bmp)
  set(DKL_RES_BACKGROUND ${CMAKE_SOURCE_DIR}/resources/background.bmp)
  set(DKL_RES_FONT_REGULAR ${DKL_FONT_DIR}/LiberationSans-Regular.ttf)
  set(DKL_RES_FONT_BOLD ${DKL_FONT_DIR}/LiberationSans-Bold.ttf)
  set(files ${DKL_RES_ICON} ${DKL_RES_BACKGROUND} ${DKL_RES_FONT_REGULAR} ${DKL_RES_FONT_BOLD})
  foreach(f ${files})
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "resource missing: ${f} (scripts/setup installs fonts-liberation)")
    endif()
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/dkl_resources.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/resources/embed.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
  # The assembler reads the files: rebuild when one changes.
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${files}")
endfunction()
