# Conventions that keep CMake out of the way of everyday work: a subsystem folder is one
# static library of every .cpp in it (sub-folders included); a test file is one executable;
# a benchmark file is one executable; a fuzz target is a libFuzzer binary in the fuzz build
# and a corpus-replay test in every other build.

# The order of the vq_add_subsystem calls is the layer order, bottom up: a library may list
# only libraries added before it, and the layering test holds its includes to what that list
# reaches (its own libraries, theirs, ...).
function(vq_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^vq_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "vq_${name} lists ${dep}, which is not below it: a library uses only "
                          "the ones added before it")
    endif()
  endforeach()
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(vq_${name} STATIC ${srcs})
    target_include_directories(vq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vq_${name} PUBLIC ${ARG_DEPS})
    target_compile_options(vq_${name} PRIVATE ${VQ_WARNINGS})
  else()
    add_library(vq_${name} INTERFACE)
    target_include_directories(vq_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vq_${name} INTERFACE ${ARG_DEPS})
  endif()
  # "name:dep+dep" for the layering check (our libraries only, without the vq_ prefix).
  set(entry ${name})
  set(sep ":")
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^vq_(.+)$")
      string(APPEND entry "${sep}${CMAKE_MATCH_1}")
      set(sep "+")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VQ_SUBSYSTEMS ${entry})
endfunction()

# The layering check over src/ with the libraries and dependency lists of the vq_add_subsystem
# calls, and the same check over a small tree that breaks each rule once (a stray folder, an
# include of a library above, one of a library earlier in the order but not depended on, a
# loop between sub-folders), so that a check that stopped finding anything fails too.
function(vq_add_layering_test)
  get_property(libs GLOBAL PROPERTY VQ_SUBSYSTEMS)
  string(REPLACE ";" "," libs "${libs}")
  set(script ${CMAKE_SOURCE_DIR}/cmake/VqLayering.cmake)
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/src -DLIBS=${libs} -P ${script})
  add_test(NAME layering_finds_breaks
           COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/tests/layering/fixture/src
                   -DLIBS=core,data:core,video:core -P ${script})
  set_tests_properties(layering_finds_breaks PROPERTIES
    PASS_REGULAR_EXPRESSION "src/stray has no place.*src/core/reaches_up.h includes data/document.h: core does not depend on data.*folders of data include each other in a loop \\(data/cells, data/rows\\):\n +src/data/cells/cell.h includes data/rows/row.h\n +src/data/rows/row.h includes data/cells/cell.h\n +src/video/uses_data.h includes data/document.h: video does not depend on data"
    FAIL_REGULAR_EXPRESSION "includes core/fine;data/tables")
endfunction()

# The library a file under tests/<area>/, bench/<area>/ or fuzz/<area>/ links.
function(vq_area_library out file root)
  file(RELATIVE_PATH rel ${root} ${file})
  string(REGEX MATCH "^[^/]+" area ${rel})
  if(TARGET vq_${area})
    set(${out} vq_${area} PARENT_SCOPE)
  else()
    set(${out} vq_comm PARENT_SCOPE)
  endif()
endfunction()

function(vq_target_name out file root suffix)
  file(RELATIVE_PATH rel ${root} ${file})
  string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
  string(REPLACE "/" "_" rel ${rel})
  set(${out} ${rel}${suffix} PARENT_SCOPE)
endfunction()

# A test that hangs fails at its own time-out instead of ctest's ten minutes: every test gets
# VQ_TEST_TIMEOUT seconds unless its executable is named in VQ_LONG_TESTS (name=seconds), which
# is for end-to-end tests that really run that long under the sanitizers on a loaded machine.
# Measured under ASan on 8 busy cores, the longest tests take 12-51 s; the named ones get room
# for a two-core machine.
set(VQ_TEST_TIMEOUT 120)
set(VQ_LONG_TESTS
    data_container_encrypted_container_test=400  # every single-byte flip of a container: 51 s
    data_config_config_storage_test=300          # a child process killed at each save step
    comm_tls_tls_python_peer_test=300            # a Python TLS peer process per test
    tools_sitesim_test=300                       # sitesim and vqclient processes
    tools_sitesim_video_test=300                 # clips made by ffmpeg, 1080p decoded by ffmpeg
    live_client_video_monitoring_e2e_test=300    # sitesim streaming 1080p, real reconnect waits
    tools_make_test_certs_test=300               # the openssl CLI, several times
    site_site_connection_test=300                # sitesim processes, failovers across several servers
    site_site_concurrency_test=300               # sitesim processes, failover under load
    site_connection_manager_test=300             # sitesim processes
    rtsp_rtsp_library_test=300                   # ffprobe and gst-launch players
    rtspserver_rtsp_server_test=300)             # sitesim, ffprobe and gst-launch

function(vq_test_timeout out name)
  set(seconds ${VQ_TEST_TIMEOUT})
  foreach(entry ${VQ_LONG_TESTS})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(seconds ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

function(vq_add_test_tree)
  include(GoogleTest)
  set(root ${CMAKE_SOURCE_DIR}/tests)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${root}/support/*.cpp)
  add_library(vq_test_support STATIC ${support} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(vq_test_support PUBLIC ${root} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vq_test_support PUBLIC vq_comm GTest::gtest GTest::gmock)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  foreach(t ${tests})
    vq_target_name(name ${t} ${root} "")
    vq_area_library(lib ${t} ${root})
    add_executable(${name} ${t})
    target_link_libraries(${name} PRIVATE ${lib} vq_test_support GTest::gtest_main)
    target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
    target_compile_definitions(${name} PRIVATE VQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               VQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
    vq_test_timeout(timeout ${name})
    # The label is the test's folder ("comm/tls", "core/threads"); -L takes a regular
    # expression, so one layer's tests repeat alone: ctest -L '^comm|^core/threads' ...
    file(RELATIVE_PATH rel ${root} ${t})
    get_filename_component(label ${rel} DIRECTORY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${timeout} LABELS ${label}
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()

function(vq_add_bench_tree)
  set(root ${CMAKE_SOURCE_DIR}/bench)
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${root}/*_bench.cpp)
  # One target for them all, so the test script can keep them compiling without running them.
  add_custom_target(vq_benches)
  foreach(b ${benches})
    vq_target_name(name ${b} ${root} "")
    vq_area_library(lib ${b} ${root})
    add_executable(${name} ${b})
    # bench/support first; the header-only stand-ins of tests/support that need no GoogleTest
    # (site_connection_stand_in.h, ffmpeg_packets.h) serve the benchmarks too: one of each.
    target_include_directories(${name} PRIVATE ${root} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${lib} vq_bench_refs benchmark::benchmark)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    add_dependencies(vq_benches ${name})
  endforeach()
endfunction()

# fuzz/<area>/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput; its corpus lives in
# fuzz/corpus/<name>/. Outside the fuzz build the corpus is replayed as a plain test.
function(vq_add_fuzz_tree)
  set(root ${CMAKE_SOURCE_DIR}/fuzz)
  file(GLOB_RECURSE targets CONFIGURE_DEPENDS ${root}/*_fuzz.cpp)
  foreach(f ${targets})
    get_filename_component(base ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" short ${base})
    vq_area_library(lib ${f} ${root})
    if(VQ_FUZZ)
      add_executable(${base} ${f})
      target_include_directories(${base} PRIVATE ${root})
      target_link_options(${base} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${base} PRIVATE ${lib})
      set_target_properties(${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    elseif(VQ_TESTS)
      add_executable(${base}_replay ${f} ${root}/replay_main.cpp)
      target_include_directories(${base}_replay PRIVATE ${root})
      target_link_libraries(${base}_replay PRIVATE ${lib})
      add_test(NAME fuzz_replay_${short}
               COMMAND ${base}_replay ${root}/corpus/${short})
      # Labelled with its fuzz folder ("gateway", "comm"), so ctest -L <layer> replays it too.
      file(RELATIVE_PATH rel ${root} ${f})
      get_filename_component(label ${rel} DIRECTORY)
      set_tests_properties(fuzz_replay_${short} PROPERTIES TIMEOUT ${VQ_TEST_TIMEOUT} LABELS ${label})
    endif()
  endforeach()
endfunction()
