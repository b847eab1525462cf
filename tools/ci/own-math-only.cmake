# Fails when a library of the detector calls the C library's sin, cos,
# sincos, hypot or log10: the model must use platform/RoundedMath.h, whose
# results are the same on every system. A call written as std::sin, or a sin
# and cos of one angle that the compiler merged into sincos, shows up here as
# an undefined symbol.
#   cmake -DNM=nm -DLIBS="libqvcore.a;libqvscan.a" -P own-math-only.cmake
if(NOT NM OR NOT LIBS)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBS=<archives> -P own-math-only.cmake")
endif()
set(found "")
foreach(lib ${LIBS})
  execute_process(COMMAND ${NM} -A ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${lib} failed: ${err}")
  endif()
  string(REGEX MATCHALL "[^\n]*[ \t]U (sin|cos|sincos|hypot|log10)\n" hits "${out}\n")
  list(APPEND found ${hits})
endforeach()
if(found)
  string(REPLACE ";" "" found "${found}")
  message(FATAL_ERROR "the C library's functions are called where ours must be:\n${found}")
endif()
message(STATUS "no calls of the C library's sin, cos, sincos, hypot or log10 in ${LIBS}")
