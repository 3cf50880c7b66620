#include "FlashMain.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "CommandLine.h"
#include "FirmwareUpdater.h"
#include "InfoCommand.h"
#include "JsonReportPrinter.h"
#include "PortsCommand.h"
#include "StationCommand.h"
#include "TextReportPrinter.h"
#include "UpdateCommand.h"

namespace qtravix::cli {

namespace {

Outcome RunCommand(const CommandLine& line) {
  switch (line.command) {
    case Command::kUpdate: {
      std::unique_ptr<ReportSink> sink;
      if (line.update.json) {
        sink = std::make_unique<JsonReportPrinter>(stdout, stderr);
      } else {
        TextReportPrinter::Style style;
        style.color = TextReportPrinter::ColorWanted(stdout);
        style.progress_bar = TextReportPrinter::ProgressBarWanted(stderr);
        sink = std::make_unique<TextReportPrinter>(stdout, stderr, style);
      }
      return RunUpdateCommand(TheFirmwareUpdater(), line.update, *sink);
    }
    case Command::kInfo:
      return RunInfoCommand(line.info, std::cout, std::cerr);
    case Command::kPorts:
      return RunPortsCommand(line.ports, std::cout);
    case Command::kStation:
      return RunStationCommand(line.station, stdout, stderr);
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
