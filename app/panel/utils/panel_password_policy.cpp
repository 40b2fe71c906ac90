/*
 * Checks typed passwords and e-mail addresses before they are used, returning the localized
 * message to show, or none when the input is acceptable.
 */
#include "app/panel/utils/panel_password_policy.h"

#include <QRegularExpression>

#include "app/l10n/app_localizations.h"

namespace norvane::panel {

std::optional<QString> validatePanelPasswordInput(const QString& text, const std::optional<QString>& emptyMessage) {
  if (text.isEmpty()) return emptyMessage ? *emptyMessage : AppLocalizations::current()->inputPassword();
  if (text.size() < 8) return AppLocalizations::current()->passwordLengthTip();
  return std::nullopt;
}

QString withoutWhitespace(const QString& text) {
  // Without the Unicode option \s would match ASCII blanks only and leave, for example, U+3000 in
  // the password.
  static const QRegularExpression blanks(QStringLiteral("\\s"), QRegularExpression::UseUnicodePropertiesOption);
  QString out = text;
  return out.remove(blanks);
}

bool isValidAuthEmail(const QString& text) {
  const QString email = text.trimmed();
  const qsizetype at = email.indexOf(QLatin1Char('@'));
  // A missing sign gives -1 and fails the first test as a leading one does. In "a@b" the index 1
  // is both first and last and below 2, so it passes.
  return at > 0 && at == email.lastIndexOf(QLatin1Char('@')) && at < email.size() - 1;
}

std::optional<QString> validateAuthEmailInput(const QString& text) {
  if (text.trimmed().isEmpty()) return AppLocalizations::current()->inputEmail();
  if (!isValidAuthEmail(text)) return AppLocalizations::current()->inputValidEmail();
  return std::nullopt;
}

}  // namespace norvane::panel
