# cmake -DREADELF=<readelf> -DFILES=<a;b;...> -P check_wall.cmake
# Fails when one of the files needs Qt Gui or Qt Widgets at load time.
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "libQt6(Gui|Widgets|OpenGL|OpenGLWidgets|Svg|Multimedia)[^]]*" needed "${dynamic}")
  if(needed)
    message(SEND_ERROR "${file} needs ${needed}")
  endif()
endforeach()
list(LENGTH FILES count)
message(STATUS "${count} data-side files need no Qt Gui or Widgets")
