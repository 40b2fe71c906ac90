/*
 * Examines how a domain resolves and whether a few hosts answer over HTTPS, directly and through
 * the local proxy, and writes the outcome as a text report. run() does the lookup, the direct
 * probes and the proxied probes one after another. One result object collects everything, and each
 * progress step is a snapshot of it. A failed lookup or probe becomes data in the result, so the
 * later steps still run. The address tests stand apart from the run and work on bytes or on
 * address text.
 */
#include "app/panel/network_diagnostics.h"

#include <qcoro/qcorosignal.h>

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <array>
#include <memory>

#include "app/core/completer.h"

namespace norvane::panel {

namespace {

// Sends one GET for "/" and times it from before the request is set up. The parameters are values
// because the coroutine needs them after it waits.
QCoro::Task<NetworkHttpsProbeResult> httpsProbe(QString host, QNetworkProxy proxy, HttpsProbeOptions options) {
  QElapsedTimer clock;
  clock.start();
  NetworkHttpsProbeResult result;
  result.target = host;
  // A client of its own: no connection is shared with another probe.
  QNetworkAccessManager client;
  client.setProxy(proxy);
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host);
  url.setPort(options.port);
  url.setPath(QStringLiteral("/"));
  QNetworkRequest request(url);
  // A redirect counts as the host's own answer; following it would measure another server.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (options.tls) request.setSslConfiguration(*options.tls);
  // Declared after client, so the reply is destroyed first, while the manager that is its parent
  // still exists.
  std::unique_ptr<QNetworkReply> reply(client.get(request));
  // Woken by whichever comes first: the response's head or its end.
  Completer<bool> head;
  // The handlers hold copies of head while the wait below uses the original, so copies have to
  // share one state. Both signals can fire, which calls complete() twice.
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(),
                   [head]() mutable { head.complete(true); });
  QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [head]() mutable { head.complete(true); });
  // The body is read and dropped as it comes.
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [r = reply.get()] { r->readAll(); });
  // A reply that has already finished does not signal again, and waiting for it would only use up
  // the limit.
  bool answered = reply->isFinished();
  if (!answered) {
    // One wait covers connecting and the head together: limits of 3000 and 5000 ms give 8000 ms,
    // however the time is split.
    const std::optional<bool> woke = co_await head.wait(options.openLimit + options.headLimit);
    answered = woke.has_value();
  }
  if (!answered) {
    reply->abort();
    result.elapsedMs = clock.elapsed();
    result.error = QStringLiteral("no response within %1 ms").arg((options.openLimit + options.headLimit).count());
    co_return result;
  }
  // Being woken does not mean success, as a refused connection also ends the reply. The status is
  // valid only if an HTTP answer came.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && !reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
  result.elapsedMs = clock.elapsed();
  if (status.isValid()) {
    result.statusCode = status.toInt();
    // An answer below 500 shows that the host was reached, so 204, 301 and 404 all succeed. A 503
    // fails with its status set and no error text added here.
    result.success = *result.statusCode < 500;
  } else {
    result.error = formatDiagnosticError(reply->errorString());
  }
  reply->abort();
  co_return result;
}

bool inBlock(quint32 address, quint32 base, int prefix) {
  const quint32 mask = prefix == 0 ? 0 : quint32(0xFFFFFFFFu << (32 - prefix));
  return (address & mask) == (base & mask);
}

// The first part becomes the top byte: 10, 0, 0, 0 gives 0x0A000000. Casting before the shift
// keeps values from 128 up out of the sign bit of an int.
constexpr quint32 ipv4(int a, int b, int c, int d) {
  return quint32(a) << 24 | quint32(b) << 16 | quint32(c) << 8 | quint32(d);
}

// Serves both HTTPS sections. A failed probe without an error text, such as one answered with 503,
// gets the general label instead.
void appendProbeLines(QString& out, const std::vector<NetworkHttpsProbeResult>& results,
                      const NetworkDiagnosisReportLabels& labels) {
  if (results.empty()) {
    out += QStringLiteral("  - ") + labels.noHttpsProbeTarget + QLatin1Char('\n');
    return;
  }
  for (const NetworkHttpsProbeResult& probe : results) {
    if (probe.success) {
      out += QStringLiteral("  \u2713 %1: HTTP %2 (%3ms)\n")
                 .arg(probe.target, probe.statusCode ? QString::number(*probe.statusCode) : QStringLiteral("-"))
                 .arg(probe.elapsedMs);
    } else {
      out += QStringLiteral("  \u2717 %1: %2ms \u2014 %3\n")
                 .arg(probe.target)
                 .arg(probe.elapsedMs)
                 .arg(probe.error.value_or(labels.requestFailed));
    }
  }
}

}  // namespace

// Marks all three stages as completed; run() corrects the marks for the steps in between. The
// values are positional and must follow the order of the struct's fields.
NetworkDiagnosisProgress NetworkDiagnosisProgress::fromResult(const NetworkDiagnosisResult& result) {
  return {result.vpnConnected,
          result.dnsRecords,
          result.dnsError,
          true,
          result.directHttps,
          true,
          result.proxyHttps,
          true,
          result.proxyHttpsSkipReason};
}

// run() calls these functions without checking that they are set; only its progress callback may
// be empty.
NetworkDiagnosticsService::NetworkDiagnosticsService(std::function<bool()> isVpnConnected,
                                                     std::function<QDateTime()> now, Lookup lookup,
                                                     HttpsProbe directHttpsProbe, QStringList directHttpsTargets,
                                                     std::function<int()> proxyPort, ProxyHttpsProbe proxyHttpsProbe,
                                                     QStringList proxyHttpsTargets)
    : isVpnConnected_(std::move(isVpnConnected)),
      now_(std::move(now)),
      lookup_(std::move(lookup)),
      directHttpsProbe_(std::move(directHttpsProbe)),
      directHttpsTargets_(std::move(directHttpsTargets)),
      proxyPort_(std::move(proxyPort)),
      proxyHttpsProbe_(std::move(proxyHttpsProbe)),
      proxyHttpsTargets_(std::move(proxyHttpsTargets)) {}

// Bare host names, because httpsProbe adds scheme, port and path itself.
QStringList NetworkDiagnosticsService::defaultTargets() {
  return {QStringLiteral("connectivitycheck.gstatic.com"), QStringLiteral("cp.cloudflare.com"),
          QStringLiteral("www.apple.com")};
}

// The service must outlive the task, which uses its members after each wait. With three direct and
// three proxied targets progress is called 10 times: at the start, after the lookup, after each
// target and after each HTTPS stage. If the proxy stage is skipped, 6 calls remain.
QCoro::Task<NetworkDiagnosisResult> NetworkDiagnosticsService::run(QString domain, ProgressCallback progress) {
  NetworkDiagnosisResult result;
  result.domain = normalizeDiagnosticDomain(domain);
  result.startedAt = now_();
  result.vpnConnected = isVpnConnected_();
  // The port is asked for only while the VPN is connected, so a disconnected VPN is named as the
  // reason before a missing port.
  const int port = result.vpnConnected ? proxyPort_() : 0;
  if (!result.vpnConnected) {
    result.proxyHttpsSkipReason = NetworkProxyHttpsSkipReason::vpnDisconnected;
  } else if (port <= 0) {
    result.proxyHttpsSkipReason = NetworkProxyHttpsSkipReason::noProxyPort;
  }
  const auto report = [&](bool dns, bool direct, bool proxy) {
    if (!progress) return;
    NetworkDiagnosisProgress step = NetworkDiagnosisProgress::fromResult(result);
    step.dnsCompleted = dns;
    step.directHttpsCompleted = direct;
    step.proxyHttpsCompleted = proxy;
    progress(step);
  };
  // A skipped proxy stage is reported as completed from the first step on, so a listener need not
  // wait for it.
  const bool skipped = result.proxyHttpsSkipReason.has_value();
  report(false, false, skipped);

  QElapsedTimer clock;
  clock.start();
  LookupResult addresses = std::unexpected(QString());
  try {
    addresses = co_await lookup_(result.domain);
  } catch (const std::exception& error) {
    addresses = std::unexpected(QString::fromUtf8(error.what()));
  }
  // One time for the whole lookup; each record carries the same value.
  const qint64 elapsed = clock.elapsed();
  if (addresses) {
    for (const QHostAddress& address : *addresses) {
      const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
      const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
      result.dnsRecords.push_back({v4   ? QStringLiteral("A")
                                   : v6 ? QStringLiteral("AAAA")
                                        : QStringLiteral("UNKNOWN"),
                                   address.toString(), elapsed});
    }
  } else {
    result.dnsError = formatDiagnosticError(addresses.error());
  }
  report(true, false, skipped);

  // One probe ends before the next begins, so they do not disturb each other's times. This lambda
  // is a coroutine that reads its captures through the closure, so the closure is a named local
  // that lives through both waits.
  const auto probeAll = [&](const QStringList& targets, auto probeOne, std::vector<NetworkHttpsProbeResult>& into,
                            bool directDone) -> QCoro::Task<> {
    for (const QString& host : targets) {
      NetworkHttpsProbeResult one;
      try {
        one = co_await probeOne(host);
      } catch (const std::exception& error) {
        // An exception becomes a failed entry for this host and the loop goes on, so the list gets
        // one entry per target, in order.
        one = {host, false, 0, std::nullopt, formatDiagnosticError(QString::fromUtf8(error.what()))};
      }
      into.push_back(std::move(one));
      report(true, directDone, skipped);
    }
  };
  auto direct = [this](const QString& host) { return directHttpsProbe_(host); };
  co_await probeAll(directHttpsTargets_, direct, result.directHttps, false);
  report(true, true, skipped);

  if (!skipped) {
    auto proxied = [this, port](const QString& host) { return proxyHttpsProbe_(host, port); };
    co_await probeAll(proxyHttpsTargets_, proxied, result.proxyHttps, true);
    report(true, true, true);
  }
  co_return result;
}

// The answer arrives through the event loop of the calling thread, so one has to be running. A
// lookup that outlasts the limit is cancelled and given back as an error.
QCoro::Task<LookupResult> NetworkDiagnosticsService::systemLookup(QString host, std::chrono::milliseconds limit) {
  // The answer is dropped once this wait is over: the context object goes with it.
  QObject context;
  Completer<QHostInfo> answer;
  const int id =
      QHostInfo::lookupHost(host, &context, [answer](const QHostInfo& info) mutable { answer.complete(info); });
  const std::optional<QHostInfo> found = co_await answer.wait(limit);
  if (!found) {
    QHostInfo::abortHostLookup(id);
    co_return std::unexpected(QStringLiteral("lookup of %1 timed out after %2 ms").arg(host).arg(limit.count()));
  }
  const QHostInfo& info = *found;
  if (info.error() != QHostInfo::NoError) co_return std::unexpected(info.errorString());
  co_return info.addresses();
}

QCoro::Task<NetworkHttpsProbeResult> NetworkDiagnosticsService::defaultDirectHttpsProbe(QString host,
                                                                                        HttpsProbeOptions options) {
  // NoProxy is set outright, so a proxy configured for the application cannot turn this into a
  // proxied probe.
  co_return co_await httpsProbe(std::move(host), QNetworkProxy(QNetworkProxy::NoProxy), std::move(options));
}

QCoro::Task<NetworkHttpsProbeResult> NetworkDiagnosticsService::defaultProxyHttpsProbe(QString host, int port,
                                                                                       HttpsProbeOptions options) {
  // The cast keeps only 16 bits, so the port must not exceed 65535; run() passes only ports above
  // 0.
  co_return co_await httpsProbe(std::move(host),
                                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("localhost"), quint16(port)),
                                std::move(options));
}

QString normalizeDiagnosticDomain(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  const QUrl url(trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("https://") + trimmed);
  QString host = url.isValid() ? url.host().trimmed() : QString();
  if (host.isEmpty()) host = trimmed.section(QLatin1Char('/'), 0, 0).section(QLatin1Char('?'), 0, 0).trimmed();
  return host.toLower();
}

// Line breaks and runs of spaces become single spaces, so an error fits on one line of the report.
QString formatDiagnosticError(const QString& text) { return text.simplified(); }

bool isPrivateOrReservedIpv4(const QByteArray& bytes) {
  if (bytes.size() != 4) return false;
  const quint32 address = quint32(quint8(bytes[0])) << 24 | quint32(quint8(bytes[1])) << 16 |
                          quint32(quint8(bytes[2])) << 8 | quint32(quint8(bytes[3]));
  struct Block {
    quint32 base;
    int prefix;
  };
  static constexpr std::array<Block, 14> kBlocks = {{{ipv4(0, 0, 0, 0), 8},
                                                     {ipv4(10, 0, 0, 0), 8},
                                                     {ipv4(100, 64, 0, 0), 10},
                                                     {ipv4(127, 0, 0, 0), 8},
                                                     {ipv4(169, 254, 0, 0), 16},
                                                     {ipv4(172, 16, 0, 0), 12},
                                                     {ipv4(192, 0, 0, 0), 24},
                                                     {ipv4(192, 0, 2, 0), 24},
                                                     {ipv4(192, 168, 0, 0), 16},
                                                     {ipv4(198, 18, 0, 0), 15},
                                                     {ipv4(198, 51, 100, 0), 24},
                                                     {ipv4(203, 0, 113, 0), 24},
                                                     {ipv4(224, 0, 0, 0), 4},
                                                     {ipv4(240, 0, 0, 0), 4}}};
  for (const Block& block : kBlocks)
    if (inBlock(address, block.base, block.prefix)) return true;
  return false;
}

bool isPrivateOrReservedIpv6(const QByteArray& bytes) {
  if (bytes.size() != 16) return false;
  const auto at = [&](int i) { return quint8(bytes[i]); };
  bool zeroTen = true;
  for (int i = 0; i < 10; ++i) zeroTen = zeroTen && at(i) == 0;
  if (zeroTen && at(10) == 0xFF && at(11) == 0xFF) return isPrivateOrReservedIpv4(bytes.mid(12));
  bool zeroFifteen = true;
  for (int i = 0; i < 15; ++i) zeroFifteen = zeroFifteen && at(i) == 0;
  // The unspecified address :: and the loopback ::1.
  if (zeroFifteen && (at(15) == 0 || at(15) == 1)) return true;
  // Leaving out the lowest bit makes this fc00::/7, so a first byte of 0xFC or 0xFD matches.
  if ((at(0) & 0xFE) == 0xFC) return true;
  // This is fe80::/10, where the second byte may be 0x80 to 0xBF.
  if (at(0) == 0xFE && (at(1) & 0xC0) == 0x80) return true;
  if (at(0) == 0xFF) return true;
  return at(0) == 0x20 && at(1) == 0x01 && at(2) == 0x0D && at(3) == 0xB8;
}

// Only address literals parse; a host name gives false and is not looked up.
bool isPrivateOrReservedAddress(const QString& text) {
  QHostAddress address;
  if (!address.setAddress(text)) return false;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    const quint32 v4 = address.toIPv4Address();
    // toIPv4Address gives a number with the first octet on top; this restores the octet order the
    // byte test expects.
    const char bytes[4] = {char(v4 >> 24), char(v4 >> 16), char(v4 >> 8), char(v4)};
    return isPrivateOrReservedIpv4(QByteArray(bytes, 4));
  }
  const Q_IPV6ADDR v6 = address.toIPv6Address();
  return isPrivateOrReservedIpv6(QByteArray(reinterpret_cast<const char*>(v6.c), 16));
}

// The sections come in a fixed order. White space at the end is cut off last, so the report ends
// without a line break.
QString toReport(const NetworkDiagnosisResult& result, const NetworkDiagnosisReportLabels& labels) {
  QString out;
  out += QStringLiteral("=== %1 ===\n").arg(labels.title);
  out += labels.time + QStringLiteral(": ") + result.startedAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         QLatin1Char('\n');
  out += labels.domain + QStringLiteral(": ") + result.domain + QStringLiteral("\n\n");
  out += QStringLiteral("\u25B6 ") + labels.vpnStatus + QStringLiteral(": ") +
         (result.vpnConnected ? labels.connected : labels.disconnected) + QStringLiteral("\n\n");
  out += QStringLiteral("\u25B6 ") + labels.dnsResolution + QStringLiteral(":\n");
  // The error shows only when there are no records. A lookup that gave neither gets the general
  // label.
  if (result.dnsRecords.empty()) {
    out += QStringLiteral("  \u2717 ") + result.dnsError.value_or(labels.noDnsResult) + QLatin1Char('\n');
  }
  for (const NetworkDnsRecord& record : result.dnsRecords)
    out += QStringLiteral("  \u2713 ") + record.type + QStringLiteral(": ") + record.address + QLatin1Char('\n');
  out += QStringLiteral("\n\u25B6 ") + labels.directHttps + QStringLiteral(":\n");
  appendProbeLines(out, result.directHttps, labels);
  out += QStringLiteral("\n\u25B6 ") + labels.proxyHttps + QStringLiteral(":\n");
  // A skip reason takes the place of the probe lines, so an intended skip does not read as a list
  // without targets.
  if (result.proxyHttpsSkipReason) {
    out += QStringLiteral("  - ") +
           (*result.proxyHttpsSkipReason == NetworkProxyHttpsSkipReason::vpnDisconnected
                ? labels.proxyHttpsSkippedDisconnected
                : labels.proxyHttpsSkippedNoPort) +
           QLatin1Char('\n');
  } else {
    appendProbeLines(out, result.proxyHttps, labels);
  }
  while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
  return out;
}

}  // namespace norvane::panel
