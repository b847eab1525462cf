# The man page maker (cmake/MakeManPage.cmake) either puts every line of a
# help into the page or stops: a table of helps, each made into a small
# page, with what the page must hold or why the maker must refuse.
#   cmake -DSOURCE_DIR=<project> -DWORK=<dir> -P CheckManPageMaker.cmake
include(${CMAKE_CURRENT_LIST_DIR}/TakePiece.cmake)
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckManPageMaker: ${var} not given")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/page.1.in"
  ".TH X 1 \"\" \"x @VERSION@\"\n.SH SYNOPSIS\n@SYNOPSIS@\n.SH DESCRIPTION\n@DESCRIPTION@\n"
  ".SH OPTIONS\n@OPTIONS@\n.SH EXIT STATUS\n@EXIT_STATUS@\n")

set(failed "")
set(n 0)
# make(help, expected): expected "ok:TEXT|TEXT..." (each TEXT in the page)
# or "refused:TEXT" (TEXT in the maker's message).
function(make help expected)
  math(EXPR n "${n} + 1")
  set(n ${n} PARENT_SCOPE)
  file(WRITE "${WORK}/help${n}.txt" "${help}")
  file(REMOVE "${WORK}/page${n}.1")
  execute_process(COMMAND ${CMAKE_COMMAND} -DPAGE=${WORK}/page.1.in -DOUT=${WORK}/page${n}.1 -DVERSION=9.9
                          -DHELP=${WORK}/help${n}.txt -P ${SOURCE_DIR}/cmake/MakeManPage.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${expected}" ":" colon)
  string(SUBSTRING "${expected}" 0 ${colon} kind)
  math(EXPR colon "${colon} + 1")
  string(SUBSTRING "${expected}" ${colon} -1 wanted)
  set(why "")
  if(kind STREQUAL "refused")
    # CMake wraps its messages where it likes: spacing aside.
    string(REGEX REPLACE "[ \t\r\n]+" " " said "${err}")
    string(FIND "${said}" "${wanted}" at)
    if(status EQUAL 0 OR EXISTS "${WORK}/page${n}.1")
      set(why "made a page, but must refuse (${wanted})")
    elseif(at EQUAL -1)
      set(why "refused for another reason than \"${wanted}\": ${err}")
    endif()
  elseif(NOT status EQUAL 0)
    set(why "refused: ${err}")
  else()
    file(READ "${WORK}/page${n}.1" page)
    # Pieces are split at "|" by hand: they hold ';' and '['.
    while(NOT wanted STREQUAL "")
      qv_take_piece(wanted "|" piece)
      string(FIND "${page}" "${piece}" at)
      if(at EQUAL -1)
        string(APPEND why "no \"${piece}\" in the page; ")
      endif()
    endwhile()
  endif()
  if(NOT why STREQUAL "")
    set(failed "${failed}  help ${n}: ${why}\n" PARENT_SCOPE)
  endif()
endfunction()

set(head "usage: x [options] IN... -o OUT\n       x --merge OUT\n\nDoes it.\n\n")
set(tail "\nexit status: 0 fine; 1 not\n")
# Every part in its place, with ';', '[', '\' and a leading '.' as text.
make("${head}options:\n  -o, --output=DIR     where; not [here]\n                       .and on\n      --quiet\n                       no \\\\ line\n${tail}"
     "ok:\\fBx\\fR [\\fIoptions\\fR] \\fIIN\\fR... \\fB\\-o\\fR \\fIOUT\\fR\n\\fBx\\fR \\fB\\-\\-merge\\fR|Does it.|.TP\n\\fB\\-o\\fR, \\fB\\-\\-output\\fR=\\fIDIR\\fR\nwhere; not [here]\n\\&.and on\n|\\fB\\-\\-quiet\\fR\nno \\e\\e line|0 fine; 1 not|x 9.9")
make("${head}options:\n  -o   out\nstray text\n${tail}" "refused:neither an option nor the text of one")
make("${head}options:\n                       text before any option\n${tail}" "refused:neither an option nor the text of one")
make("${head}options:\n  -o   out\n\nenvironment:\n  X  y\n${tail}" "refused:no place in the page for a part headed \"environment:\"")
make("${head}options:\n  -o   out\n\noptions:\n  -p   p\n${tail}" "refused:a second part headed \"options:\"")
make("${head}options:\n  -o   out\n\nA paragraph after the options.\n${tail}" "refused:a paragraph without a heading")
make("${head}options:\n  -o   out\n" "refused:@EXIT_STATUS@ has no part")
make("Does it.\n\n${tail}" "refused:the help must begin with \"usage: \"")
make("usage: x\n  x --y\n\n${tail}" "refused:indented by 7 spaces")
make("usage: x\n\nexit status: 0" "refused:must end with a line end")

if(NOT failed STREQUAL "")
  message(FATAL_ERROR "the man page maker:\n${failed}")
endif()
message(STATUS "the man page maker: ${n} helps, each placed whole or refused")
