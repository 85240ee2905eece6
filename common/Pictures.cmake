# PNGs rendered from a program's SVG pictures at build time, compiled in as a resource, for the
# PNG form of Picture (png/PictureSource.cpp).
#   picture_pngs(TARGET NAME PREFIX SVG_FOLDER PICTURE:WxH[,WxH...] ...)
# adds to TARGET the resource NAME (Q_INIT_RESOURCE(NAME)), holding PREFIX/PICTURE-WxH.png for
# every size given, each drawn from SVG_FOLDER/PICTURE.svg.
find_program(RSVG_CONVERT rsvg-convert REQUIRED NO_CMAKE_FIND_ROOT_PATH)

function(picture_pngs target name prefix folder)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-pictures)
  set(qrc "<RCC><qresource prefix=\"${prefix}\">\n")
  set(pngs)
  foreach(entry ${ARGN})
    string(REPLACE ":" ";" fields ${entry})
    list(GET fields 0 picture)
    list(GET fields 1 sizes)
    string(REPLACE "," ";" sizes ${sizes})
    foreach(size ${sizes})
      string(REPLACE "x" ";" wh ${size})
      list(GET wh 0 w)
      list(GET wh 1 h)
      set(png ${out}/${picture}-${size}.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
        COMMAND ${RSVG_CONVERT} -w ${w} -h ${h} -o ${png} ${folder}/${picture}.svg
        DEPENDS ${folder}/${picture}.svg VERBATIM)
      list(APPEND pngs ${png})
      string(APPEND qrc "<file>${picture}-${size}.png</file>\n")
    endforeach()
  endforeach()
  string(APPEND qrc "</qresource></RCC>\n")
  # Written through configure_file so an unchanged list does not rebuild the resource.
  file(WRITE ${out}/${name}.qrc.in "${qrc}")
  configure_file(${out}/${name}.qrc.in ${out}/${name}.qrc COPYONLY)
  add_custom_command(OUTPUT ${out}/qrc_${name}.cpp
    COMMAND Qt6::rcc --name ${name} -o ${out}/qrc_${name}.cpp ${out}/${name}.qrc
    DEPENDS ${pngs} ${out}/${name}.qrc VERBATIM)
  set_source_files_properties(${out}/qrc_${name}.cpp PROPERTIES SKIP_AUTOGEN ON)
  target_sources(${target} PRIVATE ${out}/qrc_${name}.cpp)
endfunction()
