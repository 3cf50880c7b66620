// Qt's own threads (its painting and image thread pools) hand work over
// through futex-based locks inside the Qt libraries, which are not built
// for the thread sanitizer: it sees Qt's allocations and copies but not
// the locks around them, and reports races that are none. Calls made from
// inside Qt are therefore not watched; everything this project compiles,
// the window and the update's worker included, still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Test.so.6\n";
}
