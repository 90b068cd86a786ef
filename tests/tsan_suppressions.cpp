// ThreadSanitizer's suppressions for the test programs of the tsan build, compiled into each.
// GLib and GStreamer (the RTSP server's library, its players and pipelines) are not built
// with the sanitizer: their locks and atomics are invisible to it, so it takes their own
// threads' hand-offs (a main context's wake-up descriptor, a pool thread freeing what another
// made) for races. Only reports with a frame inside those libraries are left out; a race in
// our code that merely calls them still shows.
//
// The C++ library's std::atomic<std::shared_ptr> (GCC 12) guards its pointer with a lock bit
// that load() drops with a relaxed subtraction, so the sanitizer sees a reader's copy of the
// pointer unordered with the next store's write under the same bit (a report about the
// library's own two accesses, google/sanitizers#1558). The bit is taken and dropped with
// locked instructions and the compiler moves no access across them, so the pictures and frame
// buffers published that way are left out by the library's frame name.
extern "C" const char* __tsan_default_suppressions() {
  // Substrings of a frame's module: every GStreamer library and plugin is "libgst...".
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgst\n"
         "race:std::_Sp_atomic\n";
}
