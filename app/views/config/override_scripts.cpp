/*
 * Shows the stored scripts and the page's one selection to QML, and turns each edit into a write
 * of the whole list. An edit copies the vector out of the container, changes the copy and sets it
 * back, and the listeners made in the constructor turn a store into `changed`. The selection is
 * held in this object alone, so the methods that alter it emit the signal themselves.
 */
#include "app/views/config/override_scripts.h"

#include <QVariantMap>
#include <algorithm>

#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"

namespace norvane::config {

OverrideScripts::OverrideScripts(QObject* parent) : OverrideScripts(appContainer(), parent) {}

OverrideScripts::OverrideScripts(ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container) {
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(scriptsProvider(), tell));
  subscriptions_.push_back(container_.listen(profilesProvider(), tell));
}

QVariantList OverrideScripts::scripts() const {
  QVariantList out;
  for (const Script& script : container_.read(scriptsProvider()))
    out << QVariantMap{{QStringLiteral("id"), QString::fromStdString(script.id)},
                       {QStringLiteral("label"), QString::fromStdString(script.label)},
                       {QStringLiteral("content"), QString::fromStdString(script.content)}};
  return out;
}

QString OverrideScripts::newScriptCode() const {
  return QStringLiteral("const main = (config) => {\n  return config;\n}");
}

void OverrideScripts::toggleSelected(const QString& id) {
  selected_ = selected_ == id ? QString() : id;
  emit changed();
}

void OverrideScripts::clearSelection() {
  selected_.clear();
  emit changed();
}

// An exact comparison, case included. `save` does not ask this itself, so a caller that wants
// labels to be unique has to ask before saving.
bool OverrideScripts::exists(const QString& label) const {
  const std::string wanted = label.toStdString();
  const auto& scripts = container_.read(scriptsProvider());
  return std::any_of(scripts.begin(), scripts.end(), [&](const Script& s) { return s.label == wanted; });
}

QString OverrideScripts::usersOf(const QString& id) const {
  QStringList labels;
  const std::string wanted = id.toStdString();
  for (const Profile& profile : container_.read(profilesProvider())) {
    // A profile without a choice holds an empty optional, which equals no string, not even "". The
    // override's mode is not looked at, so a profile in standard mode still counts when it keeps a
    // script choice.
    if (profile.overwrite.scriptOverwrite.scriptId != wanted) continue;
    labels << QString::fromStdString(profile.label.value_or(profile.id));
  }
  return labels.join(QStringLiteral(", "));
}

QString OverrideScripts::save(const QString& id, const QString& label, const QString& content) {
  Script script = Script::create(label.toStdString(), content.toStdString());
  // The given id makes the lookup below find the stored script; an id that is not in the list is
  // appended under that id.
  if (!id.isEmpty()) script.id = id.toStdString();
  std::vector<Script> scripts = container_.read(scriptsProvider());
  const auto same = std::find_if(scripts.begin(), scripts.end(), [&](const Script& s) { return s.id == script.id; });
  if (same != scripts.end()) {
    *same = script;
  } else {
    scripts.push_back(script);
  }
  container_.set(scriptsProvider(), std::move(scripts));
  return QString::fromStdString(script.id);
}

void OverrideScripts::removeSelected() {
  std::vector<Script> scripts = container_.read(scriptsProvider());
  const std::string id = selected_.toStdString();
  std::erase_if(scripts, [&](const Script& s) { return s.id == id; });
  // Cleared before the store, so a listener that reads the selection during it does not find the
  // removed script's id.
  selected_.clear();
  container_.set(scriptsProvider(), std::move(scripts));
  emit changed();
}

}  // namespace norvane::config
