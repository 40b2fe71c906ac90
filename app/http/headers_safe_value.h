// Reading response headers safely: the first non-blank value of a header,
// and whether the subscription is marked as enciphered ("zph2").
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <optional>

namespace norvane {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HeadersSafeValue {
  // The first value (untrimmed) whose trimmed text is not empty; the first
  // value when all are blank; none when the header is absent. Names match
  // without regard to letter case.
  static std::optional<QByteArray> firstValue(const HeaderList& headers, const QByteArray& name);
  // "X-Subscribe-Encrypted" holds "zph2" (trimmed, any case).
  static bool containsValue(const HeaderList& headers);
};

}  // namespace norvane
