// The network diagnosis a user runs when the service cannot be reached: a
// lookup of a test domain through the system resolver, HTTPS requests to a
// few public hosts without any proxy, and the same through the engine's
// mixed port while the engine runs; progress after every step, and a plain
// text report for the support staff.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace norvane::panel {

struct NetworkDnsRecord {
  QString type;  // "A", "AAAA"
  QString address;
  qint64 elapsedMs = 0;  // the whole lookup's
  bool operator==(const NetworkDnsRecord&) const = default;
};

struct NetworkHttpsProbeResult {
  QString target;
  bool success = false;
  qint64 elapsedMs = 0;
  std::optional<int> statusCode;  // none when no response arrived
  std::optional<QString> error;   // none on success and for a status of 500 or more
  bool operator==(const NetworkHttpsProbeResult&) const = default;
};

enum class NetworkProxyHttpsSkipReason { vpnDisconnected, noProxyPort };

struct NetworkDiagnosisResult {
  QDateTime startedAt;
  QString domain;
  bool vpnConnected = false;
  std::vector<NetworkDnsRecord> dnsRecords;
  std::optional<QString> dnsError;
  std::vector<NetworkHttpsProbeResult> directHttps;
  std::vector<NetworkHttpsProbeResult> proxyHttps;
  std::optional<NetworkProxyHttpsSkipReason> proxyHttpsSkipReason;
};

// A snapshot: later steps never change one already handed out.
struct NetworkDiagnosisProgress {
  bool vpnConnected = false;
  std::vector<NetworkDnsRecord> dnsRecords;
  std::optional<QString> dnsError;
  bool dnsCompleted = false;
  std::vector<NetworkHttpsProbeResult> directHttps;
  bool directHttpsCompleted = false;
  std::vector<NetworkHttpsProbeResult> proxyHttps;
  bool proxyHttpsCompleted = false;
  std::optional<NetworkProxyHttpsSkipReason> proxyHttpsSkipReason;

  static NetworkDiagnosisProgress fromResult(const NetworkDiagnosisResult& result);
};

// The report's texts in the user's language.
struct NetworkDiagnosisReportLabels {
  QString title, time, domain, vpnStatus, connected, disconnected, dnsResolution, directHttps, proxyHttps,
      proxyHttpsSkippedDisconnected, proxyHttpsSkippedNoPort, noHttpsProbeTarget, noDnsResult, requestFailed;
};

// How one HTTPS probe goes out: the port (443 for the real hosts) and the
// TLS settings (the system's trust unless given).
struct HttpsProbeOptions {
  quint16 port = 443;
  std::optional<QSslConfiguration> tls;
  std::chrono::milliseconds openLimit{5000};
  std::chrono::milliseconds headLimit{5000};
};

using LookupResult = std::expected<QList<QHostAddress>, QString>;

class NetworkDiagnosticsService {
 public:
  using HttpsProbe = std::function<QCoro::Task<NetworkHttpsProbeResult>(QString host)>;
  using ProxyHttpsProbe = std::function<QCoro::Task<NetworkHttpsProbeResult>(QString host, int port)>;
  using Lookup = std::function<QCoro::Task<LookupResult>(QString host)>;
  using ProgressCallback = std::function<void(const NetworkDiagnosisProgress&)>;

  NetworkDiagnosticsService(std::function<bool()> isVpnConnected, std::function<QDateTime()> now, Lookup lookup,
                            HttpsProbe directHttpsProbe, QStringList directHttpsTargets, std::function<int()> proxyPort,
                            ProxyHttpsProbe proxyHttpsProbe, QStringList proxyHttpsTargets);

  // Never fails for network failures: they are texts in the result.
  QCoro::Task<NetworkDiagnosisResult> run(QString domain, ProgressCallback progress);

  // The three public hosts probed by default.
  static QStringList defaultTargets();
  // The system resolver, both families, at most `limit`.
  static QCoro::Task<LookupResult> systemLookup(QString host,
                                                std::chrono::milliseconds limit = std::chrono::seconds(5));
  static QCoro::Task<NetworkHttpsProbeResult> defaultDirectHttpsProbe(QString host, HttpsProbeOptions options = {});
  static QCoro::Task<NetworkHttpsProbeResult> defaultProxyHttpsProbe(QString host, int port,
                                                                     HttpsProbeOptions options = {});

 private:
  std::function<bool()> isVpnConnected_;
  std::function<QDateTime()> now_;
  Lookup lookup_;
  HttpsProbe directHttpsProbe_;
  QStringList directHttpsTargets_;
  std::function<int()> proxyPort_;
  ProxyHttpsProbe proxyHttpsProbe_;
  QStringList proxyHttpsTargets_;
};

// The host name of what the user typed (a URL or a bare name), lower-cased;
// "" for a blank text.
QString normalizeDiagnosticDomain(const QString& text);
// An error's text with every run of white space one blank, trimmed.
QString formatDiagnosticError(const QString& text);
bool isPrivateOrReservedIpv4(const QByteArray& bytes);
bool isPrivateOrReservedIpv6(const QByteArray& bytes);
// The address text's bytes judged by the rule of its family; false when it
// is no address.
bool isPrivateOrReservedAddress(const QString& text);
QString toReport(const NetworkDiagnosisResult& result, const NetworkDiagnosisReportLabels& labels);

}  // namespace norvane::panel
