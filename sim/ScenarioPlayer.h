#pragma once
#include <string>
#include <vector>

#include "Scenario.h"

namespace qtravix::sim {

// Picks the scripted action for each command as it comes.
class ScenarioPlayer {
 public:
  explicit ScenarioPlayer(const Scenario& scenario);

  // `command` without its "\r". A natural action when no rule acts.
  Action Next(const std::string& command);

 private:
  std::vector<Rule> rules_;
  std::vector<int> seen_;  // matching commands so far, per rule
};

}  // namespace qtravix::sim
