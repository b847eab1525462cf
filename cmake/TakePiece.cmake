# Takes the text up to the first SEP off the front of the variable named
# REST_VAR into the variable named OUT_VAR; the whole rest when there is no
# SEP. The scripts read their texts piece by piece with it: list functions
# would split at every ';' and read '[' as an escape.
macro(qv_take_piece rest_var sep out_var)
  string(FIND "${${rest_var}}" "${sep}" qv_take_at)
  if(qv_take_at EQUAL -1)
    set(${out_var} "${${rest_var}}")
    set(${rest_var} "")
  else()
    string(SUBSTRING "${${rest_var}}" 0 ${qv_take_at} ${out_var})
    string(LENGTH "${sep}" qv_take_len)
    math(EXPR qv_take_at "${qv_take_at} + ${qv_take_len}")
    string(SUBSTRING "${${rest_var}}" ${qv_take_at} -1 ${rest_var})
  endif()
endmacro()
