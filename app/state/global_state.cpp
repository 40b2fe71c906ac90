/*
 * Gathers what an engine set-up depends on into one snapshot and compares two snapshots to decide
 * whether the engine needs a full set-up. getSetupState reads the profile, script and DNS settings
 * from the settings record held here. needSetup takes the fresh snapshot and the last one and
 * reads nothing else.
 */
#include "app/state/global_state.h"

#include <algorithm>

namespace norvane {

GlobalState& GlobalState::instance() {
  static GlobalState state;
  return state;
}

bool GlobalState::isStart() const { return startTime && *startTime <= QDateTime::currentDateTime(); }

SetupState GlobalState::getSetupState(const std::optional<std::string>& profileId) const {
  return getSetupState(profileId, config.rules);
}

SetupState GlobalState::getSetupState(const std::optional<std::string>& profileId,
                                      const std::vector<Rule>& globalRules) const {
  const auto profile = getProfile(config.profiles, profileId);
  const Overwrite overwrite = profile ? profile->overwrite : Overwrite{};
  SetupState state;
  state.profileId = profileId;
  if (profile && profile->lastUpdateDate) state.profileLastUpdateDate = profile->lastUpdateDate->toMSecsSinceEpoch();
  state.overwriteType = profile ? overwrite.type : OverwriteType::standard;
  if (const auto script = getScript(config.scripts, overwrite.scriptOverwrite.scriptId)) {
    state.scriptContent = script->content;
  }
  state.addedRules = overwrite.standardOverwrite.addedRules;
  const auto& disabled = overwrite.standardOverwrite.disabledRuleIds;
  // The profile's own rules stay in front, followed by the global rules it has not disabled, in
  // their order. With rule 2 disabled, global rules 1, 2, 3 add 1 and 3.
  for (const Rule& rule : globalRules) {
    if (std::find(disabled.begin(), disabled.end(), rule.id) == disabled.end()) state.addedRules.push_back(rule);
  }
  state.overrideDns = config.overrideDns;
  state.dns = config.patchTravineConfig.dns;
  return state;
}

bool needSetup(const SetupState& current, const std::optional<SetupState>& last) {
  if (!last) return true;
  if (current.profileId != last->profileId || current.profileLastUpdateDate != last->profileLastUpdateDate) return true;
  if (current.overwriteType == last->overwriteType) {
    // With an unchanged type, a script profile ignores rule edits, and the other types ignore
    // edits to the script.
    if (current.overwriteType == OverwriteType::script) {
      if (current.scriptContent != last->scriptContent) return true;
    } else if (current.addedRules != last->addedRules) {
      return true;
    }
  } else if (current.addedRules != last->addedRules || current.scriptContent != last->scriptContent) {
    return true;
  }
  if (current.overrideDns != last->overrideDns) return true;
  // DNS values count only while the override is on.
  return current.overrideDns && current.dns != last->dns;
}

}  // namespace norvane
