// The checks of the panel's sign-in family: one password rule for every
// panel password field, the blank-free password input, and the e-mail
// address check.
#pragma once

#include <QString>
#include <optional>

namespace norvane::panel {

// None when acceptable; else the message to show. An empty password gives
// `emptyMessage` ("Please enter password" when none), fewer than 8 UTF-16
// code units the length message.
std::optional<QString> validatePanelPasswordInput(const QString& text,
                                                  const std::optional<QString>& emptyMessage = std::nullopt);
// The text without any white space: what a password field keeps of what is
// typed or pasted.
QString withoutWhitespace(const QString& text);
// Exactly one at sign, neither first nor last, once trimmed.
bool isValidAuthEmail(const QString& text);
// None when valid; "Please enter email" or "Please enter a valid email".
std::optional<QString> validateAuthEmailInput(const QString& text);

}  // namespace norvane::panel
