/*
 * Talks to BlueZ over the system D-Bus through sd-bus, and turns every failure into a sentence for
 * people. Reading BlueZ's managed objects once either lists paired devices that offer the serial
 * port profile or finds one device to connect. ProfileConnection::Connect registers a client
 * profile object of its own and asks the device for ConnectProfile asynchronously. It then pumps
 * the bus until BlueZ calls NewConnection with a socket, the reply carries an error, or the time
 * runs out. The State behind a connection owns the bus, both slots and the socket, and unregisters
 * the profile when destroyed; TakeSocket moves the socket out to the caller.
 */
#include "Bluez.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Clock.h"

namespace qtravix::bluez {

namespace {

constexpr char kService[] = "org.bluez";
constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
constexpr char kDeviceInterface[] = "org.bluez.Device1";
constexpr char kProfileInterface[] = "org.bluez.Profile1";
constexpr char kProfileManagerPath[] = "/org/bluez";
constexpr char kProfileManagerInterface[] = "org.bluez.ProfileManager1";
// Listing asks one question; a service that takes longer is as good as gone.
constexpr int32_t kListTimeoutMs = 3000;
// Bounds the UnregisterProfile call in State's destructor, so tearing down never waits long on a
// silent service.
constexpr int32_t kUnregisterTimeoutMs = 1000;
// Not in every libc's headers.
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoRfcomm = 3;

// Flushes queued messages before closing and dropping the bus reference.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd_bus_error freed on every path.
struct Error {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&error); }
  bool Is(const char* name) const { return sd_bus_error_has_name(&error, name); }
  std::string Message() const { return error.message ? error.message : (error.name ? error.name : ""); }
};

// Converts to microseconds, clamped to at least 1 ms: a spent budget of 0 or -5 ms becomes 1000 µs
// instead of zero or a wrapped huge unsigned value.
uint64_t Usec(int64_t ms) { return static_cast<uint64_t>(std::max<int64_t>(ms, 1)) * 1000; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only the text is lowered, so `word` must itself be lower case to match.
bool Contains(const std::string& text, const char* word) { return Lower(text).find(word) != std::string::npos; }

// What BlueZ tells of one object.
struct Object {
  bool adapter = false;
  bool device = false;
  bool powered = false;
  bool paired = false;
  bool connected = false;
  std::string address;
  std::string name;
  std::string alias;
  std::string adapter_path;
  std::vector<std::string> uuids;
};

// Reads a variant of the expected type into `out`; anything else is
// skipped. sd-bus gives a negative errno when the message is malformed.
int ReadVariant(sd_bus_message* m, const char* type, void* out) {
  char kind = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &kind, &contents);
  if (r < 0) return r;
  if (kind != SD_BUS_TYPE_VARIANT || !contents || std::strcmp(contents, type) != 0) return sd_bus_message_skip(m, "v");
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, type)) < 0) return r;
  if (std::strcmp(type, "as") == 0) {
    char** strv = nullptr;
    if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
    auto* list = static_cast<std::vector<std::string>*>(out);
    for (char** s = strv; s && *s; ++s) {
      list->emplace_back(*s);
      free(*s);
    }
    free(strv);
  } else if (type[0] == SD_BUS_TYPE_BOOLEAN) {
    int value = 0;
    if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &value)) < 0) return r;
    *static_cast<bool*>(out) = value != 0;
  } else {
    const char* value = nullptr;
    if ((r = sd_bus_message_read_basic(m, type[0], &value)) < 0) return r;
    *static_cast<std::string*>(out) = value ? value : "";
  }
  return sd_bus_message_exit_container(m);
}

int ReadProperties(sd_bus_message* m, const std::string& interface, Object& object) {
  // Walks the a{sv} of one interface; the loop ends when entering the next dict entry gives 0 at
  // the end of the array, or an error.
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  const bool adapter = interface == kAdapterInterface;
  const bool device = interface == kDeviceInterface;
  object.adapter |= adapter;
  object.device |= device;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key)) < 0) return r;
    const std::string k = key;
    if (adapter && k == "Powered") {
      r = ReadVariant(m, "b", &object.powered);
    } else if (device && k == "Address") {
      r = ReadVariant(m, "s", &object.address);
    } else if (device && k == "Name") {
      r = ReadVariant(m, "s", &object.name);
    } else if (device && k == "Alias") {
      r = ReadVariant(m, "s", &object.alias);
    } else if (device && k == "Paired") {
      r = ReadVariant(m, "b", &object.paired);
    } else if (device && k == "Connected") {
      r = ReadVariant(m, "b", &object.connected);
    } else if (device && k == "UUIDs") {
      r = ReadVariant(m, "as", &object.uuids);
    } else if (device && k == "Adapter") {
      r = ReadVariant(m, "o", &object.adapter_path);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The reply of ObjectManager.GetManagedObjects, by object path.
int ReadManagedObjects(sd_bus_message* m, std::map<std::string, Object>& objects) {
  // Layout a{oa{sa{sv}}}: each object path holds interfaces, and each interface holds properties.
  // objects[path] creates an empty Object the first time a path appears.
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &path)) < 0) return r;
    Object& object = objects[path];
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
      const char* interface = nullptr;
      if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &interface)) < 0) return r;
      if ((r = ReadProperties(m, interface, object)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    // The first exit leaves the interface array, the second the path's dict entry.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

bool OffersSerialPort(const Object& device) {
  // Matches only when kSerialPortProfile is itself lower case, since each UUID is lowered before
  // the comparison.
  return std::any_of(device.uuids.begin(), device.uuids.end(),
                     [](const std::string& uuid) { return Lower(uuid) == kSerialPortProfile; });
}

// The system bus and BlueZ's objects on it, or `reason`.
bool ReadBluez(Bus& bus, int32_t timeout_ms, std::map<std::string, Object>& objects, std::string& reason) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) {
    reason = UnavailableReason();
    return false;
  }
  bus.reset(raw);
  sd_bus_set_method_call_timeout(bus.get(), Usec(timeout_ms));
  Error error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus.get(), kService, "/", "org.freedesktop.DBus.ObjectManager",
                                   "GetManagedObjects", &error.error, &reply, "");
  Message owned(reply);
  if (r < 0) {
    // No error name set at all also counts as a missing service, along with an unknown name or a
    // name with no owner.
    const bool no_service = error.Is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.Is(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                            !sd_bus_error_is_set(&error.error);
    reason = no_service ? UnavailableReason() : "the Bluetooth service does not answer: " + error.Message();
    return false;
  }
  if (ReadManagedObjects(reply, objects) < 0) {
    reason = "the Bluetooth service gave an answer that cannot be read";
    return false;
  }
  return true;
}

// Why no device of these objects can be used: no adapter, or all off.
std::string AdapterReason(const std::map<std::string, Object>& objects) {
  bool any = false;
  for (const auto& [path, object] : objects) {
    if (!object.adapter) continue;
    if (object.powered) return {};
    any = true;
  }
  return any ? "the Bluetooth adapter is switched off" : "there is no Bluetooth adapter on this system";
}

bool AdapterPowered(const std::map<std::string, Object>& objects, const std::string& path) {
  auto found = objects.find(path);
  return found != objects.end() && found->second.adapter && found->second.powered;
}

// Atomic, so calls from different threads still get distinct profile paths within one process.
std::atomic<unsigned> profile_counter{0};

}  // namespace

std::string UnavailableReason() {
  // Probes the kernel by making an RFCOMM socket: only EAFNOSUPPORT blames the kernel, and
  // anything else blames bluetoothd.
  const int fd = ::socket(kAfBluetooth, SOCK_STREAM | SOCK_CLOEXEC, kBtProtoRfcomm);
  if (fd < 0 && errno == EAFNOSUPPORT) return "Bluetooth is not available on this system: the kernel has no Bluetooth support";
  if (fd >= 0) ::close(fd);
  return "Bluetooth is not available: the Bluetooth service (bluetoothd) is not running";
}

BluetoothListing ListDevices() {
  BluetoothListing listing;
  Bus bus;
  std::map<std::string, Object> objects;
  if (!ReadBluez(bus, kListTimeoutMs, objects, listing.reason)) return listing;
  listing.reason = AdapterReason(objects);
  if (!listing.reason.empty()) return listing;
  for (const auto& [path, object] : objects) {
    // A device must be paired, offer the serial port profile and sit on a powered adapter to be
    // listed.
    if (!object.device || !object.paired || !OffersSerialPort(object)) continue;
    if (!AdapterPowered(objects, object.adapter_path)) continue;
    // Shows the alias when there is one, and the device name otherwise.
    listing.devices.push_back({object.address, object.alias.empty() ? object.name : object.alias, object.connected});
  }
  if (listing.devices.empty()) listing.reason = "no paired Bluetooth device offers a serial port";
  return listing;
}

// Its address is the userdata of both slots, so it must outlive them; the destructor drops the
// slots before the bus member goes.
struct ProfileConnection::State {
  Bus bus;
  std::string path;  // of our profile object
  bool registered = false;
  sd_bus_slot* object_slot = nullptr;
  sd_bus_slot* call_slot = nullptr;
  int fd = -1;
  // An error in reply to ConnectProfile ends the wait.
  std::string error_name;
  std::string error_message;

  ~State() {
    // Runs in the destructor body while bus is still open, so BlueZ forgets the profile before the
    // bus closes.
    if (registered) {
      sd_bus_set_method_call_timeout(bus.get(), Usec(kUnregisterTimeoutMs));
      sd_bus_call_method(bus.get(), kService, kProfileManagerPath, kProfileManagerInterface, "UnregisterProfile",
                         nullptr, nullptr, "o", path.c_str());
    }
    sd_bus_slot_unref(call_slot);
    sd_bus_slot_unref(object_slot);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// BlueZ calls this with the device path and a socket. The message owns its descriptor and closes
// it when freed, so a copy is kept, numbered 3 or higher to stay clear of the standard streams.
// Only the first socket is kept; later ones are answered but not stored.
int OnNewConnection(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<ProfileConnection::State*>(userdata);
  const char* device = nullptr;
  int fd = -1;
  const int r = sd_bus_message_read(m, "oh", &device, &fd);
  if (r < 0) return r;
  // The message owns its descriptor.
  if (state->fd < 0) state->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return sd_bus_reply_method_return(m, "");
}

int OnEmptyCall(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The methods BlueZ may call on the registered profile object; only NewConnection does any work.
const sd_bus_vtable kProfileVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Release", "", "", OnEmptyCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NewConnection", "oha{sv}", "", OnNewConnection, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestDisconnection", "o", "", OnEmptyCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Records an error reply only. A success reply leaves error_name empty, so Connect's loop keeps
// waiting for the socket.
int OnConnectProfileReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<ProfileConnection::State*>(userdata);
  if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
    state->error_name = error->name ? error->name : "";
    state->error_message = error->message ? error->message : "";
  }
  return 0;
}

// BlueZ's errors of a connection, in words for people.
std::string ConnectFailure(const std::string& address, const std::string& name, const std::string& message) {
  const std::string text = name + " " + message;
  if (name == "org.bluez.Error.NotReady") return "the Bluetooth adapter is switched off";
  if (name == "org.bluez.Error.DoesNotExist") return address + " is not paired with this computer";
  if (name == "org.bluez.Error.NotAvailable" || name == "org.bluez.Error.NotSupported")
    return address + " offers no serial port";
  if (name == "org.bluez.Error.AlreadyConnected") return address + " is already connected to another program";
  if (Contains(text, "refused")) return address + " refused the connection";
  if (Contains(text, "timeout") || Contains(text, "timed out") || Contains(text, "host is down") ||
      Contains(text, "noreply") || Contains(text, "unreachable"))
    return address + " does not answer: it is out of range or switched off";
  return "the connection to " + address + " failed: " + (message.empty() ? name : message);
}

}  // namespace

ProfileConnection::ProfileConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

ProfileConnection::~ProfileConnection() = default;

// Moves ownership to the caller; a second call gives -1, and State then no longer closes the
// socket.
int ProfileConnection::TakeSocket() { return std::exchange(state_->fd, -1); }

std::unique_ptr<ProfileConnection> ProfileConnection::Connect(const std::string& address, int32_t timeout_ms,
                                                              std::string& reason) {
  const uint32_t start = TickCount();
  // Every step draws on one budget counted from the start, so slow listing leaves less time for
  // registering and connecting.
  auto left = [&] { return static_cast<int64_t>(timeout_ms) - ElapsedMs(start); };
  auto state = std::make_unique<State>();
  std::map<std::string, Object> objects;
  if (!ReadBluez(state->bus, timeout_ms, objects, reason)) return nullptr;

  reason = AdapterReason(objects);
  if (!reason.empty()) return nullptr;
  std::string device_path;
  const Object* device = nullptr;
  // The address is compared case-insensitively; when several paths match, the last in map order
  // wins.
  for (const auto& [path, object] : objects) {
    if (object.device && Lower(object.address) == Lower(address)) {
      device_path = path;
      device = &object;
    }
  }
  if (!device || !device->paired) {
    reason = address + " is not paired with this computer";
    return nullptr;
  }
  if (!AdapterPowered(objects, device->adapter_path)) {
    reason = "the Bluetooth adapter is switched off";
    return nullptr;
  }

  sd_bus* bus = state->bus.get();
  // The process id plus a counter gives each attempt its own object path, so several connections
  // can register side by side.
  state->path = "/org/qtravix/serial" + std::to_string(::getpid()) + "_" + std::to_string(++profile_counter);
  if (sd_bus_add_object_vtable(bus, &state->object_slot, state->path.c_str(), kProfileInterface, kProfileVtable,
                               state.get()) < 0) {
    reason = "cannot offer a serial port profile on the system bus";
    return nullptr;
  }
  {
    sd_bus_set_method_call_timeout(bus, Usec(left()));
    Error error;
    if (sd_bus_call_method(bus, kService, kProfileManagerPath, kProfileManagerInterface, "RegisterProfile",
                           &error.error, nullptr, "osa{sv}", state->path.c_str(), kSerialPortProfile, 1, "Role", "s",
                           "client") < 0) {
      reason = "the Bluetooth service refused the serial port profile: " + error.Message();
      return nullptr;
    }
    // Set at once, so any later failure still unregisters the profile when state is destroyed.
    state->registered = true;
  }
  sd_bus_set_method_call_timeout(bus, Usec(left()));
  if (sd_bus_call_method_async(bus, &state->call_slot, kService, device_path.c_str(), kDeviceInterface,
                               "ConnectProfile", OnConnectProfileReply, state.get(), "s", kSerialPortProfile) < 0) {
    reason = "cannot ask the Bluetooth service to connect " + address;
    return nullptr;
  }
  // BlueZ hands the socket to NewConnection before it answers ConnectProfile.
  while (state->fd < 0 && state->error_name.empty()) {
    const int64_t wait = left();
    if (wait <= 0) break;
    // sd_bus_process handles at most one message per call; it returns 0 when nothing is pending,
    // and only then does the loop block in sd_bus_wait for the time left.
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      reason = "the connection to the Bluetooth service broke";
      return nullptr;
    }
    if (r == 0) sd_bus_wait(bus, Usec(wait));
  }
  // A socket wins even if an error reply also came; the registered profile stays with the returned
  // ProfileConnection.
  if (state->fd >= 0) return std::unique_ptr<ProfileConnection>(new ProfileConnection(std::move(state)));
  // Seconds are truncated: 5000 ms gives "5 s" and 1500 ms gives "1 s".
  reason = state->error_name.empty()
               ? address + " does not answer within " + std::to_string(timeout_ms / 1000) +
                     " s: it is out of range or switched off"
               : ConnectFailure(address, state->error_name, state->error_message);
  return nullptr;
}

}  // namespace qtravix::bluez

namespace qtravix {

BluetoothListing ListBluetoothDevices() { return bluez::ListDevices(); }

}  // namespace qtravix
