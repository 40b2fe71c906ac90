#include "app/applog/mask.h"

#include <QRegularExpression>
#include <QUrl>

namespace norvane {
namespace {

const QString kMasked = QStringLiteral("<masked>");

const QRegularExpression& emailPattern() {
  static const QRegularExpression re(QStringLiteral(R"([\w.+-]+@[\w-]+(\.[\w-]+)+)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// A bearer credential; it also takes in the placeholders of the earlier steps,
// so that a credential cut by a masked value or e-mail address is masked whole
// instead of leaving the part after the placeholder behind.
const QRegularExpression& bearerPattern() {
  static const QRegularExpression re(QStringLiteral(R"(Bearer\s+(?:[\w.+/=-]|<masked(?:-email)?>)+)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// A credential key's quoted value, whole: a pass phrase may hold spaces.
const QRegularExpression& quotedValuePattern() {
  static const QRegularExpression re(
      QStringLiteral(
          R"re(("(?:authorization|auth[-_]?data|access[-_]?token|token|password|secret)"\s*:\s*")(?:[^"\\]|\\.)*")re"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

// An authorization header's whole value, whatever its scheme ("Basic …").
const QRegularExpression& authorizationHeaderPattern() {
  static const QRegularExpression re(QStringLiteral(R"(\b((?:proxy-)?authorization\s*:\s*)[^\r\n]+)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& keyValuePattern() {
  static const QRegularExpression re(
      QStringLiteral(R"(((?:authorization|auth[-_]?data|access[-_]?token|token|password|secret)["\s:=]+)([^\s"&,}]+))"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

}  // namespace

QStringList cleanMaskValues(const QStringList& values) {
  QStringList out;
  for (const QString& value : values) {
    const QString trimmed = value.trimmed();
    if (trimmed.size() > 3 && !out.contains(trimmed)) out.append(trimmed);
  }
  return out;
}

QString maskText(QString text, const QStringList& cleanedValues) {
  for (const QString& value : cleanedValues) {
    text.replace(value, kMasked);
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (encoded != value) text.replace(encoded, kMasked);
  }
  text.replace(emailPattern(), QStringLiteral("<masked-email>"));
  text.replace(bearerPattern(), QStringLiteral("Bearer <masked>"));
  text.replace(quotedValuePattern(), QStringLiteral("\\1<masked>\""));
  text.replace(authorizationHeaderPattern(), QStringLiteral("\\1<masked>"));
  text.replace(keyValuePattern(), QStringLiteral("\\1<masked>"));
  return text;
}

}  // namespace norvane
