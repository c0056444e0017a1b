# cmake -DREADELF=<readelf> -DFILES=<a;b;...> [-DFORBIDDEN=<regex> -DWHAT=<words>] -P check_wall.cmake
# Fails when one of the files needs, at load time, a library the pattern names (Qt Gui, Qt Widgets
# and the rest of Qt's drawing when none is given).
if(NOT FORBIDDEN)
  set(FORBIDDEN "libQt6(Gui|Widgets|OpenGL|OpenGLWidgets|Svg|Multimedia)[^]]*")
  set(WHAT "data-side files need no Qt Gui or Widgets")
endif()
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "${FORBIDDEN}" needed "${dynamic}")
  if(needed)
    message(SEND_ERROR "${file} needs ${needed}")
  endif()
endforeach()
list(LENGTH FILES count)
message(STATUS "${count} ${WHAT}")
