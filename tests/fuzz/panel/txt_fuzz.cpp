// Fuzz target of the TXT-record reader: any bytes read as a resolver's JSON
// reply, as one record's data and as a record text give only valid http or
// https hosts, never more than once each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/panel/api_host_utils.h"
#include "app/panel/txt_record_reader.h"

namespace {

void checkHosts(const QStringList& hosts) {
  for (qsizetype i = 0; i < hosts.size(); ++i) {
    if (!norvane::panel::ApiHostUtils::isValidApiHost(hosts[i]) || hosts.indexOf(hosts[i]) != i) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using norvane::panel::TxtRecordReader;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto reply = TxtRecordReader::readResolverReply(text);
  if (!reply.answered && !reply.payloads.isEmpty()) std::abort();
  for (const QString& payload : reply.payloads) checkHosts(TxtRecordReader::extractHosts(payload));
  const QString record = QString::fromUtf8(text.data(), qsizetype(text.size()));
  checkHosts(TxtRecordReader::extractHosts(TxtRecordReader::decodeAnswerData(record)));
  checkHosts(TxtRecordReader::extractHosts(record));
  return 0;
}
