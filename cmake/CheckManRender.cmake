# The man pages render without a warning: through groff with every warning
# on, and through man as a user reads them, where man is installed. Without
# groff the check cannot be made and says SKIPPED (the test then counts as
# skipped).
#   cmake "-DPAGES=a.1;b.1" -P CheckManRender.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT PAGES)
  message(FATAL_ERROR "usage: cmake -DPAGES=page.1;... -P CheckManRender.cmake")
endif()
find_program(GROFF groff)
find_program(MAN man)
if(NOT GROFF)
  message("SKIPPED: groff is not installed (Debian: groff-base)")
  return()
endif()
set(failed "")
foreach(page IN LISTS PAGES)
  # -z: nothing written, only the warnings; a utf8 device as a terminal has.
  execute_process(COMMAND ${GROFF} -man -ww -z -Tutf8 ${page}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    string(APPEND failed "groff -man -ww on ${page} (status ${status}):\n${err}\n")
  endif()
  if(MAN)
    # man writes the page to a pipe without a pager.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8 ${MAN} --warnings -l ${page}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR out STREQUAL "")
      string(APPEND failed "man --warnings -l ${page} (status ${status}):\n${err}\n")
    endif()
  endif()
endforeach()
if(NOT failed STREQUAL "")
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "rendered without a warning: ${PAGES}")
