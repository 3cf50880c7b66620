#pragma once
// The input of fuzz_update, shared by the target and its seed maker.
//
//   byte 0   the image: its low two bits index UpdateFuzzImage; bit 2
//            makes SetBaud fail
//   then     one answer per command the engine writes, answers separated
//            by kAnswerSeparator; an answer's first byte holds flags
//            (kEchoFlag: the command's echo comes first; kWriteFailsFlag:
//            the Write itself fails), the rest is what the adapter sends
//
// A command that finds no answer left gets nothing back.
#include <cstdint>
#include <string>

#include "ImageBuilder.h"
#include "Profile.h"

namespace qtravix::fuzz {

constexpr uint8_t kAnswerSeparator = 0xFF;
constexpr uint8_t kEchoFlag = 0x01;
constexpr uint8_t kWriteFailsFlag = 0x02;
constexpr uint8_t kImageMask = 0x03;
constexpr uint8_t kSetBaudFailsFlag = 0x04;
constexpr int kUpdateFuzzImages = 4;

// Small images of both layouts: the data is fixed, the adapter is fuzzed.
inline sim::BuiltImage UpdateFuzzImage(int index) {
  switch (index) {
    case 1: {  // odd record count, header inside, LF, lower case
      sim::AdapterImageOptions options;
      options.recordCount = 7;
      options.headerIndex = 2;
      options.lineEnd = sim::LineEnd::kLf;
      options.letterCase = sim::LetterCase::kLower;
      return sim::BuildAdapterImage(options);
    }
    case 2: {
      sim::ModuleImageOptions options;
      options.lineCount = 3;
      options.dataBytes = 16;
      return sim::BuildModuleImage(options);
    }
    case 3: {  // the transitional image of model 1
      sim::AdapterImageOptions options;
      options.recordCount = 6;
      options.productId = "QT-SN-0001";
      options.modelName = "KRS5183";
      options.versionText = "qTravix_SN_V2.2.2X";
      return sim::BuildAdapterImage(options);
    }
    default: {
      sim::AdapterImageOptions options;
      options.recordCount = 8;
      return sim::BuildAdapterImage(options);
    }
  }
}

// The simulated device that takes UpdateFuzzImage(index) as it should.
inline sim::Profile UpdateFuzzProfile(int index) {
  switch (index) {
    case 2:
      return sim::Profile::Module();
    case 3: {
      sim::Profile profile = sim::Profile::Adapter(1);
      profile.firmware_version = "2.2.28";
      return profile;
    }
    default:
      return sim::Profile::Adapter(2);
  }
}

}  // namespace qtravix::fuzz
