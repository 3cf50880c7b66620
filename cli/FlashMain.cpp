/*
 * Entry point of the command line. ParseCommandLine fills a CommandLine, and unless parsing
 * already settled the outcome (help, version, usage error), RunCommand dispatches on the chosen
 * command to its runner. ExitCodeFor turns either outcome into the process status.
 */
#include "FlashMain.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "CommandLine.h"
#include "Doctor.h"
#include "FirmwareUpdater.h"
#include "IdentifyCommand.h"
#include "InfoCommand.h"
#include "JsonReportPrinter.h"
#include "PortsCommand.h"
#include "StationCommand.h"
#include "TextReportPrinter.h"
#include "UpdateCommand.h"

namespace qtravix::cli {

namespace {

// With --json, reports go out as JSON lines. Otherwise the text printer takes colour from stdout,
// and its progress bar and width from stderr.
std::unique_ptr<ReportSink> MakeSink(bool json) {
  if (json) return std::make_unique<JsonReportPrinter>(stdout, stderr);
  TextReportPrinter::Style style;
  style.color = TextReportPrinter::ColorWanted(stdout);
  style.progress_bar = TextReportPrinter::ProgressBarWanted(stderr);
  style.columns = TextReportPrinter::TerminalWidth(stderr);
  return std::make_unique<TextReportPrinter>(stdout, stderr, style);
}

Outcome RunCommand(const CommandLine& line) {
  switch (line.command) {
    case Command::kUpdate:
      // The sink is a temporary, so it lives until the runner returns, at the end of the full
      // expression.
      return RunUpdateCommand(TheFirmwareUpdater(), line.update, *MakeSink(line.update.json));
    case Command::kIdentify:
      return RunIdentifyCommand(TheFirmwareUpdater(), line.identify, *MakeSink(line.identify.json));
    case Command::kInfo:
      return RunInfoCommand(line.info, std::cout, std::cerr);
    case Command::kPorts:
      return RunPortsCommand(line.ports, std::cout);
    case Command::kDoctor:
      return RunDoctorCommand(line.doctor, std::cout);
    case Command::kStation:
      return RunStationCommand(line.station, stdout, stderr);
    // A line that names no command counts as a usage error.
    case Command::kNone:
      break;
  }
  return Outcome::kUsageError;
}

}  // namespace

int FlashMain(int argc, const char* const* argv) {
  CommandLine line;
  if (auto early = ParseCommandLine(argc, argv, line, std::cout, std::cerr)) return ExitCodeFor(*early);
  return ExitCodeFor(RunCommand(line));
}

}  // namespace qtravix::cli
