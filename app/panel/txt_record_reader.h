// Reads API hosts out of DNS TXT records as public DNS-over-HTTPS resolvers
// return them in JSON: the answer list of one resolver's reply, the quoted
// strings of one record's data, and the hosts a record text names (as a JSON
// object with "h", a script-like object or plain text with URLs).
#pragma once

#include <QString>
#include <QStringList>
#include <string_view>

namespace norvane::panel {

class TxtRecordReader {
 public:
  // The record type of TXT in a resolver's answers.
  static constexpr int kTxtType = 16;

  // What one resolver's reply gave: whether it was a usable JSON answer, and
  // the record texts it held (maybe none).
  struct EndpointAnswer {
    bool answered = false;
    QStringList payloads;
  };

  // A resolver's JSON reply: no JSON, or no object, is no answer; an
  // "Answer" that is absent or no list is an answer without texts; elements
  // of another record type are skipped.
  static EndpointAnswer readResolverReply(std::string_view body);
  // One record's "data": its quoted strings joined, or the text without one
  // pair of wrapping quotes, unescaped and trimmed.
  static QString decodeAnswerData(const QString& data);
  // The valid http and https hosts one record text names, without repeats.
  static QStringList extractHosts(const QString& payload);
};

}  // namespace norvane::panel
