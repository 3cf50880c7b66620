// Qt's own threads (its painting and image thread pools, and the GLib
// event loop under them) hand work over through futex-based locks inside
// the Qt and GLib libraries, which are not built for the thread sanitizer:
// it sees their allocations and copies but not the locks around them, and
// reports races that are none. Calls made from inside those libraries are
// therefore not watched; everything this project compiles, the window and
// the update's worker included, still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Test.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}
