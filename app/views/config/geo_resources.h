// The geo data files as the resources page shows them (`GeoResources` in
// QML): for each file its download address, the size and age of the local
// copy, and whether a download of it is running; a fresh copy fetched by
// the core, and a new address checked and written into the engine settings.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <vector>

#include "app/models/travine_config.h"
#include "app/providers/container.h"

namespace norvane::config {

// One file: its label (the core's geo type), key in the address record,
// and name in the home folder.
struct GeoFile {
  const char* label;
  const char* key;
  const char* fileName;
  std::string GeoXUrl::*url;
};
const std::vector<GeoFile>& geoFiles();

// What a new address typed for a file does.
enum class GeoUrlAnswer {
  ignored,  // none given, or the current one again
  invalid,  // not an http, https or ftp address
  written,
};
GeoUrlAnswer geoUrlAnswer(const QString& current, const QString& answer);

class GeoResources : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // One map per file, in page order: label, key, fileName, url ("" when
  // the record has none), defaultUrl, busy and fileDesc (the local copy's
  // size and age, "" while missing), read anew on every change.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit GeoResources(QObject* parent = nullptr);
  GeoResources(ProviderContainer& container, QString homeDir, QObject* parent);

  QVariantList rows() const;

  // Has the core download the file from its address; a failure is shown
  // in the app's message dialog. The row is busy until the core answers.
  Q_INVOKABLE void sync(const QString& label);
  // The address dialog's answer for the file: an invalid address is shown
  // in a message titled with the label; a new valid one is written.
  Q_INVOKABLE void answerUrl(const QString& label, const QVariant& answer);

 signals:
  void changed();

 private:
  QCoro::Task<> download(const GeoFile& file);

  ProviderContainer& container_;
  QString homeDir_;
  QSet<QString> busy_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
