# The version the programs report (the log header, the gateway's joins and its own site
# description): the project version as four numbers, and the git commit the tree was configured
# at when git and the repository are there. Without them the commit is empty and the build
# depends on nothing but the sources.
set(VQ_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
if(PROJECT_VERSION_TWEAK STREQUAL "")
  string(APPEND VQ_VERSION ".0")
else()
  string(APPEND VQ_VERSION ".${PROJECT_VERSION_TWEAK}")
endif()
set(VQ_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE VQ_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _vq_git_rc)
  if(NOT _vq_git_rc EQUAL 0)
    set(VQ_COMMIT "")
  endif()
endif()
set(VQ_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_version.h.in ${VQ_GENERATED_DIR}/build_version.h @ONLY)
message(STATUS "Version ${VQ_VERSION}, commit ${VQ_COMMIT}")
