// ThreadSanitizer's suppressions for the test programs of the tsan build, compiled into each.
// GLib and GStreamer (the RTSP server's library, its players and pipelines) are not built
// with the sanitizer: their locks and atomics are invisible to it, so it takes their own
// threads' hand-offs (a main context's wake-up descriptor, a pool thread freeing what another
// made) for races. Only reports with a frame inside those libraries are left out; a race in
// our code that merely calls them still shows.
extern "C" const char* __tsan_default_suppressions() {
  // Substrings of a frame's module: every GStreamer library and plugin is "libgst...".
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgst\n";
}
