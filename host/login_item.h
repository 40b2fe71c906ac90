// Whether the app starts when the user logs in, and the switch for it.
#pragma once

#include <QString>
#include <expected>

#include "app/common/app_error.h"

namespace norvane {

class LoginItem {
 public:
  virtual ~LoginItem() = default;

  virtual bool isEnabled() const = 0;
  // Registers (true) or unregisters (false) the app; an error text when the
  // system refused.
  virtual Outcome<void> setEnabled(bool enabled) = 0;
};

}  // namespace norvane
