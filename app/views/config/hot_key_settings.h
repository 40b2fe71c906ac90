// The hot keys page's state (`HotKeySettings` in QML): one row per action
// with its binding's text, and the recorder of one action's combination
// from the physical keys pressed, stored, refused or removed.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <set>
#include <vector>

#include "app/models/settings_parts.h"
#include "app/providers/container.h"

namespace norvane::config {

class HotKeySettings : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // [{action, title, subtitle}] in the order start, view, mode, proxy, tun.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // The recorder's combination: the modifiers' labels and the key's label
  // ("" before a key is recorded).
  Q_PROPERTY(QStringList recordedModifiers READ recordedModifiers NOTIFY recordedChanged)
  Q_PROPERTY(QString recordedKey READ recordedKey NOTIFY recordedChanged)

 public:
  explicit HotKeySettings(QObject* parent = nullptr);
  HotKeySettings(ProviderContainer& container, QObject* parent);

  QVariantList rows() const;
  QStringList recordedModifiers() const;
  QString recordedKey() const;

  // Starts recording for `action` from its stored binding.
  Q_INVOKABLE void record(const QString& action);
  // A key press or repeat (`scanCode`: the event's native scan code,
  // `modifiers`: its Qt modifier flags) and a key release.
  Q_INVOKABLE void press(quint32 scanCode, int modifiers);
  Q_INVOKABLE void release(quint32 scanCode);
  // Stores the recorded combination, or shows why not.
  Q_INVOKABLE void confirm();
  // Stores the action's binding without a key.
  Q_INVOKABLE void remove();

 signals:
  void changed();
  void recordedChanged();

 private:
  void store(HotKeyAction action);

  ProviderContainer& container_;
  HotKeyAction recorded_;
  std::set<std::int64_t> held_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
