# Checks the review page's files before they are built into the scanner,
# which puts review.css and review.js inline into index.html and fills in
# its title and data element (scan/review/ReviewPage.cpp):
# - index.html holds each place the scanner fills exactly once, in order;
# - review.js and review.css hold nothing that would end their element
#   early or put the HTML parser into a comment-like state once inline
#   (tag names match in any case).
#
#   cmake -DDIR=scan/review -P CheckReviewPage.cmake
cmake_minimum_required(VERSION 3.25)

function(refuse file what)
  message(FATAL_ERROR "${DIR}/${file}: ${what}")
endfunction()

file(READ "${DIR}/index.html" html)
set(at 0)
set(after "the start")
foreach(part "<title>" "</title>" "<link rel=\"stylesheet\" href=\"review.css\">"
        "<script id=\"qv-data\" type=\"application/json\">" "</script>" "<script src=\"review.js\"></script>")
  string(SUBSTRING "${html}" ${at} -1 rest)
  string(FIND "${rest}" "${part}" found)
  if(found EQUAL -1)
    refuse(index.html "no ${part} after ${after}")
  endif()
  string(LENGTH "${part}" length)
  math(EXPR at "${at} + ${found} + ${length}")
  set(after "${part}")
  # Once only; but </script> closes both the data and the code.
  string(FIND "${html}" "${part}" first)
  string(FIND "${html}" "${part}" last REVERSE)
  if(NOT first EQUAL last AND NOT part STREQUAL "</script>")
    refuse(index.html "${part} more than once")
  endif()
endforeach()

foreach(check "review.js:</script,<script,<!--" "review.css:</style")
  string(REPLACE ":" ";" check "${check}")
  list(GET check 0 file)
  list(GET check 1 parts)
  string(REPLACE "," ";" parts "${parts}")
  file(READ "${DIR}/${file}" text)
  string(TOLOWER "${text}" text)
  foreach(part ${parts})
    string(FIND "${text}" "${part}" found)
    if(NOT found EQUAL -1)
      refuse(${file} "holds ${part}, which cannot stand inside the page")
    endif()
  endforeach()
endforeach()
