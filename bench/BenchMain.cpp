// qtravix-bench: the engine's speed against floors measured in the same
// run, side by side, because the machines are noisy. Prints one table and
// writes the same figures as JSON.
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBench.h"
#include "ImageBuilder.h"
#include "PeakMemoryProbe.h"
#include "PingPong.h"
#include "ResultTable.h"
#include "StationBench.h"
#include "UpdateBench.h"

namespace qtravix::bench {

namespace {

using Row = ResultTable::Row;
using Goal = ResultTable::Goal;

// Goals. What the engine itself controls is judged: its own CPU time per
// exchange, and the module's wire efficiency against a bare pty's under the
// same throttling. The kernel's wake-ups, which differ several-fold from
// machine to machine, stay beside them as figures.
constexpr double kMaxEngineCpuUsPerExchange = 50.0;
constexpr double kMinWireEfficiency = 0.95;
constexpr double kMinEfficiencyOfFloor = 0.98;
constexpr double kMaxCpuShare = 0.05;
constexpr double kMinValidationMBps = 200.0;
constexpr double kPeakFileFactor = 3.0;
constexpr double kPeakExtraMiB = 16.0;

constexpr int kLineBaud = 115200;
constexpr int kModuleBaud = 2000000;
constexpr int kImageBytes = 8 << 20;
constexpr int kAdapterRecordFileBytes = 138;  // 136 digits and CR LF
constexpr int kModuleDataBytes = 121;         // the most a module line carries
constexpr int kRaisedNice = -10;
// Best of this many: a round that nobody else's work interrupted.
constexpr int kValidationRounds = 20;

struct Options {
  std::string out = "build/bench/results.json";
  std::string flash;
  int records = 4096;
  int rounds = 5;
  int throttled_records = 1024;
  int module_lines = 4096;
  int latency_lines = 256;
  int station_records = 256;
  std::vector<std::string> only;  // groups to run; empty: all
};

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "qtravix-bench: " << message << '\n';
  std::exit(2);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::string WriteImage(const std::filesystem::path& directory, const std::string& name, const std::string& bytes) {
  const std::string path = (directory / name).string();
  if (!sim::WriteImageFile(path, bytes)) Die("cannot write " + path);
  return path;
}

sim::BuiltImage AdapterImage(int records, int header_index) {
  sim::AdapterImageOptions options;  // model "KRS5181": the simulator's model 2
  options.recordCount = records;
  options.headerIndex = header_index;
  return sim::BuildAdapterImage(options);
}

sim::BuiltImage ModuleImage(int lines, int data_bytes) {
  sim::ModuleImageOptions options;
  options.lineCount = lines;
  options.dataBytes = data_bytes;
  return sim::BuildModuleImage(options);
}

enum class Link { kPty, kTcp };

std::unique_ptr<sim::AdapterSimulator> StartSimulator(Link link, const sim::SimulatorOptions& options) {
  std::string error;
  auto simulator = link == Link::kPty ? sim::AdapterSimulator::StartPty(options, &error)
                                      : sim::AdapterSimulator::StartTcp(options, &error);
  if (!simulator) Die("simulator: " + error);
  return simulator;
}

// Fails the whole run: a figure of an update that did not finish means
// nothing.
void RequireFinished(const UpdateFigures& figures, size_t expected, const std::string& what) {
  if (figures.result == kRunFinished && figures.received == expected) return;
  std::string failures;
  for (const std::string& text : figures.failures) failures.append(" ").append(text, 0, text.find('\r'));
  Die(what + ": the update did not finish (result " + std::to_string(figures.result) + ", " +
      std::to_string(figures.received) + " of " + std::to_string(expected) + " taken)" + failures);
}

double Sum(const std::vector<double>& values) {
  double sum = 0.0;
  for (double value : values) sum += value;
  return sum;
}

// Engine time per record over the link against the floor of the same
// exchanges, rounds interleaved. Other work on the machine preempts either
// side at random, so a record's time is the median of its run's blocks
// (two records each); the means are kept beside it.
Row LinkOverhead(Link link, const Options& options, const std::filesystem::path& directory) {
  const sim::BuiltImage image = AdapterImage(options.records, 0);
  const std::string path = WriteImage(directory, link == Link::kPty ? "link-pty.hex" : "link-tcp.hex", image.bytes);
  const std::vector<WireExchange> exchanges = RecordExchanges(image);
  const auto records = static_cast<double>(exchanges.size());
  std::vector<double> floors, engines, ratios, mean_ratios, sim_work, engine_cpu;
  for (int round = 0; round < options.rounds; ++round) {
    std::string error;
    const std::vector<double> floor =
        link == Link::kPty ? PtyPingPong(exchanges, &error) : SocketPingPong(exchanges, &error);
    if (floor.empty()) Die("floor: " + error);
    std::vector<double> floor_blocks;
    for (size_t i = 0; i + 1 < floor.size(); i += 2) floor_blocks.push_back(floor[i] + floor[i + 1]);

    sim::SimulatorOptions sim_options;
    sim_options.profile = sim::Profile::Adapter(2);
    auto simulator = StartSimulator(link, sim_options);
    const UpdateFigures figures = RunUpdate(*simulator, kLineBaud, path);
    simulator->Stop();
    RequireFinished(figures, exchanges.size(), link == Link::kPty ? "pty" : "tcp");
    // The download loop alone: from the start request's progress 5 on,
    // one report per block.
    const std::vector<double> engine_blocks = figures.Steps(5, 99);
    if (engine_blocks.size() != floor_blocks.size()) Die("the download reported an unexpected number of blocks");

    const double floor_block = Median(floor_blocks);
    const double engine_block = Median(engine_blocks);
    floors.push_back(floor_block / 2 * 1e6);
    engines.push_back(engine_block / 2 * 1e6);
    ratios.push_back(engine_block / floor_block);
    mean_ratios.push_back(Sum(engine_blocks) / Sum(floor_blocks));
    sim_work.push_back(static_cast<double>(figures.stats.processing_us_total) / static_cast<double>(figures.stats.commands));
    engine_cpu.push_back(figures.cpu_s / static_cast<double>(figures.stats.commands) * 1e6);
  }
  Row row;
  row.name = link == Link::kPty ? "pty engine CPU per exchange" : "tcp engine CPU per exchange";
  row.value = Median(engine_cpu);
  row.unit = "us";
  row.goal = Goal::kAtMost;
  row.limit = kMaxEngineCpuUsPerExchange;
  row.details = {{"floor us", Median(floors)}, {"engine us", Median(engines)},
                 {"engine/floor", Median(ratios)}, {"ratio of means", Median(mean_ratios)},
                 {"sim us", Median(sim_work)}, {"records", records},
                 {"rounds", static_cast<double>(options.rounds)}};
  return row;
}

struct Throttled {
  UpdateFigures figures;
  double limit_s = 0.0;
  std::vector<std::string> commands;  // as the simulator took them
};

Throttled ThrottledUpdate(const sim::Profile& profile, const std::string& path, size_t expected, const char* what,
                          int reply_delay_ms = 0) {
  sim::SimulatorOptions sim_options;
  sim_options.profile = profile;
  sim_options.scenario.throttle = true;  // at the line speed the engine sets
  sim_options.scenario.reply_delay_ms = reply_delay_ms;
  auto simulator = StartSimulator(Link::kPty, sim_options);
  Throttled throttled;
  throttled.figures = RunUpdate(*simulator, kLineBaud, path);
  simulator->Stop();
  RequireFinished(throttled.figures, expected, what);
  throttled.commands = simulator->Commands();
  const sim::SimulatorStats& stats = simulator->Stats();
  // Every byte both ways at the speed it travelled, and the simulator's
  // own work.
  throttled.limit_s = static_cast<double>(stats.wire_us_total + stats.processing_us_total) / 1e6;
  return throttled;
}

// The goal's figure of a throttled update and what it is made of; callers
// add the details of their kind.
Row WireRow(const std::string& name, const Throttled& t) {
  const sim::SimulatorStats& stats = t.figures.stats;
  Row row;
  row.name = name;
  row.value = t.limit_s / t.figures.run_s;
  row.unit = "ratio";
  row.goal = Goal::kAtLeast;
  row.limit = kMinWireEfficiency;
  row.details = {{"bytes", static_cast<double>(stats.bytes_in + stats.bytes_out)},
                 {"wire s", static_cast<double>(stats.wire_us_total) / 1e6},
                 {"sim s", static_cast<double>(stats.processing_us_total) / 1e6},
                 {"measured s", t.figures.run_s}};
  return row;
}

// Median over the steps (blocks or lines) of their wire-time limit over
// the time they took: the update as it goes when nobody else's work
// preempts it.
double MedianEfficiency(const std::vector<double>& steps_s, const std::vector<double>& limits_s) {
  std::vector<double> efficiencies;
  for (size_t i = 0; i < steps_s.size() && i < limits_s.size(); ++i) {
    if (steps_s[i] > 0.0) efficiencies.push_back(limits_s[i] / steps_s[i]);
  }
  return efficiencies.empty() ? 0.0 : Median(efficiencies);
}

void WireRows(const Options& options, const std::filesystem::path& directory, ResultTable& table) {
  {
    const sim::BuiltImage image = AdapterImage(options.throttled_records, 0);
    const std::string path = WriteImage(directory, "wire-adapter.hex", image.bytes);
    const Throttled t = ThrottledUpdate(sim::Profile::Adapter(2), path, image.lines.size() / 2 * 2, "adapter at 115200");
    const sim::SimulatorStats& stats = t.figures.stats;
    const double processing_s = static_cast<double>(stats.processing_us_total) / 1e6;
    // Each block: both records' commands and replies on the wire, and the
    // simulator's mean work for two commands.
    const std::vector<WireExchange> exchanges = RecordExchanges(image);
    std::vector<double> block_limits;
    for (size_t i = 0; i + 1 < exchanges.size(); i += 2) {
      const size_t block_bytes = exchanges[i].command.size() + exchanges[i].reply.size() +
                                 exchanges[i + 1].command.size() + exchanges[i + 1].reply.size();
      block_limits.push_back(static_cast<double>(block_bytes) * 10.0 / kLineBaud +
                             2.0 * processing_s / static_cast<double>(stats.commands));
    }
    Row wire = WireRow("wire efficiency adapter 115200", t);
    wire.details["records"] = static_cast<double>(t.figures.received);
    wire.details["median block"] = MedianEfficiency(t.figures.Steps(5, 99), block_limits);
    table.Add(wire);
    Row cpu;
    cpu.name = "updater CPU/wall at 115200";
    cpu.value = t.figures.cpu_s / t.figures.run_s;
    cpu.unit = "ratio";
    cpu.goal = Goal::kAtMost;
    cpu.limit = kMaxCpuShare;
    cpu.details = {{"cpu s", t.figures.cpu_s}, {"wall s", t.figures.run_s}};
    table.Add(cpu);
  }
  {
    const sim::BuiltImage image = ModuleImage(options.module_lines, 64);
    const std::string path = WriteImage(directory, "wire-module.hex", image.bytes);
    const Throttled t = ThrottledUpdate(sim::Profile::Module(), path, static_cast<size_t>(options.module_lines),
                                        "module at 2000000");
    const sim::SimulatorStats& stats = t.figures.stats;
    const double processing_s = static_cast<double>(stats.processing_us_total) / 1e6;
    // Each line after the first (whose step holds the speed switch): the
    // command, its echo and "OK\r\r>" at the new speed.
    std::vector<double> line_limits;
    for (size_t i = 1; i < static_cast<size_t>(options.module_lines); ++i) {
      const size_t command = std::string("ZQDLDT").size() + image.lines[i].size() + 1;
      line_limits.push_back(static_cast<double>(2 * command + 5) * 10.0 / kModuleBaud +
                            processing_s / static_cast<double>(stats.commands));
    }
    std::vector<double> line_steps = t.figures.Steps(4, 100);
    if (!line_steps.empty()) line_steps.erase(line_steps.begin());
    // The same lines through a bare pty with the same throttling: what is
    // left above the wire time there is the machine's, not the engine's.
    const std::vector<WireExchange> exchanges = ModuleLineExchanges(image);
    std::vector<std::string> lines_taken;
    for (const std::string& command : t.commands) {
      if (command.rfind("ZQDLDT", 0) == 0) lines_taken.push_back(command);
    }
    const bool same_bytes = std::equal(exchanges.begin(), exchanges.end(), lines_taken.begin(), lines_taken.end(),
                                       [](const WireExchange& e, const std::string& c) { return e.command == c; });
    if (!same_bytes) Die("the throttled floor would not send the lines the engine sent");
    std::string error;
    const std::vector<double> floor = ThrottledPtyPingPong(exchanges, kModuleBaud, &error);
    if (floor.empty()) Die("throttled floor: " + error);
    double floor_wire_s = 0.0;
    for (const WireExchange& exchange : exchanges) {
      floor_wire_s += static_cast<double>(exchange.command.size() + exchange.reply.size()) * 10.0 / kModuleBaud;
    }
    const double floor_s = Sum(floor);
    const auto lines = static_cast<double>(exchanges.size());
    // Judged against the floor: what the pty costs beyond the wire on this
    // machine is not the engine's to save.
    Row wire = WireRow("module 2000000 efficiency/floor", t);
    const double efficiency = wire.value;
    const double floor_efficiency = floor_wire_s / floor_s;
    wire.value = efficiency / floor_efficiency;
    wire.limit = kMinEfficiencyOfFloor;
    wire.details["efficiency"] = efficiency;
    wire.details["lines"] = static_cast<double>(t.figures.received);
    wire.details["median line"] = MedianEfficiency(line_steps, line_limits);
    wire.details["over wire us"] = (t.figures.run_s - t.limit_s) / lines * 1e6;
    wire.details["floor"] = floor_efficiency;
    wire.details["floor over wire us"] = (floor_s - floor_wire_s) / lines * 1e6;
    table.Add(wire);
  }
}

// What a USB serial chip's latency timer costs the module update: every
// reply waits in the chip for the timer, 16 ms by default on FTDI chips
// and 1 ms once the driver is asked for low latency. Wire time over the
// whole time; no goal, the figures show the price.
void LatencyRows(const Options& options, const std::filesystem::path& directory, ResultTable& table) {
  const sim::BuiltImage image = ModuleImage(options.latency_lines, 64);
  const std::string path = WriteImage(directory, "latency-module.hex", image.bytes);
  for (const int delay_ms : {16, 1}) {
    const Throttled t = ThrottledUpdate(sim::Profile::Module(), path, static_cast<size_t>(options.latency_lines),
                                        "module with a reply delay", delay_ms);
    const sim::SimulatorStats& stats = t.figures.stats;
    Row row = WireRow("wire efficiency module 2000000 reply delay " + std::to_string(delay_ms) + " ms", t);
    row.value = static_cast<double>(stats.wire_us_total) / 1e6 / t.figures.run_s;
    row.goal = Goal::kNone;
    row.details["lines"] = static_cast<double>(t.figures.received);
    row.details["ms per line"] = t.figures.run_s / static_cast<double>(stats.commands) * 1e3;
    table.Add(row);
  }
}

void ImageRows(const Options& options, const std::filesystem::path& directory, PeakMemoryProbe& probe,
               ResultTable& table) {
  struct Kind {
    const char* name;
    sim::BuiltImage image;
  };
  const int records = kImageBytes / kAdapterRecordFileBytes / 2 * 2;
  // The header last, so the validator walks every record.
  Kind kinds[] = {{"adapter", AdapterImage(records, records - 1)},
                  {"module", ModuleImage(kImageBytes / ((2 + kModuleDataBytes + 1) * 2 + 2), kModuleDataBytes)}};
  for (Kind& kind : kinds) {
    const ValidationFigures figures = MeasureValidation(kind.image.bytes, kValidationRounds);
    if (!figures.valid) Die(std::string("the ") + kind.name + " image of 8 MB is not valid");
    const double mib = static_cast<double>(kind.image.bytes.size()) / (1 << 20);
    Row rate;
    rate.name = std::string("validate+count ") + kind.name + " 8 MB";
    rate.value = figures.mb_per_s;
    rate.unit = "MB/s";
    rate.goal = Goal::kAtLeast;
    rate.limit = kMinValidationMBps;
    rate.details = {{"MiB", mib}, {"best ms", figures.seconds * 1e3}, {"rounds", figures.rounds}};
    table.Add(rate);

    const std::string path = WriteImage(directory, std::string("big-") + kind.name + ".hex", kind.image.bytes);
    const PeakMemoryProbe::Result process = probe.Run(options.flash, {"info", path});
    if (!process.ok || process.exit_code != 0) {
      Die("qtravix-flash info " + path + ": " + (process.error.empty() ? "exit " + std::to_string(process.exit_code) : process.error));
    }
    Row peak;
    peak.name = std::string("info peak memory ") + kind.name;
    peak.value = static_cast<double>(process.peak_kib) / 1024.0;
    peak.unit = "MiB";
    peak.goal = Goal::kAtMost;
    peak.limit = kPeakFileFactor * mib + kPeakExtraMiB;
    peak.details = {{"file MiB", mib}};
    table.Add(peak);
  }
}

std::map<std::string, std::string> Context() {
  std::map<std::string, std::string> context;
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  context["date"] = date;
  context["cpus"] = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  utsname name{};
  if (uname(&name) == 0) context["kernel"] = std::string(name.sysname) + " " + name.release;
  double load[3] = {};
  if (getloadavg(load, 3) == 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    context["load average"] = text;
  }
  return context;
}

}  // namespace

int BenchMain(int argc, char** argv) {
  PeakMemoryProbe probe;  // while this process is small
  Options options;
  options.flash = QTRAVIX_FLASH_PATH;
  CLI::App app{"Measures the engine against floors taken in the same run.", "qtravix-bench"};
  app.add_option("-o,--out", options.out, "JSON file of the figures")->capture_default_str();
  app.add_option("--flash", options.flash, "qtravix-flash to measure")->capture_default_str();
  app.add_option("--records", options.records, "records of the unthrottled updates")->capture_default_str()->check(CLI::Range(4, 1 << 20));
  app.add_option("--rounds", options.rounds, "rounds of each side-by-side ratio")->capture_default_str()->check(CLI::Range(1, 99));
  app.add_option("--throttled-records", options.throttled_records, "records of the update at 115200 baud")
      ->capture_default_str()->check(CLI::Range(4, 1 << 20));
  app.add_option("--module-lines", options.module_lines, "lines of the module update at 2000000 baud")
      ->capture_default_str()->check(CLI::Range(1, 1 << 20));
  app.add_option("--latency-lines", options.latency_lines, "lines of the module updates with a reply delay")
      ->capture_default_str()->check(CLI::Range(1, 1 << 20));
  app.add_option("--station-records", options.station_records, "records of each station unit at 115200 baud")
      ->capture_default_str()->check(CLI::Range(4, 1 << 20));
  app.add_option("--only", options.only, "run only these groups")
      ->check(CLI::IsMember({"pty", "tcp", "wire", "latency", "image", "station"}))
      ->delimiter(',');
  CLI11_PARSE(app, argc, argv);
  const auto wanted = [&](const char* group) {
    return options.only.empty() || std::find(options.only.begin(), options.only.end(), group) != options.only.end();
  };

  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("qtravix-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  std::map<std::string, std::string> context = Context();
  // Every thread made from here on (the simulator's, the ports') inherits
  // it, so other work on a shared machine preempts the measured exchanges
  // and their floors less. Only root may; the figures say which it was.
  const bool raised = setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0;
  context["nice"] = std::to_string(raised ? kRaisedNice : getpriority(PRIO_PROCESS, 0));

  ResultTable table;
  if (wanted("pty")) table.Add(LinkOverhead(Link::kPty, options, directory));
  if (wanted("tcp")) table.Add(LinkOverhead(Link::kTcp, options, directory));
  if (wanted("wire")) WireRows(options, directory, table);
  if (wanted("latency")) LatencyRows(options, directory, table);
  if (wanted("image")) ImageRows(options, directory, probe, table);
  if (wanted("station")) {
    const sim::BuiltImage image = AdapterImage(options.station_records, 0);
    const std::string path = WriteImage(directory, "station.hex", image.bytes);
    table.Add(StationParallelRow(options.flash, path, image.lines.size() / 2 * 2));
  }
  std::filesystem::remove_all(directory);

  table.Print(std::cout);
  if (!table.WriteJson(options.out, context)) Die("cannot write " + options.out);
  std::cout << "figures written to " << options.out << '\n';
  return table.AllMet() ? 0 : 1;
}

}  // namespace qtravix::bench

int main(int argc, char** argv) { return qtravix::bench::BenchMain(argc, argv); }
