/*
 * Turns an OpenFailure into words. Steps that carry their own text or detail are worded here;
 * every other step goes to the platform's DescribeOpenSystemError, and kNone gives the empty text.
 */
#include "OpenFailure.h"

namespace qtravix {

std::string DescribeOpenFailure(const OpenFailure& failure) {
  using Step = OpenFailure::Step;
  switch (failure.step) {
    case Step::kNone:
      return {};
    case Step::kBluetooth:
      return failure.words;
    case Step::kNoDevice:
      return "no device named";
    case Step::kLineSpeed:
      return "the line speed must be above 0";
    case Step::kResolve:
      return "cannot resolve " + failure.detail;
    case Step::kInUse:
      return "device busy: " + failure.detail + " has it open";
    default:
      return DescribeOpenSystemError(failure);
  }
}

}  // namespace qtravix
