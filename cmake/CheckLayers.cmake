# Fails when an include points up: each layer below may be included by the
# ones after it, never the other way. The scanner's concerns are layers of
# their own, in the order of their folders below; a new folder must be put
# in this list before any of its files builds a part of the scanner.
#   cmake -DSOURCE_DIR=<project> -P CheckLayers.cmake
set(layers
  platform block blocks model exec
  scan/core scan/journal scan/audio scan/tables scan/detect scan/worker
  scan/review scan/evaluate scan/rebuild scan/run scan/server scan/app
  live)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<project> -P CheckLayers.cmake")
endif()

# The layer of a path below the project: the longest entry it lies in.
function(layer_of path out)
  set(best -1)
  set(bestLen 0)
  set(i 0)
  foreach(l ${layers})
    string(LENGTH "${l}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${l}/" AND n GREATER bestLen)
      set(best ${i})
      set(bestLen ${n})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

set(bad "")
set(count 0)
foreach(top platform block blocks model exec scan live)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${top}/*.h ${SOURCE_DIR}/${top}/*.cpp)
  foreach(f ${files})
    layer_of(${f} from)
    if(from LESS 0)
      string(APPEND bad "  ${f}: its folder is in no layer\n")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
      layer_of(${inc} to)
      if(to LESS 0)
        continue()  # a header of a library, or one the build generates beside its layer
      endif()
      math(EXPR count "${count} + 1")
      if(to GREATER from)
        list(GET layers ${from} lf)
        list(GET layers ${to} lt)
        string(APPEND bad "  ${f} (${lf}) includes ${inc} (${lt}), a layer above it\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes that point up:\n${bad}")
endif()
message(STATUS "${count} includes of the project's own headers, none pointing up")
