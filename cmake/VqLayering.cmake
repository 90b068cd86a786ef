# The layering check (cmake -P), run by CTest: a library under src/ includes headers of its own
# layer and of the layers below it only. LAYERS is the bottom-up order of the libraries, as
# comma-separated folder names; SRC_DIR the folder that holds them. A folder under SRC_DIR
# that is not in LAYERS fails too: a new library gets its place in the order when it is added.
#   cmake -DSRC_DIR=<src> -DLAYERS=platform,core,... -P VqLayering.cmake

if(NOT SRC_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSRC_DIR=<dir> -DLAYERS=a,b,c -P VqLayering.cmake")
endif()
string(REPLACE "," ";" layers "${LAYERS}")

set(problems "")
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SRC_DIR} ${SRC_DIR}/*)
foreach(entry ${entries})
  if(IS_DIRECTORY ${SRC_DIR}/${entry})
    list(FIND layers ${entry} at)
    if(at EQUAL -1)
      string(APPEND problems "src/${entry} has no place in the layer order (${LAYERS})\n")
    endif()
  endif()
endforeach()

set(index 0)
foreach(layer ${layers})
  file(GLOB_RECURSE files RELATIVE ${SRC_DIR} ${SRC_DIR}/${layer}/*.h ${SRC_DIR}/${layer}/*.cpp)
  list(SORT files)
  foreach(f ${files})
    file(STRINGS ${SRC_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/([^\"]*)\".*$" "\\1;\\2" parts "${line}")
      list(GET parts 0 top)
      list(FIND layers ${top} other)
      if(other GREATER index)
        list(GET parts 1 rest)
        string(APPEND problems "src/${f} includes ${top}/${rest}: ${top} is above ${layer}\n")
      endif()
    endforeach()
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

if(problems)
  message(FATAL_ERROR "Layering broken (a library uses only the ones below it):\n${problems}")
endif()
list(LENGTH layers n)
message(STATUS "Layering holds over ${n} layers: ${LAYERS}")
