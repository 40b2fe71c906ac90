/*
 * Turns the stored provider list into QML rows and runs the refreshes and uploads that change it.
 * Reads go through the container, and a change to the stored list emits `changed`, so QML asks for
 * the rows again. Writes go through the current ProxiesActions: a provider is first stored as
 * updating, the core does the work, and its own record then replaces the marked one. The invokable
 * methods only start coroutines in the task scope. The groups are read again after the provider
 * work, since their nodes can come from providers.
 */
#include "app/views/proxies/providers_model.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <memory>

#include "app/common/app_error.h"
#include "app/models/format.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/views/dashboard/dashboard_math.h"
#include "app/views/proxies/proxies_actions.h"

namespace norvane::proxies {
namespace {

ProxiesActions& actions() { return ProxiesActions::current(); }

bool fromUrl(const ExternalProvider& provider) { return provider.vehicleType == "HTTP"; }

// Writes the picked bytes where the core keeps the provider's content.
Outcome<void> writeContent(const QString& path, const QByteArray& bytes) {
  // mkpath also succeeds when the folder already exists, so only a real failure ends here.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return std::unexpected(QStringLiteral("cannot create ") + path);
  QSaveFile file(path);
  // QSaveFile writes to a temporary file and renames it on commit, so a failed or short write
  // leaves the previous content in place.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    return std::unexpected(file.errorString());
  return {};
}

// Shows the row's spinner until the core's record replaces it.
void storeUpdating(ExternalProvider provider) {
  // The parameter is a copy, so the caller's record keeps its own flag.
  provider.isUpdating = true;
  actions().setProvider(provider);
}

}  // namespace

QString providerDesc(const ExternalProvider& provider, const QString& entriesText, const QDateTime& now) {
  // An unset date and the epoch both mean there is no age to show; the count is then left out too.
  if (!provider.updateAt.isValid() || provider.updateAt.toMSecsSinceEpoch() <= 0) return {};
  QString line = QString::fromStdString(lastUpdateTimeDesc(provider.updateAt, now));
  // A count of 12 with the text " entries" appends "  ·  12 entries"; the leading space comes from
  // the text, not from here.
  if (provider.count != 0) line += QStringLiteral("  ·  ") + QString::number(provider.count) + entriesText;
  return line;
}

ProvidersModel::ProvidersModel(QObject* parent) : ProvidersModel(appContainer(), parent) {}

ProvidersModel::ProvidersModel(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  // One signal covers both lists, so a change to a proxy provider also makes QML read the rule
  // rows again.
  subscriptions_.push_back(
      container_.listen(providersProvider(), [this](const auto&, const auto&) { emit changed(); }));
}

QVariantList ProvidersModel::rowsOf(const std::string& type) const {
  QVariantList rows;
  for (const ExternalProvider& provider : container_.read(providersProvider())) {
    // A type other than "Proxy" or "Rule" matches neither property and so appears in no list.
    if (provider.type != type) continue;
    rows << QVariantMap{{QStringLiteral("name"), QString::fromStdString(provider.name)},
                        {QStringLiteral("desc"), providerDesc(provider, entriesText_)},
                        {QStringLiteral("subscriptionInfo"), subscriptionInfoMap(provider.subscriptionInfo)},
                        {QStringLiteral("canSync"), fromUrl(provider)},
                        {QStringLiteral("isUpdating"), provider.isUpdating}};
  }
  return rows;
}

std::optional<ExternalProvider> ProvidersModel::find(const std::string& name) const {
  // The match is returned as a copy, which stays usable across a co_await while the stored list is
  // replaced.
  for (const ExternalProvider& provider : container_.read(providersProvider()))
    if (provider.name == name) return provider;
  return std::nullopt;
}

QCoro::Task<> ProvidersModel::refreshOne(ExternalProvider provider, std::shared_ptr<QString> failures) {
  // The name is copied out before the record is moved away; the later steps need only the name.
  const std::string name = provider.name;
  storeUpdating(std::move(provider));
  const QString error = co_await actions().updateExternalProvider(name);
  if (!error.isEmpty())
    *failures += QString::fromStdString(name) + QStringLiteral(": ") + error + QStringLiteral(" \n");
  // Read after a failure as well, so the core's record replaces the one marked as updating either
  // way.
  actions().setProvider(co_await actions().getExternalProvider(name));
}

QCoro::Task<> ProvidersModel::syncAllAsync() {
  // Shared by the refreshes, each adding its line as it fails, so the lines follow the order of
  // failing, not of the list.
  auto failures = std::make_shared<QString>();
  // Every refresh starts before the first is awaited, so they overlap.
  std::vector<QCoro::Task<>> running;
  for (const ExternalProvider& provider : container_.read(providersProvider()))
    running.push_back(refreshOne(provider, failures));
  // Waits for the whole batch, so the groups are read once and the failure text is complete before
  // it is shown.
  for (auto& task : running) co_await task;
  actions().updateGroupsDebounce();
  if (!failures->isEmpty()) co_await actions().showMessage(*failures);
}

QCoro::Task<> ProvidersModel::syncAsync(std::string name) {
  const auto provider = find(name);
  if (!provider || !fromUrl(*provider)) co_return;
  // The captured provider lives in the step object, not in the coroutine's frame, so the step must
  // outlive the task it returns.
  OperationStep step = [provider = *provider]() -> QCoro::Task<Outcome<void>> {
    storeUpdating(provider);
    const QString error = co_await actions().updateExternalProvider(provider.name);
    if (!error.isEmpty()) co_return std::unexpected(error);
    co_return Outcome<void>();
  };
  co_await actions().safeRun(std::move(step), SafeRunOptions{.silence = false});
  // Outside the step, so it also runs when the refresh failed and takes the row out of its
  // updating state.
  actions().setProvider(co_await actions().getExternalProvider(name));
  actions().updateGroupsDebounce();
}

QCoro::Task<> ProvidersModel::uploadAsync(std::string name) {
  const auto provider = find(name);
  if (!provider) co_return;
  OperationStep step = [provider = *provider]() -> QCoro::Task<Outcome<void>> {
    // Picking inside the step sends a picker error through safeRun like the other failures.
    const auto picked = actions().pickFile();
    if (!picked) co_return std::unexpected(picked.error());
    // A cancelled pick, an empty file or a provider without a path counts as success, so no notice
    // appears.
    if (!*picked || (*picked)->bytes.isEmpty() || !provider.path) co_return Outcome<void>();
    const QByteArray bytes = (*picked)->bytes;
    // Written before the text is checked: bytes that are not UTF-8 stay on disk although the load
    // is refused.
    if (auto written = writeContent(QString::fromStdString(*provider.path), bytes); !written)
      co_return std::unexpected(written.error());
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in this conversion to QString, so hasError means something only after it.
    const QString content = decoder.decode(bytes);
    if (decoder.hasError()) co_return std::unexpected(QStringLiteral("Invalid UTF-8 byte"));
    const QString error = co_await actions().sideLoadExternalProvider(provider.name, content.toStdString());
    if (!error.isEmpty()) co_return std::unexpected(error);
    actions().setProvider(co_await actions().getExternalProvider(provider.name));
    co_return Outcome<void>();
  };
  co_await actions().safeRun(std::move(step), SafeRunOptions{.silence = true});
  actions().updateGroupsDebounce();
}

void ProvidersModel::syncAll() {
  tasks_.spawn([&] { return syncAllAsync(); });
}
void ProvidersModel::sync(const QString& name) {
  // The lambda refers to `name` only during this call; the coroutine owns its std::string copy.
  tasks_.spawn([&] { return syncAsync(name.toStdString()); });
}
void ProvidersModel::upload(const QString& name) {
  tasks_.spawn([&] { return uploadAsync(name.toStdString()); });
}

}  // namespace norvane::proxies
