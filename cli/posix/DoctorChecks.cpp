/*
 * Diagnoses a serial adapter by looking at the device node and at the /proc, /sys and udev rules
 * directories named in DoctorPlaces. CheckDevice runs its checks in order: existence, permission,
 * other holders, the FTDI latency timer and the Bluetooth link. It stops once existence fails,
 * since the later checks need that stat result. CheckSystem looks for braille-display udev rules
 * that claim common USB serial chips, and for a running ModemManager. DoctorHintFor picks the
 * single check that matches an open errno and returns its text, which the update command and the
 * device wait put into their error messages.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Doctor.h"
#include "OpenFailure.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {

namespace {

using Level = DoctorFinding::Level;

// USB serial chips common in adapters, as udev rules name them.
struct Chip {
  const char* vendor;
  const char* product;
  const char* name;
};
// Ids are lowercase four-digit hex, the form that sysfs idVendor and idProduct files give once
// lowered.
constexpr Chip kCommonChips[] = {
    {"0403", "6001", "FT232R"}, {"0403", "6015", "FT230X"},  {"0403", "6010", "FT2232"},
    {"1a86", "7523", "CH340"},  {"1a86", "55d4", "CH9102"},  {"10c4", "ea60", "CP210x"},
    {"067b", "2303", "PL2303"},
};
// Compared exactly with each process's /proc comm.
constexpr char kModemManager[] = "ModemManager";
// Matched as a substring of rules file names.
constexpr char kBrailleService[] = "brltty";
// Below a USB device, how deep its ttys may hang (interface, port, tty).
constexpr int kTtySearchDepth = 4;

// A missing or unreadable directory gives an empty list; sorting makes the output order
// independent of readdir.
std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A missing file gives an empty string; getline already drops the newline, so the loop mainly
// strips trailing spaces.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "0403" as PRODUCT writes it: "403".
std::string WithoutLeadingZeros(const std::string& hex) {
  // All zeros gives "0", so an id of "0000" still leaves a number.
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// Picks the process-id entries out of a /proc listing.
bool IsNumber(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Falls back to the numeric gid, so messages always name something.
std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

std::string UserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : std::to_string(geteuid());
}

// The effective gid and the supplementary groups of this process; getgroups(0, nullptr) asks only
// for the count. A failure counts as not a member.
bool InProcessGroups(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, &groups[0]);
  if (got < 0) return false;
  groups.resize(static_cast<size_t>(got));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Membership as the group and passwd databases list it, as the member list or the primary group.
// It can be newer than this process's groups.
bool ListedInGroup(gid_t gid, const std::string& user) {
  const group* entry = getgrgid(gid);
  if (!entry) return false;
  for (char** member = entry->gr_mem; member && *member; ++member) {
    if (user == *member) return true;
  }
  const passwd* account = getpwnam(user.c_str());
  return account && account->pw_gid == gid;
}

// Each port is listed with its description in brackets when it has one.
std::string PortListText(const DoctorPlaces& places) {
  std::vector<std::string> paths;
  for (const auto& port : EnumerateSerialPortDetails(places.sys)) {
    const std::string description = port.Description();
    paths.push_back(description.empty() ? port.path : port.path + " (" + description + ")");
  }
  if (paths.empty()) return "there are no serial ports here: plug the adapter in (dmesg shows what the kernel saw)";
  std::string text = "the serial ports here: ";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i];
  return text;
}

// stat follows links, so a by-id link whose device is gone fails stat while lstat still sees the
// link: that case reads "vanished". `info` is filled only on the ok path.
DoctorFinding Existence(const std::string& path, const DoctorPlaces& places, struct stat& info) {
  struct stat link {};
  if (stat(path.c_str(), &info) == 0) {
    if (!S_ISCHR(info.st_mode)) return {Level::kProblem, path + " is not a device: give the serial device, such as /dev/ttyUSB0"};
    return {Level::kOk, path + " exists"};
  }
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return {Level::kProblem, path + " vanished: the link is left but the device behind it is gone (unplugged, or "
                             "the adapter restarted); plug it in again; " + PortListText(places)};
  }
  return {Level::kProblem, path + " was never there: no such device; " + PortListText(places)};
}

// AT_EACCESS tests with the effective ids. If the group lacks read and write, or is gid 0, only
// installing the rules or root helps. Otherwise a user listed in the group but lacking it in this
// session must log in again, and anyone else must join the group.
DoctorFinding Permission(const std::string& path, const struct stat& info) {
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return {Level::kOk, "you may open " + path};
  const std::string group = GroupName(info.st_gid);
  const bool group_may = (info.st_mode & S_IRGRP) && (info.st_mode & S_IWGRP);
  if (!group_may || info.st_gid == 0) {
    return {Level::kProblem, "only its owner may open " + path + ": install packaging/udev/" +
                                 kAdapterRulesFile + " (it gives the logged-in user access), or run as root"};
  }
  if (ListedInGroup(info.st_gid, UserName()) && !InProcessGroups(info.st_gid)) {
    return {Level::kProblem, path + " belongs to the " + group + " group, which you joined after this session "
                             "began: log in again (or run: newgrp " + group + ")"};
  }
  return {Level::kProblem, path + " belongs to the " + group + " group, which you are not in: add yourself to the " +
                               group + " group and log in again (sudo usermod -aG " + group + " " + UserName() + ")"};
}

// Processes with the device open, found through their open files.
std::vector<std::pair<int, std::string>> Holders(const struct stat& device, const std::string& proc) {
  // This process is skipped so that its own open of the device is not reported.
  std::vector<std::pair<int, std::string>> holders;
  const int self = getpid();
  for (const std::string& pid : ListDirectory(proc)) {
    if (!IsNumber(pid) || std::stoi(pid) == self) continue;
    const std::string fds = proc + "/" + pid + "/fd";
    for (const std::string& fd : ListDirectory(fds)) {
      struct stat open_file {};
      // Stat follows each /proc fd link to the opened file; entries that cannot be read are
      // skipped.
      if (stat((fds + "/" + fd).c_str(), &open_file) != 0) continue;
      // Matching by device number finds the device under any name it was opened by; the break
      // lists each process once.
      if (S_ISCHR(open_file.st_mode) && open_file.st_rdev == device.st_rdev) {
        holders.emplace_back(std::stoi(pid), ReadFirstLine(proc + "/" + pid + "/comm"));
        break;
      }
    }
  }
  return holders;
}

DoctorFinding Holder(const std::string& path, const struct stat& info, const DoctorPlaces& places) {
  const auto holders = Holders(info, places.proc);
  if (holders.empty()) {
    // Without root, the scan sees only this user's processes' fd directories, so the wording is
    // limited to "of yours".
    return {Level::kOk, geteuid() == 0 ? "no other process holds " + path
                                       : "no other process of yours holds " + path};
  }
  std::string names;
  for (const auto& [pid, name] : holders) {
    names += (names.empty() ? "" : ", ") + name + " (pid " + std::to_string(pid) + ")";
  }
  return {Level::kProblem, path + " is held by " + names + ": close that program, or stop it, and try again"};
}

SerialPortDetails DetailsOf(const std::string& path, const DoctorPlaces& places) {
  char buffer[PATH_MAX];
  // The real path lets a link such as a by-id name match the enumerated port. An unmatched device
  // gets details with only the path set.
  const std::string real = realpath(path.c_str(), buffer) ? buffer : path;
  for (const auto& port : EnumerateSerialPortDetails(places.sys)) {
    if (port.path == path || port.path == real) return port;
  }
  SerialPortDetails none;
  none.path = path;
  return none;
}

bool IsNullLink(const std::string& path) {
  char target[PATH_MAX];
  // One byte is kept free for the terminator; a result of zero or less means no link or a read
  // failure.
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, "/dev/null") == 0;
}

// The rules files udev reads, by name: the first folder's file wins; one
// that points to /dev/null is masked.
std::map<std::string, std::string> RulesFiles(const DoctorPlaces& places) {
  // emplace keeps the first entry per name, so an earlier directory in `udev_rules` wins. A
  // masking /dev/null link, once it wins, is removed below, which hides that name completely.
  std::map<std::string, std::string> files;
  for (const std::string& dir : places.udev_rules) {
    for (const std::string& name : ListDirectory(dir)) {
      // The size check skips a file named just ".rules".
      if (name.size() > 6 && name.ends_with(".rules")) files.emplace(name, dir + "/" + name);
    }
  }
  for (auto it = files.begin(); it != files.end();) {
    it = IsNullLink(it->second) ? files.erase(it) : std::next(it);
  }
  return files;
}

bool RuleNamesChip(const std::string& line, const Chip& chip) {
  const std::string text = Lower(line);
  // Matches the PRODUCT form, for example chip 0403:6001 as "403/6001/", or idvendor=="0403" and
  // idproduct=="6001" together on one lowered line.
  const std::string product = WithoutLeadingZeros(chip.vendor) + "/" + WithoutLeadingZeros(chip.product) + "/";
  if (text.find(product) != std::string::npos) return true;
  return text.find("idvendor}==\"" + std::string(chip.vendor)) != std::string::npos &&
         text.find("idproduct}==\"" + std::string(chip.product)) != std::string::npos;
}

bool HasTtyBelow(const std::string& dir, int depth) {
  for (const std::string& name : ListDirectory(dir)) {
    // A "tty" directory or a ttyUSB or ttyACM entry means the kernel made a port.
    if (name == "tty" || name.starts_with("ttyUSB") || name.starts_with("ttyACM")) return true;
    // Descends only into interface directories (names with ':') and tty ones, one level less each
    // time, so the search stops after kTtySearchDepth levels.
    if (depth > 0 && name.find(':') != std::string::npos && HasTtyBelow(dir + "/" + name, depth - 1)) return true;
    if (depth > 0 && name.starts_with("tty") && HasTtyBelow(dir + "/" + name, depth - 1)) return true;
  }
  return false;
}

// USB devices of `chip` that are plugged in without a tty.
std::vector<std::string> ChipsWithoutTty(const Chip& chip, const DoctorPlaces& places) {
  std::vector<std::string> found;
  const std::string devices = places.sys + "/bus/usb/devices";
  for (const std::string& name : ListDirectory(devices)) {
    const std::string dir = devices + "/" + name;
    // The sysfs ids are lowered before comparing with the table.
    if (Lower(ReadFirstLine(dir + "/idVendor")) != chip.vendor) continue;
    if (Lower(ReadFirstLine(dir + "/idProduct")) != chip.product) continue;
    if (!HasTtyBelow(dir, kTtySearchDepth)) found.push_back(name);
  }
  return found;
}

std::vector<DoctorFinding> BrailleRules(const DoctorPlaces& places) {
  std::vector<DoctorFinding> findings;
  // Only files whose name contains the braille service's name are read; within each, a chip is
  // recorded once however many lines name it.
  for (const auto& [name, path] : RulesFiles(places)) {
    if (name.find(kBrailleService) == std::string::npos) continue;
    std::ifstream in(path);
    std::vector<const Chip*> claimed;
    for (std::string line; std::getline(in, line);) {
      // Skips a line whose first non-blank character is '#'.
      if (line.find_first_not_of(" \t") != std::string::npos && line[line.find_first_not_of(" \t")] == '#') continue;
      for (const Chip& chip : kCommonChips) {
        if (RuleNamesChip(line, chip) && std::find(claimed.begin(), claimed.end(), &chip) == claimed.end()) {
          claimed.push_back(&chip);
        }
      }
    }
    if (claimed.empty()) continue;
    const std::string remedy = "if you use no braille display: sudo apt remove brltty (or mask the rules: sudo ln -s "
                               "/dev/null /etc/udev/rules.d/" + name + "), then plug the adapter in again";
    std::string chips;
    bool stranded = false;
    // Each plugged-in chip of a claimed kind with no tty gives its own problem. The general
    // warning appears only when no such device was found.
    for (const Chip* chip : claimed) {
      chips += (chips.empty() ? "" : ", ") + std::string(chip->name) + " (" + chip->vendor + ":" + chip->product + ")";
      for (const std::string& device : ChipsWithoutTty(*chip, places)) {
        stranded = true;
        findings.push_back({Level::kProblem, "the USB device " + device + ", a " + chip->name + " (" + chip->vendor +
                                                 ":" + chip->product + "), is plugged in but has no serial port: the "
                                                 "braille display service's udev rules (" + path + ") claim it; " +
                                                 remedy});
      }
    }
    if (!stranded) {
      findings.push_back({Level::kWarning, "the braille display service's udev rules (" + path +
                                               ") claim the USB serial chips " + chips +
                                               ": an adapter with one of them would show no serial port; " + remedy});
    }
  }
  // A single ok finding when no braille rules file claims any listed chip.
  if (findings.empty()) findings.push_back({Level::kOk, "no braille display rules claim USB serial chips"});
  return findings;
}

DoctorFinding ModemManagerCheck(const DoctorPlaces& places) {
  bool running = false;
  for (const std::string& pid : ListDirectory(places.proc)) {
    // Every process entry is read; an unreadable comm gives an empty name and does not match.
    if (IsNumber(pid) && ReadFirstLine(places.proc + "/" + pid + "/comm") == kModemManager) running = true;
  }
  if (!running) return {Level::kOk, "ModemManager is not running"};
  // The adapter rules file being present in the active rules set is taken as enough.
  if (RulesFiles(places).count(kAdapterRulesFile) != 0) {
    return {Level::kOk, std::string("ModemManager is running; ") + kAdapterRulesFile +
                            " tells it to leave the adapters alone"};
  }
  return {Level::kWarning, std::string("ModemManager is running and may probe the adapter when it appears, which "
                                       "garbles the first exchanges: install packaging/udev/") +
                               kAdapterRulesFile + ", or stop it while updating (sudo systemctl stop ModemManager)"};
}

}  // namespace

std::vector<DoctorFinding> CheckDevice(const std::string& path, const DoctorPlaces& places) {
  std::vector<DoctorFinding> findings;
  struct stat info {};
  findings.push_back(Existence(path, places, info));
  // The later checks need `info` from a device that exists.
  if (findings.back().level != Level::kOk) return findings;
  findings.push_back(Permission(path, info));
  findings.push_back(Holder(path, info, places));
  const SerialPortDetails details = DetailsOf(path, places);
  // A negative timer value skips the latency check entirely.
  if (details.latency_timer_ms >= 0) {
    const std::string advice = LatencyAdvice(path, details.latency_timer_ms);
    findings.push_back(advice.empty() ? DoctorFinding{Level::kOk, "the FTDI latency timer of " + path + " is " +
                                                                      std::to_string(details.latency_timer_ms) + " ms"}
                                      : DoctorFinding{Level::kWarning, advice});
  }
  // A bound Bluetooth port that is not connected gets a warning rather than a problem, since the
  // link is made on open.
  if (details.kind == SerialPortKind::kBluetooth && !details.connected) {
    findings.push_back({Level::kWarning,
                        path + " is bound to " + (details.remote_address.empty() ? "an adapter" : details.remote_address) +
                            " but not connected: the link is made when the port opens; if that fails, switch the "
                            "adapter on, pair it (bluetoothctl) and keep it in range"});
  }
  return findings;
}

std::vector<DoctorFinding> CheckSystem(const DoctorPlaces& places) {
  // Braille rule findings come first, then the ModemManager finding.
  std::vector<DoctorFinding> findings = BrailleRules(places);
  findings.push_back(ModemManagerCheck(places));
  return findings;
}

std::string DoctorHintFor(const std::string& path, int error, const DoctorPlaces& places) {
  struct stat info {};
  DoctorFinding finding;
  // The ENOENT family reruns the existence check, and keeps a problem even if the device exists
  // now. Permission and busy errors stat afresh, and fall back to the plain description when that
  // fails. Other errors get the plain description.
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      finding = Existence(path, places, info);
      if (finding.level == Level::kOk) finding = {Level::kProblem, path + ": no such device"};
      break;
    case EACCES:
    case EPERM:
      if (stat(path.c_str(), &info) != 0) return DescribeOpenError(error, {});
      finding = Permission(path, info);
      break;
    case EBUSY:
    case EWOULDBLOCK:
      if (stat(path.c_str(), &info) != 0) return DescribeOpenError(error, {});
      finding = Holder(path, info, places);
      // The holder scan may find no process, for example when /proc entries cannot be read, yet
      // the open still failed: the text must not read as ok.
      if (finding.level == Level::kOk) finding.text = "device busy: another program is using it";
      break;
    default:
      return DescribeOpenError(error, {});
  }
  return finding.text;
}

}  // namespace qtravix::cli
