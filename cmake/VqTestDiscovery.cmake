# Run after a test program links (cmake -P): lists its tests and writes the CTest file that
# gives each test its own entry, named Suite.Test as gtest_discover_tests names it, labelled with
# the folder of the file that defines it and given that file's time-out. A program holds every
# test file of a layer, so the file, not the program, is what a label or a time-out follows;
# gtest's JSON listing names the file of each test.
#
# It also refuses a program whose test files clash: a suite defined in two files (so that one
# file's fixture or tests would silently join or break the other's), or a suite that another
# program defines too (so that `ctest -R Suite.Test` would run two tests).
#
# Inputs (-D): TEST_EXECUTABLE, TEST_TARGET, TEST_WORKING_DIR, TESTS_ROOT, COMPILE_DIR (where
# the program's files were compiled), CTEST_FILE,
# SUITES_DIR (where each program leaves its suite list for the others to check),
# DEFAULT_TIMEOUT, LONG_TESTS (file=seconds entries joined by ","), DISCOVERY_TIMEOUT.

cmake_minimum_required(VERSION 3.22)

set(json_file "${CTEST_FILE}.json")
file(REMOVE "${json_file}")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${json_file}"
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE output ERROR_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS "${json_file}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()
file(READ "${json_file}" json)

string(REPLACE "," ";" long_tests "${LONG_TESTS}")

# A test name goes into the CTest file between brackets that nothing in it can close.
function(vq_guard out text)
  set(eq "=")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

set(script "")
set(suite_lines "")
set(own_suites "")
set(own_files "")
set(problems "")
string(JSON suite_count LENGTH "${json}" testsuites)
if(suite_count GREATER 0)
  math(EXPR last_suite "${suite_count} - 1")
  foreach(i RANGE ${last_suite})
    string(JSON suite_json GET "${json}" testsuites ${i})
    string(JSON suite GET "${suite_json}" name)
    string(JSON test_count LENGTH "${suite_json}" testsuite)
    math(EXPR last_test "${test_count} - 1")
    set(suite_file "")
    foreach(j RANGE ${last_test})
      string(JSON test_json GET "${suite_json}" testsuite ${j})
      string(JSON test GET "${test_json}" name)
      string(JSON file GET "${test_json}" file)
      # As the compiler saw it: relative to the build folder when that is inside the sources.
      get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${COMPILE_DIR}")
      file(RELATIVE_PATH rel "${TESTS_ROOT}" "${file}")
      if(suite_file STREQUAL "")
        set(suite_file "${rel}")
      elseif(NOT suite_file STREQUAL rel)
        string(APPEND problems "  suite ${suite} is defined in both ${suite_file} and ${rel}\n")
      endif()

      # The names gtest_discover_tests gives, so that they stay what they were: a typed suite
      # "Suite/0" becomes Suite.Test<Type>, a value-parameterized "Test/0" becomes
      # Test/<value>; an instance named by its own generator keeps gtest's comment instead.
      string(JSON type_param ERROR_VARIABLE no_type GET "${test_json}" type_param)
      string(JSON value_param ERROR_VARIABLE no_value GET "${test_json}" value_param)
      if(no_type)
        set(pretty_suite "${suite}")
        set(type_suffix "")
      else()
        string(REGEX REPLACE "/.*" "" pretty_suite "${suite}")
        if(suite MATCHES "/[0-9]+$")
          set(type_suffix "<${type_param}>")
        else()
          set(type_suffix "<${suite}.  # TypeParam = ${type_param}>")
        endif()
      endif()
      string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${pretty_suite}")
      if(no_value)
        set(pretty_test "${test}")
      elseif(test MATCHES "/[0-9]+$")
        string(REGEX REPLACE "/[0-9]+$" "/${value_param}" pretty_test "${test}")
      else()
        set(pretty_test "${test}  # GetParam() = ${value_param}")
      endif()
      string(REGEX REPLACE "^DISABLED_" "" pretty_test "${pretty_test}")
      vq_guard(name "${pretty_suite}.${pretty_test}${type_suffix}")
      vq_guard(filter "--gtest_filter=${suite}.${test}")

      get_filename_component(label "${rel}" DIRECTORY)
      set(timeout ${DEFAULT_TIMEOUT})
      foreach(entry ${long_tests})
        if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL rel)
          set(timeout ${CMAKE_MATCH_2})
        endif()
      endforeach()

      string(APPEND script
        "add_test(${name} [==[${TEST_EXECUTABLE}]==] ${filter} --gtest_also_run_disabled_tests)\n"
        "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] LABELS [==[${label}]==]"
        " TIMEOUT ${timeout})\n")
      if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        string(APPEND script "set_tests_properties(${name} PROPERTIES DISABLED TRUE)\n")
      endif()
    endforeach()
    string(APPEND suite_lines "${suite} ${suite_file}\n")
    list(APPEND own_suites "${suite}")
    list(APPEND own_files "${suite_file}")
  endforeach()
endif()

# The suites of the other programs, as each left them after its own last link.
file(GLOB others "${SUITES_DIR}/*.suites")
foreach(other ${others})
  get_filename_component(other_target "${other}" NAME_WE)
  if(other_target STREQUAL TEST_TARGET)
    continue()
  endif()
  file(STRINGS "${other}" other_lines)
  foreach(line ${other_lines})
    if(line MATCHES "^([^ ]+) (.*)$")
      list(FIND own_suites "${CMAKE_MATCH_1}" at)
      # A file that is gone no longer clashes: its program has not been relinked yet.
      if(at GREATER -1 AND EXISTS "${TESTS_ROOT}/${CMAKE_MATCH_2}")
        list(GET own_files ${at} own_file)
        string(APPEND problems "  suite ${CMAKE_MATCH_1} is defined in both ${own_file} "
                               "and ${CMAKE_MATCH_2} (${other_target})\n")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR
    "Test suites clash in ${TEST_TARGET}:\n${problems}"
    "Every suite name is the project's own: test files of a layer share one program, where two "
    "files with one suite name merge or break each other's tests. Give one of them a name that "
    "says what it tests (and keep file-local helpers in an anonymous namespace).")
endif()

file(WRITE "${SUITES_DIR}/${TEST_TARGET}.suites" "${suite_lines}")
file(WRITE "${CTEST_FILE}" "${script}")
