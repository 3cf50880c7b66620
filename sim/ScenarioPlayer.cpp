/*
 * Picks the scripted action for each command by walking a scenario's rules, with a per-rule count
 * of the commands that matched it.
 */
#include "ScenarioPlayer.h"

namespace qtravix::sim {

ScenarioPlayer::ScenarioPlayer(const Scenario& scenario) : rules_(scenario.rules), seen_(rules_.size(), 0) {}

Action ScenarioPlayer::Next(const std::string& command) {
  const Action* chosen = nullptr;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    const bool matches = rule.exact ? command == rule.command : command.rfind(rule.command, 0) == 0;
    if (!matches) continue;
    // Every matching rule counts the command, even after an earlier rule has chosen. With after 2,
    // the matches give index -2, -1, 0, so the third match takes actions[0].
    const int index = seen_[i]++ - rule.after;
    if (chosen || index < 0) continue;
    const int count = static_cast<int>(rule.actions.size());
    if (index < count) {
      chosen = &rule.actions[index];
    } else if (rule.repeat_last) {
      chosen = &rule.actions.back();
    }
  }
  return chosen ? *chosen : Action{};
}

}  // namespace qtravix::sim
