// Saves the settings 3 s after the last change of a burst: it follows the
// assembled settings record, which changes only when some field differs by
// value, and writes what GlobalState holds when the wait ends.
#pragma once

#include <chrono>
#include <functional>

#include "app/common/debouncer.h"
#include "app/providers/container.h"

namespace norvane {

class SettingsSaver {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{3000};

  SettingsSaver(ProviderContainer& container, Debouncer& debouncer, std::function<void(const Config&)> save);
  ~SettingsSaver();
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  // Saves at once what is pending (the app going to the background, exit).
  void flush();

 private:
  ProviderContainer& container_;
  Debouncer& debouncer_;
  std::function<void(const Config&)> save_;
  Subscription subscription_;
};

}  // namespace norvane
