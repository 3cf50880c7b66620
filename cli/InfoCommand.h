#pragma once
#include <ostream>
#include <string>

#include "CommandLine.h"
#include "ImageFacts.h"
#include "Outcome.h"

namespace qtravix::cli {

// Prints the facts (as one JSON object with --json); kSucceeded for a valid image.
Outcome RunInfoCommand(const InfoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qtravix::cli
