# Conventions that keep CMake out of the way of everyday work: a subsystem folder is one
# static library of every .cpp in it (sub-folders included); the test files of a layer are one
# executable; a benchmark file is one executable; a fuzz target is a libFuzzer binary in the
# fuzz build and a corpus-replay test in every other build, the targets of a layer sharing one
# replay program.

# The libraries that no program links (the renderer, the drawing surface, analytics metadata,
# export) stand on one shelf, src/client_library/, and their tests, benchmarks and fuzz targets
# on the same shelf of tests/, bench/ and fuzz/. VQ_CLIENT_LIBRARY=OFF leaves all of it out of
# the build; the layering test still reads their includes.
set(VQ_CLIENT_LIBRARY_SHELF client_library)

# The area of a path under tests/, bench/ or fuzz/ (relative to it): its first folder, or on the
# shelf the one below it (client_library/render/... is render's).
function(vq_area_of out rel)
  if(rel MATCHES "^${VQ_CLIENT_LIBRARY_SHELF}/([^/]+)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    string(REGEX MATCH "^[^/]+" area ${rel})
    set(${out} ${area} PARENT_SCOPE)
  endif()
endfunction()

# Whether a path under tests/, bench/ or fuzz/ (relative to it) is left out of this build.
function(vq_left_out out rel)
  if(NOT VQ_CLIENT_LIBRARY AND rel MATCHES "^${VQ_CLIENT_LIBRARY_SHELF}/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The order of the vq_add_subsystem calls is the layer order, bottom up: a library may list
# only libraries added before it, and the layering test holds its includes to what that list
# reaches (its own libraries, theirs, ...). A library's folder is src/<name>, or FOLDER under
# src/ (one on the shelf: client_library/render), which its files' includes name.
function(vq_add_subsystem name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  get_property(known GLOBAL PROPERTY VQ_SUBSYSTEM_NAMES)
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^vq_(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST known)
      message(FATAL_ERROR "vq_${name} lists ${dep}, which is not below it: a library uses only "
                          "the ones added before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VQ_SUBSYSTEM_NAMES ${name})
  # "name[=folder]:dep+dep" for the layering check (our libraries only, without the vq_ prefix).
  set(entry ${name})
  if(NOT ARG_FOLDER STREQUAL name)
    set(entry "${name}=${ARG_FOLDER}")
  endif()
  set(sep ":")
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^vq_(.+)$")
      string(APPEND entry "${sep}${CMAKE_MATCH_1}")
      set(sep "+")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VQ_SUBSYSTEMS ${entry})
  if(NOT VQ_CLIENT_LIBRARY AND ARG_FOLDER MATCHES "^${VQ_CLIENT_LIBRARY_SHELF}/")
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/src/${ARG_FOLDER})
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
endfunction()

# The layering check over src/ with the libraries and dependency lists of the vq_add_subsystem
# calls, and the same check over a small tree that breaks each rule once (a stray folder, one on
# a shelf, an include of a library above, one of a library earlier in the order but not
# depended on, one of a shelved library and one by it, a loop between sub-folders, a loop
# between two file pairs of one folder, a known loop that is gone), so that a check that
# stopped finding anything fails too.
#
# The loops between file pairs that src/ still has: each passes while it stays as it is, and
# leaves this list when it is broken (the check fails until it does). New code adds none.
set(VQ_KNOWN_INCLUDE_LOOPS
    "data/messages/messages_handler|data/messages/vq_exception"
    "data/vq_data|data/vq_data_impl|data/vq_data_mem|data/vq_data_pool|data/vq_data_pool_impl|\
data/vq_data_value"
    "diag/sync/deadlock|diag/sync/mrew_synchronizer|diag/sync/vq_critical_section"
    "comm/session/connection|comm/session/login|comm/session/session|comm/session/session_impl"
    "video/ffmpeg_video_decoder|video/gpu_support"
    "video/image|video/video_codec"
    "video/imaging/imaging_codecs|video/imaging/imaging_library"
    "site/connection_manager|site/site_connection"
    "client_library/render/direct_x|client_library/render/image_link|client_library/render/resources"
    "client_library/drawing/paper_dot|client_library/drawing/paper_ground_plane|client_library/drawing/paper_lines|\
client_library/drawing/paper_points|client_library/drawing/paper_polygons|client_library/drawing/paper_rectangle|\
client_library/drawing/paper_shapes|client_library/drawing/paper_tripwire|client_library/drawing/virtual_paper"
    "audio/audio_decoder|audio/audio_frame"
    "audio/sound_buffer_base|audio/sound_output"
    "alarms/alarm_sounds|alarms/client_alarm_manager")
function(vq_add_layering_test)
  get_property(libs GLOBAL PROPERTY VQ_SUBSYSTEMS)
  string(REPLACE ";" "," libs "${libs}")
  string(REPLACE ";" "," known "${VQ_KNOWN_INCLUDE_LOOPS}")
  set(script ${CMAKE_SOURCE_DIR}/cmake/VqLayering.cmake)
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/src -DLIBS=${libs} -DKNOWN_LOOPS=${known}
                   -P ${script})
  add_test(NAME layering_finds_breaks
           COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/tests/layering/fixture/src
                   -DLIBS=core,data:core,video:core,ui=shelf/ui:core
                   "-DKNOWN_LOOPS=video/decoder|video/frames,video/gone|video/missing"
                   -P ${script})
  set_tests_properties(layering_finds_breaks PROPERTIES
    PASS_REGULAR_EXPRESSION "src/shelf/loose has no place.*src/stray has no place.*src/core/reaches_up.h includes data/document.h: core does not depend on data.*files of core include each other in a loop \\(core/clock, core/timer\\):\n +src/core/clock.cpp includes core/timer.h\n +src/core/timer.cpp includes core/clock.h\n.*folders of data include each other in a loop \\(data/cells, data/rows\\):\n +src/data/cells/cell.h includes data/rows/row.h\n +src/data/rows/row.h includes data/cells/cell.h\n.*src/video/uses_data.h includes data/document.h: video does not depend on data.*src/video/uses_ui.h includes shelf/ui/panel.h: video does not depend on ui.*src/shelf/ui/panel.h includes data/document.h: ui does not depend on data.*the known loop video/gone\\|video/missing is no longer there"
    FAIL_REGULAR_EXPRESSION "includes core/fine;data/tables;core/scheduler;video/frames;panel_parts;src/shelf/ui has no")
endfunction()

# The library a file under tests/<area>/, bench/<area>/ or fuzz/<area>/ links.
function(vq_area_library out file root)
  file(RELATIVE_PATH rel ${root} ${file})
  vq_area_of(area ${rel})
  if(TARGET vq_${area})
    set(${out} vq_${area} PARENT_SCOPE)
  else()
    set(${out} vq_comm PARENT_SCOPE)
  endif()
endfunction()

function(vq_target_name out file root suffix)
  file(RELATIVE_PATH rel ${root} ${file})
  string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
  string(REGEX REPLACE "^${VQ_CLIENT_LIBRARY_SHELF}/" "" rel ${rel})
  string(REPLACE "/" "_" rel ${rel})
  set(${out} ${rel}${suffix} PARENT_SCOPE)
endfunction()

# A test that hangs fails at its own time-out instead of at ctest's default: every test gets
# VQ_TEST_TIMEOUT seconds unless its file is named in VQ_LONG_TESTS (path under tests/=seconds),
# which is for end-to-end tests that run long under the sanitizers. A limit guards against a
# hang, it is no speed check: a loaded machine stretches a test's time many times over (at load
# 100-150 on 8 cores a point-converter test of 2.5 s quiet took 121 s), so each limit is about
# 25 times the slowest of its tests on two cores shared with six busy processes (figures
# below, ASan, as measured with `taskset -c 0,1` beside `stress-ng --cpu 6` on the same
# cores). The key is the file because a program holds a whole layer.
set(VQ_TEST_TIMEOUT 300)  # slowest: 11 s (comm/transport, two writers of 20 MB on one connection)
set(VQ_LONG_TESTS
    data/container/encrypted_container_test.cpp=600  # every single-byte flip of a container: 16 s
    data/config/config_storage_test.cpp=600          # a child process killed at each save step
    comm/tls/tls_python_peer_test.cpp=600            # a Python TLS peer process per test
    tools/sitesim_test.cpp=600                       # sitesim and vqclient processes
    tools/sitesim_video_test.cpp=600                 # clips made by ffmpeg, 1080p decoded by ffmpeg: 13 s
    live/client_video_monitoring_e2e_test.cpp=600    # sitesim streaming 1080p, real reconnect waits: 11 s
    tools/make_test_certs_test.cpp=600               # the openssl CLI, several times
    site/site_connection_test.cpp=600                # sitesim processes, failovers across servers
    site/site_concurrency_test.cpp=600               # sitesim processes, failover under load
    site/connection_manager_test.cpp=600             # sitesim processes
    rtsp/rtsp_library_test.cpp=600                   # ffprobe and gst-launch players: 6 s
    rtspserver/rtsp_server_test.cpp=600              # sitesim, ffprobe and gst-launch: 7 s
    gateway/gateway_rtsp_e2e_test.cpp=600            # sitesim, ffprobe and gst-launch through the gateway: 10 s
    gateway/gateway_video_e2e_test.cpp=600           # sitesim, gateway re-encoding, vqclient, ffmpeg: 20 s
    gateway/gateway_playback_e2e_test.cpp=600)       # sitesim, the gateway's playback, ffprobe and ffmpeg: 9 s

# Once a test program links: refuses it if two of its files define one name outside an
# anonymous namespace (cmake/vq_test_symbols.py), then registers its tests with CTest, one entry
# per test, with the label and time-out of the file that defines it
# (cmake/VqTestDiscovery.cmake), like gtest_discover_tests but by file rather than by program.
function(vq_discover_tests target)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  string(REPLACE ";" "," long "${VQ_LONG_TESTS}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS ${base}_tests.cmake
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/vq_test_symbols.py ${target}
            "$<TARGET_OBJECTS:${target}>"
    COMMAND ${CMAKE_COMMAND}
            -D TEST_TARGET=${target}
            -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
            -D TEST_WORKING_DIR=${CMAKE_BINARY_DIR}
            -D TESTS_ROOT=${CMAKE_SOURCE_DIR}/tests
            -D COMPILE_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D CTEST_FILE=${base}_tests.cmake
            -D SUITES_DIR=${CMAKE_BINARY_DIR}/test_suites
            -D DEFAULT_TIMEOUT=${VQ_TEST_TIMEOUT}
            -D LONG_TESTS=${long}
            -D DISCOVERY_TIMEOUT=300
            -P ${CMAKE_SOURCE_DIR}/cmake/VqTestDiscovery.cmake
    COMMAND_EXPAND_LISTS VERBATIM)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test_suites)
  file(WRITE ${base}_include.cmake
       "if(EXISTS \"${base}_tests.cmake\")\n"
       "  include(\"${base}_tests.cmake\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# One test program per layer: every *_test.cpp under tests/<layer>/, sub-folders included, is
# compiled into <layer>_tests, so the build links a dozen programs rather than one per file,
# and a new file or folder needs no edit here. Each test stays its own CTest entry and keeps its
# folder's label ("comm/tls", "core/threads"); -L takes a regular expression, so one layer's
# tests repeat alone: ctest -L '^comm|^core/threads' ...
function(vq_add_test_tree)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(root ${CMAKE_SOURCE_DIR}/tests)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${root}/support/*.cpp)
  add_library(vq_test_support STATIC ${support} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(vq_test_support PUBLIC ${root} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vq_test_support PUBLIC vq_comm GTest::gtest GTest::gmock)
  target_compile_options(vq_test_support PRIVATE ${VQ_TEST_SANITIZE_OPTIONS})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  set(layers "")
  foreach(t ${tests})
    file(RELATIVE_PATH rel ${root} ${t})
    vq_left_out(out ${rel})
    if(out)
      continue()
    endif()
    vq_area_of(layer ${rel})
    list(APPEND layers ${layer})
    list(APPEND files_${layer} ${t})
  endforeach()
  list(REMOVE_DUPLICATES layers)
  foreach(layer ${layers})
    set(name ${layer}_tests)
    list(GET files_${layer} 0 first)
    vq_area_library(lib ${first} ${root})
    add_executable(${name} ${files_${layer}})
    target_link_libraries(${name} PRIVATE ${lib} vq_test_support GTest::gtest_main)
    target_sources(${name} PRIVATE ${root}/test_process_setup.cpp)
    if(VQ_TSAN)
      target_sources(${name} PRIVATE ${root}/tsan_suppressions.cpp)
    endif()
    target_compile_options(${name} PRIVATE ${VQ_WARNINGS} ${VQ_TEST_SANITIZE_OPTIONS})
    # Batches of 16 rather than the libraries' 8: a test file compiled unoptimized is mostly
    # parsing, of gtest and the standard library above all, which a batch does once.
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    target_compile_definitions(${name} PRIVATE VQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               VQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
    vq_discover_tests(${name})
  endforeach()
  if(VQ_TSAN)
    vq_add_race_tests()
  endif()
endfunction()

# The race tests: threads that meet on purpose where a missing lock or a wrong memory order
# would race. Under ASan they pass whether or not the code races; ThreadSanitizer is what judges
# them. The tsan build makes one program of their files, race_tests, each named test its own
# CTest entry labelled "race", and scripts/test builds that program alone and runs those
# entries after the sanitizer suite, so CI sees a race the ASan run cannot. Listed as
# <file under tests/>=<test>:<test>...; the files' other tests are not run there. The tests that
# race through sitesim processes (site/site_concurrency_test.cpp) are left to a whole tsan run.
set(VQ_RACE_TESTS
    playback/playback_engine_parts_test.cpp=PlaybackEngineParts.WhetherAnExportRunsIsReadWhileTheHookChanges:PlaybackEngineParts.WhetherAClockRunsIsReadWhileItStartsAndStops
    playback/playback_engine_shutdown_test.cpp=PlaybackEngineShutdown.ALateSessionEventOfARemovedSiteFindsTheEngineGone:PlaybackEngineShutdown.AnEngineGoingWhileAnEventOfItsSiteIsOnItsWayEndsAtOnce
    playback/playback_server_item_test.cpp=PlaybackServerSessionTest.TheEnginesGoingWaitsForAnEventInsideIt
    live/video_monitoring_test.cpp=LiveVideoMonitoringTest.SubscribeUnsubscribeAndLossesRaceSafely:LiveVideoMonitoringTest.ANewcomersReplayIsMarkedAndItsLiveFramesAreNot
    client/devices/camera_manager_test.cpp=CameraManagerTest.DriveAndReleaseWhileRefreshesReplaceControllers
    containers/sorted_list_test.cpp=SortedKeyedListConcurrency.AddersAndTakersShareOneList
    diag/values/values_test.cpp=TSValues.UnlimitedReadTextIsNeverTorn
    diag/sync/lock_stats_test.cpp=LockStats.StatisticsLocksUnderContention
    comm/tasks/link_poller_test.cpp=LinkPoller.ManyLinksAreEachServedOnce:LinkPoller.StintsThatBlockOneAfterAnotherEachLeaveTheRestServed:LinkPoller.StintsThatWaitForWorkAnotherThreadDoesGetTheirSetNoThread:LinkPoller.AThreadStartHoldsNotTheSetsLock:LinkPoller.AThreadTheSystemRefusesIsNotCountedAndThePollerStillStops
    core/threads/thread_pool_test.cpp=ThreadPoolTest.AWorkerStartHoldsNotThePoolsLock
    core/threads/thread_pool_cpu_test.cpp=ThreadPoolCpuTest.AWorkerThatCannotStartRaisesAndLeavesTheTasksThatWait
    core/mem_test.cpp=PoolTest.StaleReleasesRunWhileThreadsTakeAndGiveBackBuffers)
function(vq_add_race_tests)
  set(root ${CMAKE_SOURCE_DIR}/tests)
  set(files "")
  set(libs "")
  set(names "")
  foreach(entry ${VQ_RACE_TESTS})
    string(REGEX MATCH "^[^=]+" file ${entry})
    string(REGEX REPLACE "^[^=]+=" "" tests ${entry})
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "VQ_RACE_TESTS names tests/${file}, which is not there")
    endif()
    list(APPEND files ${root}/${file})
    vq_area_library(lib ${root}/${file} ${root})
    list(APPEND libs ${lib})
    string(REPLACE ":" ";" tests ${tests})
    list(APPEND names ${tests})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  add_executable(race_tests ${files} ${root}/test_process_setup.cpp ${root}/tsan_suppressions.cpp)
  target_link_libraries(race_tests PRIVATE ${libs} vq_test_support GTest::gtest_main)
  target_compile_options(race_tests PRIVATE ${VQ_WARNINGS})
  # Files of several layers' programs, whose file-local helpers may share names: one by one.
  set_target_properties(race_tests PROPERTIES UNITY_BUILD OFF)
  target_compile_definitions(race_tests PRIVATE VQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             VQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  foreach(name ${names})
    add_test(NAME race:${name} COMMAND race_tests --gtest_filter=${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    # A filter that matches nothing runs nothing and passes: gtest's count line must show one.
    # A pass expression makes CTest ignore the exit code, so a report fails by its text.
    set_tests_properties(race:${name} PROPERTIES LABELS race TIMEOUT ${VQ_TEST_TIMEOUT}
                         PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
                         FAIL_REGULAR_EXPRESSION "ThreadSanitizer;\\[  FAILED  \\]")
  endforeach()
endfunction()

function(vq_add_bench_tree)
  set(root ${CMAKE_SOURCE_DIR}/bench)
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${root}/*_bench.cpp)
  # One target for them all, so the test script can keep them compiling without running them.
  add_custom_target(vq_benches)
  foreach(b ${benches})
    file(RELATIVE_PATH rel ${root} ${b})
    vq_left_out(out ${rel})
    if(out)
      continue()
    endif()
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
# fuzz/corpus/<name>/. Outside the fuzz build the corpus is replayed as a plain test,
# fuzz_replay_<name>, labelled with its folder (<area>): the targets of an area share one program,
# <area>_fuzz_replay, each compiled with its entry point renamed after it so that they can.
function(vq_add_fuzz_tree)
  set(root ${CMAKE_SOURCE_DIR}/fuzz)
  file(GLOB_RECURSE targets CONFIGURE_DEPENDS ${root}/*_fuzz.cpp)
  set(areas "")
  foreach(f ${targets})
    file(RELATIVE_PATH rel ${root} ${f})
    vq_left_out(out ${rel})
    if(out)
      continue()
    endif()
    get_filename_component(base ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" short ${base})
    vq_area_library(lib ${f} ${root})
    if(VQ_FUZZ)
      add_executable(${base} ${f})
      # fuzz/support first; header-only helpers of tests/support that need no GoogleTest
      # (memory_tls.h) serve the fuzz targets too.
      target_include_directories(${base} PRIVATE ${root} ${CMAKE_SOURCE_DIR}/tests)
      target_link_options(${base} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${base} PRIVATE ${lib})
      set_target_properties(${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    elseif(VQ_TESTS)
      vq_area_of(area ${rel})
      get_filename_component(label_${short} ${rel} DIRECTORY)
      list(APPEND areas ${area})
      list(APPEND shorts_${area} ${short})
      # The entry point is renamed by a generated file that includes the target's own, rather
      # than by a definition on the file: a file with definitions of its own is compiled alone,
      # these join the unity build's batches.
      set(wrapper ${CMAKE_BINARY_DIR}/fuzz_replay/${area}/${short}_replay.cpp)
      file(CONFIGURE OUTPUT ${wrapper} CONTENT
           "#define LLVMFuzzerTestOneInput VqFuzz_${short}\n#include \"${f}\"\n#undef LLVMFuzzerTestOneInput\n")
      list(APPEND files_${area} ${wrapper})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES areas)
  foreach(area ${areas})
    set(name ${area}_fuzz_replay)
    set(gen ${CMAKE_BINARY_DIR}/fuzz_replay/${area})
    set(table "")
    foreach(short ${shorts_${area}})
      string(APPEND table "VQ_FUZZ_TARGET(${short})\n")
    endforeach()
    file(CONFIGURE OUTPUT ${gen}/fuzz_replay_targets.inc CONTENT "${table}")
    vq_area_library(lib ${root}/${area} ${root})
    add_executable(${name} ${files_${area}} ${root}/replay_main.cpp)
    target_compile_options(${name} PRIVATE ${VQ_TEST_SANITIZE_OPTIONS})
    target_include_directories(${name} PRIVATE ${root} ${gen} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${lib})
    foreach(short ${shorts_${area}})
      add_test(NAME fuzz_replay_${short} COMMAND ${name} ${short} ${root}/corpus/${short})
      # Labelled with its fuzz folder ("gateway", "comm"), so ctest -L <layer> replays it too.
      set_tests_properties(fuzz_replay_${short} PROPERTIES TIMEOUT ${VQ_TEST_TIMEOUT}
                           LABELS ${label_${short}})
    endforeach()
  endforeach()
endfunction()
