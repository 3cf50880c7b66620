#pragma once
#include <string>

namespace qtravix::bench {

struct ValidationFigures {
  double mb_per_s = 0.0;   // 10^6 bytes per second, best of the rounds
  double seconds = 0.0;    // of the best round
  int rounds = 0;
  bool valid = false;      // the image passed its own layout's validator
};

// What the update does with an image before it talks to the adapter:
// the line-end count and both validators, over the whole file.
ValidationFigures MeasureValidation(const std::string& bytes, int rounds);

}  // namespace qtravix::bench
