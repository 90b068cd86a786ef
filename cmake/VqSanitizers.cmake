# Warnings for our own code and the sanitizer builds.
set(VQ_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# On in the presets CI builds, so a warning fails the run instead of scrolling past.
option(VQ_WERROR "Treat warnings in our own code as errors" OFF)
if(VQ_WERROR)
  list(APPEND VQ_WARNINGS -Werror)
  # Sanitizer instrumentation makes GCC 12 report -Wmaybe-uninitialized falsely inside the
  # standard library (std::regex's states, for one); it stays a warning there. Release
  # builds still fail on it.
  if((VQ_SANITIZE OR VQ_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VQ_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
endif()
# A unity build compiles several .cpp files as one, and GCC takes every file after the first
# for a header: a class of ours that holds a type from its file's anonymous namespace (a
# library's private state behind a public handle) would be reported as if a header declared
# it. Builds file by file (the debug preset) still report it in real headers.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VQ_WARNINGS -Wno-subobject-linkage)
endif()

# The asan preset compiles with clang (CMakePresets.json). GCC 12 makes each UBSan check's static
# data an ASan-protected global, some 290,000 in the gateway's test program, 40 MB that every
# test process registers at start and LeakSanitizer scans at exit, and every test is a process;
# clang keeps that data plain, and compiles the instrumented build faster. The release build
# stays with GCC for its flow warnings (scripts/test).
if(VQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Clang's UBSan also checks the dynamic type of the object behind every member call and
  # downcast (vptr), a hash lookup at each; GCC's never did. It costs 10-25 % of the build's
  # compile and a check on each call through an interface, everywhere; a call on a freed object,
  # the fault it finds most, ASan reports anyway.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-sanitize=vptr)
  endif()
  # The test files (tests/) leave out UBSan's null and alignment checks, the two it adds at every
  # pointer and reference access: in a test file those are mostly gtest's and the standard
  # library's, and they cost about 40 % of its compile, and the test files are most of the
  # sanitizer build. The code under test (src/, apps/ and tools/) keeps every check,
  # and a null pointer dereferenced anywhere still faults, which ASan reports with its stack.
  # The test files are also compiled unoptimized: clang takes about a quarter of the time for a
  # batch of them at -O0 as at -Og, and a test's own code is a sliver of what its process runs
  # (start-up, the code under test, the programs it drives), which stays optimized.
  # The fuzz targets' corpus replays count as test files here: a target is a thin call into the
  # parser under test, which keeps its checks in its library.
  set(VQ_TEST_SANITIZE_OPTIONS -fno-sanitize=null,alignment -O0)
endif()
if(VQ_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VQ_FUZZ needs clang (use the 'fuzz' preset)")
  endif()
  # Undefined behaviour halts the run like a crash, so the fuzzer keeps the input that caused it;
  # recovering would print a line the run goes past and call the input harmless.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer builds link their programs against the instrumented libraries, a few hundred
# megabytes each time, and the release build links every benchmark: mold does it several times
# faster than ld, so it links them where it is installed (scripts/setup installs it).
if(NOT VQ_FUZZ)
  find_program(VQ_MOLD mold)
  if(VQ_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Every test runs in a process of its own, so a test program's start-up is paid once per test,
# about a thousand times a run. --as-needed keeps a layer that calls no FFmpeg or GStreamer from
# loading their 170 shared libraries, and a position-dependent executable has none of the 700k
# relative relocations that an instrumented PIE resolves at each start: a test's start-up under
# ASan goes from about 1.5 s to 0.35 s for most layers. ThreadSanitizer needs PIE, so keeps it.
if((VQ_SANITIZE OR VQ_TSAN) AND NOT VQ_FUZZ)
  add_link_options(-Wl,--as-needed)
endif()
if(VQ_SANITIZE AND NOT VQ_FUZZ)
  add_link_options(-no-pie)
endif()
