// umockdev's testbed hands its device table to a worker thread of its own
// through GLib locks in libraries not built for the thread sanitizer, which
// therefore reports races inside them that are none. Calls from inside
// umockdev and GLib are not watched; the port code under test still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libumockdev.so.0\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "race:libumockdev.so.0\n";
}
