#pragma once
#include <dlfcn.h>
#include <link.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qtravix::test {

inline constexpr char kUmockdevPreload[] = "libumockdev-preload.so.0";

// Starts this program again with umockdev's library preloaded, as
// umockdev-wrapper would, unless it already is; a sanitizer's runtime,
// which must come first, stays in front. Call first thing in main().
inline void RestartUnderUmockdev(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "umockdev-preload")) return;
  std::string libraries;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (std::strstr(info->dlpi_name, "libasan.so") || std::strstr(info->dlpi_name, "libtsan.so")) {
          *static_cast<std::string*>(data) = std::string(info->dlpi_name) + ":";
        }
        return 0;
      },
      &libraries);
  libraries += kUmockdevPreload;
  if (preload && *preload) libraries += std::string(":") + preload;
  setenv("LD_PRELOAD", libraries.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Without umockdev the tests say so and skip.
}

// A umockdev testbed: a fake /sys and /dev for this process and its
// children. Works only in a process started with libumockdev-preload
// (RestartUnderUmockdev); Active() says whether it is.
class UmockdevTestbed {
 public:
  UmockdevTestbed() : testbed_(umockdev_testbed_new()) {}
  ~UmockdevTestbed() { g_object_unref(testbed_); }
  UmockdevTestbed(const UmockdevTestbed&) = delete;
  UmockdevTestbed& operator=(const UmockdevTestbed&) = delete;

  static bool Active() { return dlopen(kUmockdevPreload, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

  // Devices in umockdev-record's text format; false with `error` set.
  bool Add(const std::string& description, std::string& error) {
    GError* failure = nullptr;
    if (umockdev_testbed_add_from_string(testbed_, description.c_str(), &failure)) return true;
    error = failure ? failure->message : "unknown error";
    if (failure) g_error_free(failure);
    return false;
  }

  // What udev's rules would have added to the device at `devpath` ("/devices/...").
  void SetProperty(const std::string& devpath, const std::string& key, const std::string& value) {
    umockdev_testbed_set_property(testbed_, ("/sys" + devpath).c_str(), key.c_str(), value.c_str());
  }

  // The other end of an emulated tty's /dev node (a pty): the device's side.
  int DeviceFd(const std::string& dev_path) { return umockdev_testbed_get_dev_fd(testbed_, dev_path.c_str()); }

  UMockdevTestbed* Get() { return testbed_; }

 private:
  UMockdevTestbed* testbed_;
};

}  // namespace qtravix::test
