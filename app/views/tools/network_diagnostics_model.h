// The state behind the network diagnostics page: one run at a time of the
// diagnosis over the app's engine state (run time, mixed port), its latest
// progress as QML reads it, the last result and its report on the
// clipboard.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "app/panel/network_diagnostics.h"

namespace norvane::tools {

class NetworkDiagnosticsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
  // None before the first run; else a map: vpnConnected, dnsRecords (type,
  // address, elapsedMs, suspicious), dnsError, dnsCompleted, directHttps and
  // proxyHttps (target, success, elapsedMs, statusCode or -1, error),
  // directHttpsCompleted, proxyHttpsCompleted, skipReason ("",
  // "vpnDisconnected", "noProxyPort").
  Q_PROPERTY(QVariant progress READ progress NOTIFY changed)
  // What the test-domain field holds at first: a public web host that any
  // working network resolves.
  Q_PROPERTY(QString defaultDomain READ defaultDomain CONSTANT)
  Q_PROPERTY(QStringList directTargets MEMBER directTargets_ NOTIFY targetsChanged)
  Q_PROPERTY(QStringList proxyTargets MEMBER proxyTargets_ NOTIFY targetsChanged)

 public:
  explicit NetworkDiagnosticsModel(QObject* parent = nullptr);

  // How the probes of every model made from now on go out (the real hosts'
  // port and the system's trust unless set).
  static void setProbeOptions(panel::HttpsProbeOptions options);

  static QString defaultDomain() { return QStringLiteral("www.google.com"); }
  bool running() const { return running_; }
  bool hasResult() const { return result_.has_value(); }
  QVariant progress() const { return progress_; }

  // Starts a run for the host name in `text`; false (and nothing runs) when
  // it holds none or a run is going on.
  Q_INVOKABLE bool start(const QString& text);
  // The last result's report with the texts given by their field names
  // (title, time, domain, ...); "" without a result.
  Q_INVOKABLE QString report(const QVariantMap& labels) const;
  // The report on the system clipboard; false without a result.
  Q_INVOKABLE bool copyReport(const QVariantMap& labels) const;
  Q_INVOKABLE static bool isSuspicious(const QString& address);

  static QVariantMap toMap(const panel::NetworkDiagnosisProgress& progress);

 signals:
  void changed();
  void targetsChanged();
  // A run that threw: its text.
  void failed(const QString& text);

 private:
  QCoro::Task<> runDiagnosis(QString domain);

  bool running_ = false;
  QVariant progress_;
  std::optional<panel::NetworkDiagnosisResult> result_;
  QStringList directTargets_;
  QStringList proxyTargets_;
};

}  // namespace norvane::tools
