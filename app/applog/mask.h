// Masking of log texts for the diagnostic export: given values, e-mail
// addresses, bearer credentials and the values of credential-like keys.
#pragma once

#include <QString>
#include <QStringList>

namespace norvane {

// Trims the values, keeps those longer than 3 characters and drops repeats.
QStringList cleanMaskValues(const QStringList& values);

// Masks `text`: each value (and its percent-encoded form) becomes "<masked>",
// e-mail addresses "<masked-email>", bearer credentials "Bearer <masked>",
// and the value after a credential key "<masked>".
QString maskText(QString text, const QStringList& cleanedValues);

}  // namespace norvane
