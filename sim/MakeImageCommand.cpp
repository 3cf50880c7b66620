/*
 * Parses the make-image command line into adapter or module image options and writes the image
 * those options describe. One subcommand is required, and each subcommand gets its own
 * CommonOptions and options struct, bound by AddCommon, plus flags of its own. After parsing,
 * ApplyCommon turns the shared text options and fault strings into enum and Fault values, the
 * matching builder runs, and WriteImageFile writes the bytes. Exit code 2 covers usage errors, bad
 * faults or device types and options the builder rejects with std::invalid_argument; 1 means the
 * file could not be written.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "Commands.h"
#include "ImageBuilder.h"
#include "NumberCheck.h"

namespace qtravix::sim {
namespace {

// Built once on the first call; ParseFault looks names up here, so a name must match a key
// exactly, lower case and hyphens included.
const std::map<std::string, ImageFault>& FaultNames() {
  static const std::map<std::string, ImageFault> names = {
      {"wrong-check-byte", ImageFault::kWrongCheckByte},
      {"raised-data-byte", ImageFault::kRaisedDataByte},
      {"raised-data-and-check", ImageFault::kRaisedDataAndCheck},
      {"odd-digit-count", ImageFault::kOddDigitCount},
      {"non-hex-character", ImageFault::kNonHexCharacter},
      {"extra-digits", ImageFault::kExtraDigits},
      {"blank-line-after", ImageFault::kBlankLineAfter},
      {"leading-line-end", ImageFault::kLeadingLineEnd},
      {"no-trailer", ImageFault::kNoTrailer},
      {"wrong-total", ImageFault::kWrongTotal},
      {"text-overrun", ImageFault::kTextOverrun},
      {"device-type", ImageFault::kDeviceType},
      {"count-past-bytes", ImageFault::kCountPastBytes},
  };
  return names;
}

// Integers in decimal or with a 0x prefix.
bool ParseNumber(const std::string& text, long& value) {
  // Without this check an empty text would pass, since strtol leaves end at the terminator and the
  // value at 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 also takes a leading 0 as octal ("010" gives 8), and accepts a sign and leading white
  // space.
  value = std::strtol(text.c_str(), &end, 0);
  return *end == '\0';
}

// NAME[:LINE[:VALUE]]
bool ParseFault(const std::string& text, Fault& fault) {
  const size_t colon = text.find(':');
  const auto name = FaultNames().find(text.substr(0, colon));
  if (name == FaultNames().end()) return false;
  fault = Fault{name->second, 0, 0};
  if (colon == std::string::npos) return true;
  const std::string rest = text.substr(colon + 1);
  const size_t second = rest.find(':');
  long number = 0;
  // An empty part, as in "extra-digits:", fails here; so does "extra-digits:1:2:3", because "2:3"
  // is not a number.
  if (!ParseNumber(rest.substr(0, second), number)) return false;
  fault.line = static_cast<int>(number);
  if (second == std::string::npos) return true;
  if (!ParseNumber(rest.substr(second + 1), number)) return false;
  fault.value = static_cast<int>(number);
  return true;
}

// Raw text of the options both subcommands share, kept apart because the image options hold enums;
// ApplyCommon converts it after parsing.
struct CommonOptions {
  std::string output;
  std::string lineEnd = "crlf";
  std::string letterCase = "upper";
  bool noFinalLineEnd = false;
  std::vector<std::string> faults;
};

// Works for both option structs because each has productId, modelName and seed; --output is
// required in each subcommand.
template <typename Options>
void AddCommon(CLI::App& command, CommonOptions& common, Options& options) {
  command.add_option("-o,--output", common.output, "file to write")->required();
  command.add_option("--product-id", options.productId, "product identifier in the header")
      ->capture_default_str();
  command.add_option("--model-name", options.modelName, "model name in the header")->capture_default_str();
  command.add_option("--line-end", common.lineEnd, "line end of every line")
      ->check(CLI::IsMember({"crlf", "lf", "cr"}))
      ->capture_default_str();
  command.add_option("--case", common.letterCase, "letter case of the hex digits")
      ->check(CLI::IsMember({"upper", "lower", "mixed"}))
      ->capture_default_str();
  command.add_flag("--no-final-line-end", common.noFinalLineEnd, "leave the last line unterminated");
  command.add_option("--seed", options.seed, "seed of the record contents")->capture_default_str();
  command.add_option("--fault", common.faults,
                     "NAME[:LINE[:VALUE]], repeatable; names: wrong-check-byte, raised-data-byte, "
                     "raised-data-and-check, odd-digit-count, non-hex-character, extra-digits, "
                     "blank-line-after, leading-line-end, no-trailer, wrong-total, text-overrun, "
                     "device-type, count-past-bytes");
}

template <typename Options>
bool ApplyCommon(const CommonOptions& common, Options& options) {
  // The IsMember checks leave only the listed words, so any text other than "lf" or "cr" here is
  // "crlf".
  options.lineEnd = common.lineEnd == "lf" ? LineEnd::kLf : common.lineEnd == "cr" ? LineEnd::kCr : LineEnd::kCrLf;
  options.letterCase = common.letterCase == "lower"   ? LetterCase::kLower
                       : common.letterCase == "mixed" ? LetterCase::kMixed
                                                      : LetterCase::kUpper;
  options.finalLineEnd = !common.noFinalLineEnd;
  // The first fault that does not parse ends the loop; faults already appended are then unused,
  // because false leads to exit code 2.
  for (const std::string& text : common.faults) {
    Fault fault{};
    if (!ParseFault(text, fault)) {
      std::fprintf(stderr, "qtravix-sim make-image: unknown fault '%s'\n", text.c_str());
      return false;
    }
    options.faults.push_back(fault);
  }
  return true;
}

}  // namespace

int MakeImageMain(int argc, char** argv) {
  CLI::App app{"Writes a firmware image from parameters.", "qtravix-sim make-image"};
  app.require_subcommand(1);

  AdapterImageOptions adapter;
  CommonOptions adapterCommon;
  // Kept as text so it can be given in hex; it is turned into a byte only after parsing, once the
  // adapter subcommand is known to be the one used.
  std::string deviceType = "0x01";
  CLI::App* adapterCommand = app.add_subcommand("adapter", "records of 68 bytes with a header record");
  AddCommon(*adapterCommand, adapterCommon, adapter);
  adapterCommand->add_option("--records", adapter.recordCount, "records in all, the header included")
      ->check(WholeNumberFrom(1))
      ->capture_default_str();
  adapterCommand->add_option("--header-index", adapter.headerIndex,
                             "position of the header record from 0; -1 for none")
      ->capture_default_str();
  adapterCommand->add_option("--version-text", adapter.versionText, "version text in the header")
      ->capture_default_str();
  adapterCommand->add_option("--device-type", deviceType, "device type byte of every record")
      ->capture_default_str();

  ModuleImageOptions module;
  CommonOptions moduleCommon;
  CLI::App* moduleCommand = app.add_subcommand("module", "counted lines with a trailer line");
  AddCommon(*moduleCommand, moduleCommon, module);
  moduleCommand->add_option("--lines", module.lineCount, "data lines, the trailer not included")
      ->check(WholeNumberFrom(0))
      ->capture_default_str();
  // CLI::Range bounds the value to 0 through 129; the builder may still reject a count with
  // std::invalid_argument, caught below.
  moduleCommand->add_option("--data-bytes", module.dataBytes, "data bytes per line")
      ->check(CLI::Range(0, 129))
      ->capture_default_str();
  moduleCommand->add_option("--trailer-count", module.trailerCount,
                            "count of the trailer line; 0 for the smallest that holds the texts")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns its code; help gives 0 and any other code
    // becomes 2.
    return app.exit(e) == 0 ? 0 : 2;  // --help, or a usage error
  }

  BuiltImage image;
  const std::string* output = nullptr;
  try {
    // require_subcommand(1) guarantees one subcommand was parsed, so the else branch is the
    // module.
    if (adapterCommand->parsed()) {
      long type = 0;
      // Rejects text that is not a number as well as "-1" or "0x100", which would not fit the
      // uint8_t.
      if (!ParseNumber(deviceType, type) || type < 0 || type > 0xFF) {
        std::fprintf(stderr, "qtravix-sim make-image: device type '%s' is not a byte\n", deviceType.c_str());
        return 2;
      }
      adapter.deviceType = static_cast<uint8_t>(type);
      if (!ApplyCommon(adapterCommon, adapter)) return 2;
      image = BuildAdapterImage(adapter);
      // Points at the output of the subcommand that was built, so the write below needs no second
      // test.
      output = &adapterCommon.output;
    } else {
      if (!ApplyCommon(moduleCommon, module)) return 2;
      image = BuildModuleImage(module);
      output = &moduleCommon.output;
    }
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "qtravix-sim make-image: %s\n", e.what());
    return 2;
  }
  // Reached only after a successful build; a failed write gets its own exit code 1.
  if (!WriteImageFile(*output, image.bytes)) {
    std::fprintf(stderr, "qtravix-sim make-image: cannot write '%s'\n", output->c_str());
    return 1;
  }
  return 0;
}

}  // namespace qtravix::sim
