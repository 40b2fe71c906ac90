/*
 * Joins three sources into the rows of the geo data page: the configured addresses, the files in
 * the home folder and the set of downloads now running. A sync marks its label busy, announces the
 * change, runs the core's update through the controller's `safeRun` and clears the mark
 * afterwards. A typed address is first judged by `geoUrlAnswer` and, if accepted, written into the
 * config container. That write needs no signal of its own, because the constructor's listener
 * turns each config change into `changed`.
 */
#include "app/views/config/geo_resources.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>

#include "app/common/app_error.h"
#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/models/app_path.h"
#include "app/models/format.h"
#include "app/models/runtime.h"
#include "app/operations/operations_host.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"

namespace norvane::config {
namespace {

// Empty when no controller is installed or it has no paths. The result is taken once, when
// `GeoResources` is constructed.
QString homeDirOfApp() {
  AppController* controller = AppController::installed();
  return controller && controller->env().paths ? controller->env().paths->homeDirPath() : QString();
}

// The match is exact and case-sensitive. The pointer stays valid for the whole run because it
// leads into the static table of `geoFiles`.
const GeoFile* fileOf(const QString& label) {
  for (const GeoFile& file : geoFiles())
    if (label == QLatin1String(file.label)) return &file;
  return nullptr;
}

// "" for a missing or unreadable file.
QString fileDesc(const QString& path) {
  const QFileInfo info(path);
  // A folder of that name fails `isFile`, so it gives "" just as a missing file does.
  if (!info.isFile() || !info.isReadable()) return {};
  FileInfo file;
  file.size = info.size();
  file.lastModified = info.lastModified();
  return QString::fromStdString(file.desc());
}

// For the first entry this gives type "GEOIP", name "GEOIP.dat" and the address handed in.
UpdateGeoDataParams paramsOf(const GeoFile& file, std::string url) {
  UpdateGeoDataParams params;
  params.geoType = file.label;
  params.geoName = file.fileName;
  params.geoUrl = std::move(url);
  return params;
}

// The strings are taken by value so that they live in the coroutine while the dialog is open;
// `answerUrl` does not await the task.
QCoro::Task<> tell(AppController* controller, QString text, QString title) {
  co_await controller->showMessage(std::move(text), std::move(title));
}

}  // namespace

const std::vector<GeoFile>& geoFiles() {
  // The table's order is the page's order. Each entry holds a pointer to a member of `GeoXUrl`, so
  // the same entry reads its address from the current record or from the defaults.
  static const std::vector<GeoFile> files = {
      {"GEOIP", "geoip", "GEOIP.dat", &GeoXUrl::geoip},
      {"GEOSITE", "geosite", "GEOSITE.dat", &GeoXUrl::geosite},
      {"MMDB", "mmdb", "GEOIP.harlixdb", &GeoXUrl::mmdb},
      {"ASN", "asn", "ASN.mmdb", &GeoXUrl::asn},
  };
  return files;
}

GeoUrlAnswer geoUrlAnswer(const QString& current, const QString& answer) {
  if (answer.isEmpty() || answer == current) return GeoUrlAnswer::ignored;
  return isUrl(answer.toStdString()) ? GeoUrlAnswer::written : GeoUrlAnswer::invalid;
}

GeoResources::GeoResources(QObject* parent) : GeoResources(appContainer(), homeDirOfApp(), parent) {}

GeoResources::GeoResources(ProviderContainer& container, QString homeDir, QObject* parent)
    : QObject(parent), container_(container), homeDir_(std::move(homeDir)) {
  subscriptions_.push_back(
      container_.listen(patchTravineConfigProvider(), [this](const auto&, const auto&) { emit changed(); }));
}

QVariantList GeoResources::rows() const {
  const GeoXUrl urls = container_.read(patchTravineConfigProvider()).geoXUrl;
  const GeoXUrl defaults;
  QVariantList rows;
  for (const GeoFile& file : geoFiles()) {
    const QString label = QLatin1String(file.label);
    rows << QVariantMap{{QStringLiteral("label"), label},
                        {QStringLiteral("key"), QLatin1String(file.key)},
                        {QStringLiteral("fileName"), QLatin1String(file.fileName)},
                        {QStringLiteral("url"), QString::fromStdString(urls.*file.url)},
                        {QStringLiteral("defaultUrl"), QString::fromStdString(defaults.*file.url)},
                        {QStringLiteral("busy"), busy_.contains(label)},
                        {QStringLiteral("fileDesc"), fileDesc(QDir(homeDir_).filePath(QLatin1String(file.fileName)))}};
  }
  return rows;
}

void GeoResources::sync(const QString& label) {
  const GeoFile* file = fileOf(label);
  // A second sync of a file that is still downloading is dropped, while other files may download
  // beside it.
  if (!file || busy_.contains(label)) return;
  download(*file);
}

QCoro::Task<> GeoResources::download(const GeoFile& file) {
  AppController* controller = AppController::installed();
  // This exit comes before the busy mark is set, so a row cannot stay busy for a download that
  // never started.
  if (!controller || !controller->env().core || !controller->env().paths) co_return;
  const QString label = QLatin1String(file.label);
  // The page may destroy this object during the download, so members may be touched after the
  // await only if this pointer still holds.
  QPointer<GeoResources> self(this);
  busy_.insert(label);
  emit changed();
  CoreController* core = controller->env().core;
  // The address shown is the one downloaded from, named in the request: the
  // core only takes over the configured addresses with a set-up that
  // succeeds, and the set-up may be failing on this very file.
  UpdateGeoDataParams params = paramsOf(file, container_.read(patchTravineConfigProvider()).geoXUrl.*file.url);
  // The step captures the core and the parameters but not `this`, so it can finish without the
  // page. A non-empty answer from the core is its error text and becomes the failed outcome.
  OperationStep step = [core, params]() -> QCoro::Task<Outcome<void>> {
    auto updating = core->updateGeoData(params);
    const std::string error = co_await updating;
    if (!error.empty()) co_return std::unexpected(QString::fromStdString(error));
    co_return Outcome<void>();
  };
  SafeRunOptions options;
  options.silence = false;
  co_await controller->safeRun(std::move(step), options);
  if (!self) co_return;
  // Reached after success and failure alike. The second signal also makes the page read the new
  // file's size and age.
  busy_.remove(label);
  emit changed();
}

void GeoResources::answerUrl(const QString& label, const QVariant& answer) {
  const GeoFile* file = fileOf(label);
  // A missing answer ends here, before it could be turned into text.
  if (!file || !answer.isValid() || answer.isNull()) return;
  const QString text = answer.toString();
  const QString current = QString::fromStdString(container_.read(patchTravineConfigProvider()).geoXUrl.*file->url);
  switch (geoUrlAnswer(current, text)) {
    case GeoUrlAnswer::ignored:
      return;
    case GeoUrlAnswer::invalid:
      if (AppController* controller = AppController::installed())
        tell(controller, AppLocalizations::current()->invalidUrl(), label);
      return;
    case GeoUrlAnswer::written:
      // The change is applied to the config handed in by the container, so just this file's
      // address differs afterwards.
      container_.update(patchTravineConfigProvider(), [&](TravineConfig config) {
        config.geoXUrl.*file->url = text.toStdString();
        return config;
      });
      return;
  }
}

}  // namespace norvane::config
