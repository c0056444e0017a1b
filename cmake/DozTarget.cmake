# Warnings are errors in the project's own code; third-party headers come in as system headers.
function(doz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(DOZ_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A unity batch includes each source like a header, and gcc then takes a type of a source's
    # anonymous namespace, used in a coroutine frame or a member, for one a header leaks.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Sources of a folder, recursively, so that a new file needs no build edit.
function(doz_glob out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.h)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
