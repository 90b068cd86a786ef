# Every dependency is a Debian -dev package installed by scripts/setup.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
if(VQ_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VQ_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)
add_library(VQ::tomcrypt ALIAS PkgConfig::TOMCRYPT)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(VQ::zip ALIAS PkgConfig::LIBZIP)
# FFmpeg 5.1 (Debian 12): decoding, filters, scaling, picture files.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale
                  libavfilter)
add_library(VQ::ffmpeg ALIAS PkgConfig::FFMPEG)
# libjpeg-turbo: the imaging layer's JPEG of packed 4:2:2 pictures.
find_package(JPEG REQUIRED)
# nlohmann-json: the JSON details of external alarm events (header-only).
find_package(nlohmann_json 3 REQUIRED)
# libcurl: HTTPS requests to the push service and its token endpoint.
find_package(CURL REQUIRED)

# References the benchmarks measure against; every benchmark may use them.
if(VQ_BENCH)
  find_package(spdlog REQUIRED)
  pkg_check_modules(MSGPACKC REQUIRED IMPORTED_TARGET msgpack)
  add_library(vq_bench_refs INTERFACE)
  target_link_libraries(vq_bench_refs INTERFACE spdlog::spdlog PkgConfig::MSGPACKC Threads::Threads)
endif()
