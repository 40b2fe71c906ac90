/*
 * Runs one network diagnosis at a time as a coroutine and republishes its progress as maps that
 * QML can read. start() claims the running flag, drops the previous result and launches
 * runDiagnosis(), which feeds progress_ from the service's callback and ends by storing a result
 * or emitting failed(). report() and copyReport() read only the stored result, so they yield
 * nothing from the start of a run until it succeeds. The probe options are one process-wide value,
 * copied as a run begins.
 */
#include "app/views/tools/network_diagnostics_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"

namespace norvane::tools {

namespace {

// Built on first use and shared by all models: setProbeOptions() overwrites it, runDiagnosis()
// takes its copy from it.
panel::HttpsProbeOptions& probeOptions() {
  static panel::HttpsProbeOptions options;
  return options;
}

// Each map carries the same five keys, so QML needs no check for absent ones: a probe without a
// status gives -1, one without an error gives an empty string.
QVariantList probeList(const std::vector<panel::NetworkHttpsProbeResult>& probes) {
  QVariantList list;
  for (const auto& probe : probes) {
    list.append(QVariantMap{{QStringLiteral("target"), probe.target},
                            {QStringLiteral("success"), probe.success},
                            {QStringLiteral("elapsedMs"), probe.elapsedMs},
                            {QStringLiteral("statusCode"), probe.statusCode.value_or(-1)},
                            {QStringLiteral("error"), probe.error.value_or(QString())}});
  }
  return list;
}

// Any reason other than vpnDisconnected comes out as "noProxyPort", so a new enum value needs its
// own branch here.
QString skipWord(const std::optional<panel::NetworkProxyHttpsSkipReason>& reason) {
  if (!reason) return {};
  return *reason == panel::NetworkProxyHttpsSkipReason::vpnDisconnected ? QStringLiteral("vpnDisconnected")
                                                                        : QStringLiteral("noProxyPort");
}

}  // namespace

// Both target lists start out equal but are separate members, which QML can replace independently
// through the properties.
NetworkDiagnosticsModel::NetworkDiagnosticsModel(QObject* parent)
    : QObject(parent),
      directTargets_(panel::NetworkDiagnosticsService::defaultTargets()),
      proxyTargets_(panel::NetworkDiagnosticsService::defaultTargets()) {}

// A run already under way keeps the options it copied; the new ones apply from the next start(),
// also for existing models.
void NetworkDiagnosticsModel::setProbeOptions(panel::HttpsProbeOptions options) { probeOptions() = std::move(options); }

// Serves both the partial progress of a run and the finished result, so QML sees one shape. The
// suspicious flag is not in the record; it is worked out here from the address.
QVariantMap NetworkDiagnosticsModel::toMap(const panel::NetworkDiagnosisProgress& progress) {
  QVariantList records;
  for (const auto& record : progress.dnsRecords) {
    records.append(QVariantMap{{QStringLiteral("type"), record.type},
                               {QStringLiteral("address"), record.address},
                               {QStringLiteral("elapsedMs"), record.elapsedMs},
                               {QStringLiteral("suspicious"), panel::isPrivateOrReservedAddress(record.address)}});
  }
  return {{QStringLiteral("vpnConnected"), progress.vpnConnected},
          {QStringLiteral("dnsRecords"), records},
          {QStringLiteral("dnsError"), progress.dnsError.value_or(QString())},
          {QStringLiteral("dnsCompleted"), progress.dnsCompleted},
          {QStringLiteral("directHttps"), probeList(progress.directHttps)},
          {QStringLiteral("directHttpsCompleted"), progress.directHttpsCompleted},
          {QStringLiteral("proxyHttps"), probeList(progress.proxyHttps)},
          {QStringLiteral("proxyHttpsCompleted"), progress.proxyHttpsCompleted},
          {QStringLiteral("skipReason"), skipWord(progress.proxyHttpsSkipReason)}};
}

bool NetworkDiagnosticsModel::start(const QString& text) {
  const QString domain = panel::normalizeDiagnosticDomain(text);
  if (domain.isEmpty() || running_) return false;
  // Set before the coroutine is launched, because a QCoro task runs at once up to its first
  // suspension, and its end clears this flag again.
  running_ = true;
  result_.reset();
  progress_ = QVariant();
  emit changed();
  // The task is not awaited: QCoro keeps the coroutine going after this handle is destroyed. The
  // domain is passed by value, so the coroutine owns its text once start() has returned.
  auto run = runDiagnosis(domain);
  return true;
}

QCoro::Task<> NetworkDiagnosticsModel::runDiagnosis(QString domain) {
  // The model may be deleted while the run is suspended; this pointer then turns null, whereas
  // `this` would dangle.
  QPointer<NetworkDiagnosticsModel> self = this;
  ProviderContainer& state = appContainer();
  const panel::HttpsProbeOptions options = probeOptions();
  // The lambdas read the run time and the mixed port when they are called, not when the run
  // starts. A run time that holds a value counts as true.
  panel::NetworkDiagnosticsService service(
      [&state] { return state.read(runTimeProvider()).has_value(); }, &QDateTime::currentDateTime,
      [](QString host) { return panel::NetworkDiagnosticsService::systemLookup(std::move(host)); },
      [options](QString host) {
        return panel::NetworkDiagnosticsService::defaultDirectHttpsProbe(std::move(host), options);
      },
      directTargets_, [&state] { return int(state.read(patchTravineConfigProvider()).mixedPort); },
      [options](QString host, int port) {
        return panel::NetworkDiagnosticsService::defaultProxyHttpsProbe(std::move(host), port, options);
      },
      proxyTargets_);
  // Captures the guarded pointer instead of `this`, so progress arriving after the model's
  // deletion is dropped.
  auto shown = [self](const panel::NetworkDiagnosisProgress& progress) {
    if (!self) return;
    self->progress_ = toMap(progress);
    emit self->changed();
  };
  // Outcome and error text stay in locals, since no member may be touched until the model is known
  // to be alive.
  std::optional<panel::NetworkDiagnosisResult> result;
  QString failure;
  try {
    result = co_await service.run(domain, shown);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  // Must stay ahead of any member access after the await.
  if (!self) co_return;
  if (result) {
    result_ = std::move(result);
    // Rebuilt from the stored result, so the map shown at the end agrees with what report()
    // prints.
    progress_ = toMap(panel::NetworkDiagnosisProgress::fromResult(*result_));
  } else {
    // Emitted while running_ is still true: a handler connected directly that calls start() gets
    // false. progress_ keeps the last partial map.
    emit failed(failure);
  }
  running_ = false;
  emit changed();
}

QString NetworkDiagnosticsModel::report(const QVariantMap& labels) const {
  if (!result_) return {};
  // A label missing from the map becomes an empty string.
  const auto text = [&](const char* key) { return labels.value(QLatin1String(key)).toString(); };
  // The texts are matched by position, so their order must follow that of the struct's fields.
  const panel::NetworkDiagnosisReportLabels texts{text("title"),
                                                  text("time"),
                                                  text("domain"),
                                                  text("vpnStatus"),
                                                  text("connected"),
                                                  text("disconnected"),
                                                  text("dnsResolution"),
                                                  text("directHttps"),
                                                  text("proxyHttps"),
                                                  text("proxyHttpsSkippedDisconnected"),
                                                  text("proxyHttpsSkippedNoPort"),
                                                  text("noHttpsProbeTarget"),
                                                  text("noDnsResult"),
                                                  text("requestFailed")};
  return panel::toReport(*result_, texts);
}

bool NetworkDiagnosticsModel::copyReport(const QVariantMap& labels) const {
  // Checked before touching the clipboard, so that its content is not replaced by an empty text.
  if (!result_) return false;
  QGuiApplication::clipboard()->setText(report(labels));
  return true;
}

bool NetworkDiagnosticsModel::isSuspicious(const QString& address) {
  return panel::isPrivateOrReservedAddress(address);
}

}  // namespace norvane::tools
