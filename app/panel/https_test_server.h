// Tests: a self-signed certificate made for the run (loopback names) and
// testdata/https_status.py serving one status over TLS with it, and the TLS
// settings that trust that certificate.
#pragma once

#include <QDir>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <optional>

namespace norvane::testing {

class HttpsTestServer {
 public:
  ~HttpsTestServer() { stop(); }

  // A certificate for 127.0.0.0/8 addresses given and "localhost" in `dir`.
  static bool makeCertificate(const QString& dir, const QStringList& addresses = {QStringLiteral("127.0.0.1")}) {
    QStringList names{QStringLiteral("DNS:localhost")};
    for (const QString& address : addresses) names << QStringLiteral("IP:") + address;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=") + names.join(QLatin1Char(',')), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"),
                   QStringLiteral("-out"), dir + QStringLiteral("/cert.pem")});
    return openssl.waitForFinished(20000) && openssl.exitCode() == 0;
  }
  // TLS settings that trust the certificate in `dir` alone.
  static QSslConfiguration trusting(const QString& dir) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(dir + QStringLiteral("/cert.pem")));
    return tls;
  }

  // `mode` is a status code or "silent"; port 0 picks a free one. The port,
  // or 0 when it did not start.
  quint16 start(const QString& script, const QString& dir, const QString& mode, quint16 port = 0,
                const QString& address = QStringLiteral("127.0.0.1")) {
    process_.start(QStringLiteral("python3"), {script, dir + QStringLiteral("/cert.pem"),
                                               dir + QStringLiteral("/key.pem"), mode, QString::number(port), address});
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(10000)) return 0;
    return quint16(process_.readLine().trimmed().toUInt());
  }
  // The request lines served so far ("GET <host> <path>").
  QString requests() { return seen_ += QString::fromUtf8(process_.readAllStandardOutput()); }
  void stop() {
    process_.kill();
    process_.waitForFinished(3000);
  }

 private:
  QProcess process_;
  QString seen_;
};

}  // namespace norvane::testing
