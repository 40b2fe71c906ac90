/*
 * Keeps the landing-proxy list for QML and hands its changes to LandingProxyService. Loading and
 * every successful change replace store_ with the whole store the service returns; items are not
 * edited in place. A change runs from toggle(), save() or remove() through applyStoreMutation(),
 * which drops it while another is running, to runMutation(), which awaits the service and then
 * calls the follow-up. Both coroutines guard against the list being destroyed while they are
 * suspended. LandingProxyForm checks the editor's fields and builds the map that save() reads
 * back.
 */
#include "app/views/tools/landing_proxy_list.h"

#include <QMetaObject>

#include "app/controller/app_controller.h"
#include "app/panel/landing_proxy_service.h"
#include "app/providers/app_store.h"
#include "app/state/global_state.h"

void qml_register_types_Norvane_Tools();

namespace norvane::tools {

void LandingProxyList::registerQmlTypes() {
  // Taking the address through a volatile pointer makes the reference survive optimisation, so the
  // linker has to keep the registration function. It is not called here.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Tools;
  (void)keep;
}

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

struct Environment {
  panel::LandingProxyService* service = nullptr;
  LandingProxyList::ApplyRuntime apply;
};

Environment& environment() {
  static Environment env;
  return env;
}

}  // namespace

// A null service or an empty follow-up selects the app's own. Only a reference to the service is
// kept, so it must outlive the list.
LandingProxyList::LandingProxyList(QObject* parent)
    : QObject(parent),
      service_(environment().service ? *environment().service : panel::LandingProxyService::instance()),
      apply_(environment().apply ? environment().apply : ApplyRuntime(&LandingProxyList::applyThroughController)) {}

void LandingProxyList::setEnvironment(panel::LandingProxyService* service, ApplyRuntime apply) {
  environment() = Environment{service, std::move(apply)};
}

void LandingProxyList::applyThroughController() {
  GlobalState& state = appContainer().globalState();
  // Comes before the checks below, so the last set-up is forgotten even when no profile is current
  // and no apply follows.
  state.lastSetupState.reset();
  const auto& current = state.config.currentProfileId;
  AppController* controller = AppController::instance();
  if (current && !current->empty() && controller) controller->applyProfileDebounce(true);
}

QVariantMap LandingProxyList::toMap(const LandingProxyItem& item, bool active) {
  return {{QStringLiteral("id"), q(item.id)},
          {QStringLiteral("name"), q(item.name)},
          {QStringLiteral("scheme"), q(item.scheme)},
          {QStringLiteral("host"), q(item.host)},
          {QStringLiteral("port"), item.port},
          {QStringLiteral("username"), q(item.username)},
          {QStringLiteral("password"), q(item.password)},
          {QStringLiteral("displayName"), q(item.displayName())},
          {QStringLiteral("summary"),
           QStringLiteral("%1 · %2:%3").arg(q(item.scheme).toUpper(), q(item.host)).arg(item.port)},
          {QStringLiteral("active"), active}};
}

// A missing key gives an empty string, or port 0. The keys displayName, summary and active are
// derived in toMap() and are not read back.
LandingProxyItem LandingProxyList::fromMap(const QVariantMap& map) {
  LandingProxyItem item;
  item.id = s(map.value(QStringLiteral("id")).toString());
  item.name = s(map.value(QStringLiteral("name")).toString());
  item.scheme = s(map.value(QStringLiteral("scheme")).toString());
  item.host = s(map.value(QStringLiteral("host")).toString());
  item.port = map.value(QStringLiteral("port")).toInt();
  item.username = s(map.value(QStringLiteral("username")).toString());
  item.password = s(map.value(QStringLiteral("password")).toString());
  return item;
}

QVariantList LandingProxyList::items() const {
  QVariantList list;
  // An unset activeId equals no id, so then every item is inactive.
  for (const LandingProxyItem& item : store_.items) list.append(toMap(item, store_.activeId == item.id));
  return list;
}

// Dropping the task does not cancel it; the coroutine runs on and frees itself when it ends.
void LandingProxyList::refresh(bool force) { auto running = load(force); }

QCoro::Task<> LandingProxyList::load(bool force) {
  QPointer<LandingProxyList> self = this;
  loading_ = true;
  failed_ = false;
  loadError_.clear();
  emit changed();
  auto loaded = co_await service_.loadStore(force);
  // The list may have been destroyed during the wait, so no member is touched before this check.
  if (!self) co_return;
  if (loaded) {
    store_ = *loaded;
  } else {
    // store_ is left alone, so items from an earlier load stay available beside the error.
    failed_ = true;
    loadError_ = loaded.error();
  }
  loading_ = false;
  emit changed();
}

void LandingProxyList::applyStoreMutation(Mutation mutation) {
  // A change asked for meanwhile is dropped, not queued. runMutation() sets busy_ before it first
  // suspends, so the guard already holds when this call returns.
  if (busy_) return;
  auto running = runMutation(std::move(mutation));
}

QCoro::Task<> LandingProxyList::runMutation(Mutation mutation) {
  QPointer<LandingProxyList> self = this;
  busy_ = true;
  emit changed();
  // The follow-up runs even when the screen has gone meanwhile.
  const ApplyRuntime apply = apply_;
  auto result = co_await mutation(service_);
  if (self && result) {
    store_ = *result;
    failed_ = false;
    loadError_.clear();
    loading_ = false;
  }
  // Runs only after a successful change, and from the local copy, because apply_ is gone if the
  // list is.
  if (result && apply) apply();
  if (!self) co_return;
  // A failed change leaves store_ and loadError_ as they were. busy_ is still set here, so a
  // directly connected handler cannot start another change.
  if (!result) emit failure(result.error());
  busy_ = false;
  emit changed();
}

void LandingProxyList::toggle(const QString& id) {
  // With "a" enabled, toggling "a" asks for no active item, while toggling "b" asks for "b".
  const bool active = store_.activeId == s(id);
  std::optional<std::string> wanted = active ? std::nullopt : std::optional<std::string>(s(id));
  applyStoreMutation([wanted](panel::LandingProxyService& service) { return service.setActiveId(wanted); });
}

void LandingProxyList::save(const QVariantMap& item) {
  LandingProxyItem edited = fromMap(item);
  applyStoreMutation([edited](panel::LandingProxyService& service) { return service.upsertItem(edited); });
}

void LandingProxyList::remove(const QString& id) {
  applyStoreMutation([id = s(id)](panel::LandingProxyService& service) { return service.deleteItem(id); });
}

QString LandingProxyForm::hostProblem(const QString& text) const {
  return text.trimmed().isEmpty() ? QStringLiteral("empty") : QString();
}

QString LandingProxyForm::portProblem(const QString& text) const {
  bool number = false;
  const qlonglong port = text.trimmed().toLongLong(&number);
  // Text that is no number, such as "abc", is reported as "empty" too. "70000" parses and gives
  // "range".
  if (!number) return QStringLiteral("empty");
  return port < 1 || port > 65535 ? QStringLiteral("range") : QString();
}

QVariantMap LandingProxyForm::editedItem(const QString& id, const QString& name, const QString& scheme,
                                         const QString& host, const QString& port, const QString& username,
                                         const QString& password) const {
  LandingProxyItem item;
  item.id = id.isEmpty() ? landing::createId() : s(id);
  item.name = s(name.trimmed());
  item.scheme = s(scheme);
  item.host = s(host.trimmed());
  // Unparsable text becomes port 0 without an error, so portProblem() has to be asked first.
  item.port = port.trimmed().toInt();
  item.username = s(username.trimmed());
  item.password = s(password);
  return LandingProxyList::toMap(item, false);
}

namespace {
// The order is what schemeIndex() and schemeAt() count by, and the labels follow it.
const QStringList& schemeWords() {
  static const QStringList words{QStringLiteral("socks5"), QStringLiteral("http"), QStringLiteral("https")};
  return words;
}
}  // namespace

QStringList LandingProxyForm::schemeLabels() const {
  QStringList labels;
  for (const QString& word : schemeWords()) labels << word.toUpper();
  return labels;
}

// Gives -1 for an unknown word. The match is case-sensitive, so a label such as "SOCKS5" is not
// found.
int LandingProxyForm::schemeIndex(const QString& scheme) const { return int(schemeWords().indexOf(scheme)); }

// An index outside the list, -1 included, falls back to "socks5".
QString LandingProxyForm::schemeAt(int index) const { return schemeWords().value(index, schemeWords().first()); }

}  // namespace norvane::tools
