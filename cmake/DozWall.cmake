# The layer wall. The data side of the App (records, server client, sockets, sync, stores, state,
# translation) is a library of its own that links the Qt modules below and nothing of Qt Gui or
# Widgets, and every library of ours is linked with all its symbols resolved: a widget reached from
# a data-side file is an unresolved symbol there, and the link fails.
set(DOZ_DATA_SIDE_QT Core Network WebSockets DBus)

function(doz_link_closed target)
  target_link_options(${target} PRIVATE LINKER:--no-undefined)
  # A library named for its headers only (QCoro's) or not used at all is not recorded as needed:
  # each one recorded is mapped and relocated at every start.
  target_link_options(${target} PRIVATE LINKER:--as-needed)
endfunction()

# Checked on every configure: a shared library linked like the data side must build when it makes a
# QObject and must fail to link when it makes a QWidget.
function(doz_check_wall)
  set(flags -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DQt6_DIR=${Qt6_DIR})
  foreach(probe IN ITEMS object widget)
    try_compile(linked PROJECT wall_probe SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/wall_probe
      BINARY_DIR ${CMAKE_BINARY_DIR}/CMakeFiles/wall-probe TARGET wall_${probe} NO_CACHE
      CMAKE_FLAGS ${flags} OUTPUT_VARIABLE output)
    set(linked_${probe} ${linked})
    set(output_${probe} "${output}")
  endforeach()
  if(NOT linked_object)
    message(FATAL_ERROR "The layer wall check could not link a plain QObject library:\n${output_object}")
  endif()
  if(linked_widget)
    message(FATAL_ERROR "The layer wall is open: a data-side library that makes a QWidget linked.")
  endif()
  message(STATUS "Layer wall: a data-side library cannot link a widget")
endfunction()
