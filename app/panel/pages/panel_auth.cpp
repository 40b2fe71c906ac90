/*
 * Connects the sign-in, registration, recovery and account pages to the panel session and the
 * config service. start() hooks callbacks onto both, then launches two tasks: one restores the
 * cached config for early display, the other loads the live config and then the session, retrying
 * on a countdown. Form actions share one pattern: a plain method checks the input, raises a flag
 * that blocks a second submission and spawns a coroutine, which awaits the session, clears the
 * flag and reports by notice or signal. Most getters compute their answer from the services'
 * current state, so the change signals tell the pages when to read again.
 */
#include "app/panel/pages/panel_auth.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QStandardPaths>
#include <QUrl>

#include "app/controller/app_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/panel/config_notifier.h"
#include "app/panel/openable_url.h"
#include "app/panel/pages/api_route_status.h"
#include "app/panel/pages/auth_notice.h"
#include "app/panel/pages/auth_settings.h"
#include "app/panel/storage_service.h"
#include "app/panel/user_notifier.h"
#include "app/panel/utils/panel_display_helpers.h"
#include "app/panel/utils/panel_password_policy.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

namespace norvane::panel {
namespace {

// Fetched anew for each message, so the wording follows the localizations current at that moment.
std::shared_ptr<AppLocalizations> texts() { return AppLocalizations::current(); }

}  // namespace

// Either pointer may be null: the object still exists, but enabled() stays false. Without a client
// there is no image cache, and warmPicture() then does nothing.
PanelAuth::PanelAuth(UserNotifier* session, PanelServices* services, QObject* parent)
    : QObject(parent), session_(session), services_(services) {
  if (services_ && services_->client)
    images_ = std::make_unique<PanelImageCache>(services_->client,
                                                QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                                                    QStringLiteral("/Norvane/panel_images"));
  retryTimer_.setInterval(1000);
  connect(&retryTimer_, &QTimer::timeout, this, &PanelAuth::onTick);
  // retryStatusText() depends on the countdown and on the config error, so a change in either has
  // to refresh it.
  connect(this, &PanelAuth::startupChanged, this, &PanelAuth::retryStatusChanged);
  connect(this, &PanelAuth::configChanged, this, &PanelAuth::retryStatusChanged);
}

// The callbacks set in start() capture this, so they are removed before the object goes away.
PanelAuth::~PanelAuth() {
  if (session_) session_->setOnChanged({});
  if (services_ && services_->config) services_->config->setOnChanged({});
}

// The controller is looked up once, on the first call, and the result is kept for the life of the
// process. The controller must therefore be installed before anything asks for this object.
PanelAuth* PanelAuth::instance() {
  static PanelAuth* auth = [] {
    AppController* controller = AppController::installed();
    PanelServices* services = controller ? controller->env().panel.get() : nullptr;
    return new PanelAuth(controller ? controller->panelSession() : nullptr, services);
  }();
  return auth;
}

PanelAuth* PanelAuth::create(QQmlEngine*, QJSEngine*) {
  PanelAuth* auth = instance();
  // C++ code shares the same object through instance(), so the QML engine must not delete it.
  QJSEngine::setObjectOwnership(auth, QJSEngine::CppOwnership);
  return auth;
}

// The guard that lets other methods use session_ and services_->config without their own null
// checks. An unset hasConfigSources callback counts as having sources.
bool PanelAuth::enabled() const {
  if (!session_ || !services_ || !services_->config) return false;
  return !services_->hasConfigSources || services_->hasConfigSources();
}

// In offline mode a running attempt counts as loading even when the config service itself reports
// that it is idle, for example while the session is being restored.
bool PanelAuth::configLoading() const {
  if (!enabled()) return false;
  const ConfigState& state = services_->config->state();
  return state.isLoading || (busy_ && state.offlineMode);
}

bool PanelAuth::configLoaded() const { return enabled() && services_->config->state().config != nullptr; }

QString PanelAuth::configError() const {
  if (!enabled()) return {};
  const ConfigState& state = services_->config->state();
  // Hides the error of the previous attempt while a new one is running offline, in step with
  // configLoading().
  if (busy_ && state.offlineMode) return {};
  return state.error.value_or(QString());
}

// Shows the countdown between attempts and the "stopped" text once the retries are used up and an
// error remains. While a retry runs the countdown is 0, so with retries still left the text is
// empty.
QString PanelAuth::retryStatusText() const {
  if (countdown_ >= 1 && retryCount_ >= 1) return texts()->retryAfterSeconds(countdown_, retryCount_);
  if (retryCount_ >= kMaxAttempts && !configError().isEmpty()) return texts()->retryStopped(retryCount_);
  return {};
}

QString PanelAuth::routeKind() const {
  if (!enabled()) return apiRouteStatusWord(ApiRouteStatusKind::unconfigured);
  return apiRouteStatusWord(
      resolveApiRouteStatusKind(ApiRouteStatusSnapshot::fromConfigState(services_->config->state())));
}

QString PanelAuth::routeLabel() const {
  if (!enabled()) return apiRouteStatusLabel(ApiRouteStatusKind::unconfigured);
  return apiRouteStatusLabel(
      resolveApiRouteStatusKind(ApiRouteStatusSnapshot::fromConfigState(services_->config->state())));
}

QString PanelAuth::description() const {
  if (!enabled()) return {};
  const ConfigState& state = services_->config->state();
  // The live config wins; the cached one fills in until a load succeeds.
  const auto& config = state.config ? state.config : state.cachedConfig;
  return config ? config->description.trimmed() : QString();
}

// Registration rules come from the guest config. Until it is there, emailVerify() and
// inviteForce() answer false, so callers check guestReady() first where the difference matters.
bool PanelAuth::guestReady() const { return session_ && session_->state().guestConfig != nullptr; }
bool PanelAuth::emailVerify() const { return guestReady() && session_->state().guestConfig->isEmailVerify; }
bool PanelAuth::inviteForce() const { return guestReady() && session_->state().guestConfig->isInviteForce; }
bool PanelAuth::loggedIn() const { return session_ && session_->state().isLoggedIn; }

QString PanelAuth::subscribeError() const {
  if (!session_ || !session_->state().subscribeUpdateError) return {};
  return formatPanelError(session_->state().subscribeUpdateError);
}

QString PanelAuth::sessionError(const QString& fallback) const {
  return formatPanelError(session_ ? session_->state().error : std::nullopt, fallback);
}

void PanelAuth::notify(const QString& text) const {
  if (text.trimmed().isEmpty()) return;
  if (AppController* controller = AppController::installed()) controller->showNotifier(text);
}

void PanelAuth::notify(const QString& text, StatusNotices::Tone tone) const {
  if (text.trimmed().isEmpty()) return;
  if (AppController* controller = AppController::installed()) controller->showNotifier(text, tone);
}

// ---- Start-up ----

QCoro::Task<> PanelAuth::restoreCachedConfigAndWarmLogo() {
  // Has to finish first: the logo and carousel links below are read from the cached config it
  // restores as long as no live one is present.
  co_await services_->config->restoreCachedConfig();
  warmLogo();
  carouselShown(0);
  carouselListChanged();
}

// Looks in three places in order: the guest config, the live config, the cached config. A blank
// guest logo falls through to the others, but a blank logo in the live config does not fall back
// to the cached one.
QString PanelAuth::logoUrl() const {
  if (!enabled()) return {};
  if (const auto& guest = session_->state().guestConfig) {
    const QString logo = QString::fromStdString(guest->logoUrl).trimmed();
    if (!logo.isEmpty()) return logo;
  }
  const ConfigState& state = services_->config->state();
  const auto& config = state.config ? state.config : state.cachedConfig;
  return config ? config->logo.trimmed() : QString();
}

void PanelAuth::warmLogo() {
  warmPicture(logoUrl());
  updateLogo();
}

// Maps the current logo link to its fetched file. When the link changes to one not fetched yet,
// the lookup gives an empty string, so the old logo is cleared until fetchPicture() calls this
// again.
void PanelAuth::updateLogo() {
  const QString file = pictureFiles_.value(logoUrl());
  if (file == logoSource_) return;
  logoSource_ = file;
  emit logoChanged();
}

void PanelAuth::warmPicture(const QString& url) {
  // One fetch per link, whether the logo or the carousel asks for it.
  if (url.isEmpty() || !images_ || warmedPictures_.contains(url)) return;
  // Marked before the fetch starts, so a second request made while the first is still running is
  // dropped too.
  warmedPictures_.insert(url);
  scope_.spawn([this, url] { return fetchPicture(url); });
}

// Keeps one entry per carousel item, blank ones included, because the indexes passed to
// carouselShown() and markFailed() refer to positions in this list.
QStringList PanelAuth::carouselLinks() const {
  QStringList links;
  if (!enabled()) return links;
  const ConfigState& state = services_->config->state();
  const auto& config = state.config ? state.config : state.cachedConfig;
  if (config)
    for (const CarouselItem& item : config->carousel) links << item.carouselimages.trimmed();
  return links;
}

// Runs parallel to carouselLinks(): entry n is the local file of link n, or empty while its
// picture is pending or after it failed.
QStringList PanelAuth::carouselFiles() const {
  QStringList files;
  for (const QString& link : carouselLinks()) files << pictureFiles_.value(link);
  return files;
}

// Fetches only the pictures that carouselPrefetchIndexes() picks for the visible slide, not the
// whole list. The size is passed along because the returned indexes are used on the list directly.
void PanelAuth::carouselShown(int index) {
  const QStringList links = carouselLinks();
  for (const int at : carouselPrefetchIndexes(index, static_cast<int>(links.size()))) warmPicture(links[at]);
}

void PanelAuth::carouselListChanged() {
  // The tracker must take over the new list before the signal, since pages read the carousel again
  // as soon as it is emitted.
  carousel_.follow(carouselLinks());
  emit carouselChanged();
}

void PanelAuth::carouselPictureShown() {
  if (carousel_.markShown()) emit carouselChanged();
}

void PanelAuth::carouselPictureFailed(int index) {
  if (carousel_.markFailed(index)) emit carouselChanged();
}

void PanelAuth::signInPageOpened() {
  if (carousel_.retryFailed()) emit carouselChanged();
}

// The link is taken by value because the coroutine outlives the caller's string once it suspends.
QCoro::Task<> PanelAuth::fetchPicture(QString url) {
  const auto file = co_await images_->getFile(url);
  // A failed fetch leaves the placeholder; the link is marked as failed.
  if (!file) {
    pictureFiles_.insert(url, QString());
    // The list is read after the wait, as the config may have changed meanwhile. A link can sit on
    // several slides, so the scan does not stop at the first match: with links a, b, a, a failed a
    // marks slides 0 and 2.
    const QStringList links = carouselLinks();
    for (int at = 0; at < links.size(); ++at)
      if (links[at] == url) carousel_.markFailed(at);
    co_return emit carouselChanged();
  }
  // Stored as a file URL rather than a plain path, the form in which QML image sources take local
  // files.
  pictureFiles_.insert(url, QUrl::fromLocalFile(*file).toString());
  updateLogo();
  emit carouselChanged();
}

// Runs its body once. started_ is set only after the enabled() check, so a call made too early has
// no effect and can be repeated later.
void PanelAuth::start() {
  if (started_ || !enabled()) return;
  started_ = true;
  session_->setOnChanged([this](const UserState&) { onSessionChanged(); });
  services_->config->setOnChanged([this](const ConfigState&) { emit configChanged(); });
  // Taken before the tasks start, so that onSessionChanged() has a correct starting point for
  // spotting a sign-in or sign-out.
  wasLoggedIn_ = loggedIn();
  appContainer().set(isLoggedInProvider(), wasLoggedIn_);
  // The two tasks overlap: the cached config can fill the page while the live load is still
  // waiting on its answer.
  scope_.spawn([this] { return restoreCachedConfigAndWarmLogo(); });
  scope_.spawn([this] { return startConfigBootstrap(); });
}

void PanelAuth::refreshConfig() {
  if (busy_ || !started_) return;
  scope_.spawn([this] { return startConfigBootstrap(); });
}

// Begins a fresh run with the full number of retries. Stopping the timer keeps a pending countdown
// from launching a second attempt alongside this one.
QCoro::Task<> PanelAuth::startConfigBootstrap() {
  if (busy_) co_return;
  retryTimer_.stop();
  retryCount_ = 0;
  countdown_ = 0;
  emit startupChanged();
  co_await tryLoadConfigAndInitUser();
}

// One attempt: config first, then session. It leaves retryCount_ alone on failure, so that
// automatic retries add up; only a completed attempt or startConfigBootstrap() sets it back to 0.
QCoro::Task<> PanelAuth::tryLoadConfigAndInitUser() {
  if (busy_) co_return;
  // Set before the first wait, so any call that arrives while this one is suspended returns at the
  // check above. Each way out below has to clear it again.
  setBusy(true);
  co_await services_->config->loadConfig(true, 1);
  const ConfigState& loaded = services_->config->state();
  // With neither a config nor offline mode there is nothing to go on with. In offline mode the
  // attempt continues, because the session may still be restorable.
  if (!loaded.config && !loaded.offlineMode) {
    setBusy(false);
    scheduleNextRetryIfNeeded();
    co_return;
  }
  if (loaded.config) {
    warmLogo();
    carouselShown(0);
    carouselListChanged();
  }
  // The flag limits the update check to once per object, however often the config is reloaded.
  if (loaded.config && !updateCheckStarted_) {
    updateCheckStarted_ = true;
    if (AppController* controller = AppController::installed()) controller->autoCheckUpdate();
  }
  const bool restored = co_await session_->init();
  // The state is read again because it may have changed during the wait. Offline without a
  // restored session means another try; online, a failed restore ends the run normally and simply
  // leaves the user signed out.
  if (services_->config->state().offlineMode && !restored) {
    setBusy(false);
    scheduleNextRetryIfNeeded();
    co_return;
  }
  retryTimer_.stop();
  signedInView_ = session_->state().isLoggedIn;
  retryCount_ = 0;
  countdown_ = 0;
  setBusy(false);
}

// The first attempt is not counted, so a limit of 3, say, would allow four loads: the first and
// three retries. At the limit nothing is changed, which leaves the countdown at 0 and lets
// retryStatusText() show the "stopped" text.
void PanelAuth::scheduleNextRetryIfNeeded() {
  if (retryCount_ >= kMaxAttempts) return;
  retryTimer_.stop();
  ++retryCount_;
  countdown_ = kRetryCountdown;
  emit startupChanged();
  retryTimer_.start();
}

// Called once a second. A countdown of 5 goes to 4, 3, 2 and 1 on the first four ticks, and the
// fifth starts the attempt, so the wait lasts as many seconds as the number first shown.
void PanelAuth::onTick() {
  if (countdown_ <= 1) {
    // Stopped before the attempt is spawned; otherwise further ticks would arrive while it runs.
    retryTimer_.stop();
    countdown_ = 0;
    emit startupChanged();
    scope_.spawn([this] { return tryLoadConfigAndInitUser(); });
    return;
  }
  --countdown_;
  emit startupChanged();
}

// Both signals are needed, since configLoading() and configError() take busy_ into account as well
// as the start-up view.
void PanelAuth::setBusy(bool busy) {
  busy_ = busy;
  emit startupChanged();
  emit configChanged();
}

// Reacts to changes by comparing the new state with wasLoggedIn_, which is why that field is
// updated only after both comparisons.
void PanelAuth::onSessionChanged() {
  const UserState& state = session_->state();
  // The card is rebuilt from each new state, so it never outlives the subscription it describes.
  if (state.subscribe)
    card_ = AccountCardView::from(*state.subscribe);
  else
    card_.reset();
  if (wasLoggedIn_ && !state.isLoggedIn && signedInView_) {
    // A sign-out anywhere returns to the sign-in page, without a new run.
    signedInView_ = false;
    emit startupChanged();
  }
  // Written only on a real change, so watchers of the provider are not woken by other session
  // updates.
  if (wasLoggedIn_ != state.isLoggedIn) appContainer().set(isLoggedInProvider(), state.isLoggedIn);
  wasLoggedIn_ = state.isLoggedIn;
  emit sessionChanged();
  emit guestChanged();
  // The guest config is part of the session state and takes priority for the logo, so the logo
  // link may have changed too.
  warmLogo();
}

void PanelAuth::enterSignedInView() {
  signedInView_ = true;
  emit startupChanged();
  if (AppController* controller = AppController::installed()) controller->toPage(QStringLiteral("dashboard"));
}

void PanelAuth::setSubmitting(bool submitting) {
  submitting_ = submitting;
  emit submittingChanged();
}

// ---- Field checks ----

WhitelistEmailInput normalizeWhitelistEmailInput(const QString& text, const QStringList& whitelist,
                                                 const std::optional<QString>& suffix) {
  // Without a whitelist, or while no @ has been typed, text and suffix pass through unchanged.
  if (whitelist.isEmpty() || !text.contains(QLatin1Char('@'))) return {text, suffix};
  const QStringList pieces = text.split(QLatin1Char('@'));
  const QString domain = pieces.size() > 1 ? pieces[1] : QString();
  return {pieces[0], whitelist.contains(domain) ? std::optional(domain) : suffix};
}

QString fullRegistrationEmail(const QString& text, const QStringList& whitelist, const std::optional<QString>& suffix) {
  const QString trimmed = text.trimmed();
  if (!whitelist.isEmpty() && suffix && !suffix->isEmpty() && !trimmed.contains(QLatin1Char('@')))
    return trimmed + QLatin1Char('@') + *suffix;
  return trimmed;
}

// Keeps the chosen suffix while the list still has it, otherwise falls back to the first entry, or
// to none when the list is empty.
std::optional<QString> whitelistSuffixFor(const QStringList& whitelist, const std::optional<QString>& suffix) {
  if (suffix && whitelist.contains(*suffix)) return suffix;
  if (whitelist.isEmpty()) return std::nullopt;
  return whitelist.first();
}

QStringList PanelAuth::emailSuffixes() const {
  QStringList out;
  if (!guestReady()) return out;
  for (const std::string& suffix : session_->state().guestConfig->emailWhitelistSuffix) {
    const QString s = QString::fromStdString(suffix).trimmed();
    if (!s.isEmpty()) out << s;
  }
  return out;
}

// Accepts only suffixes from the current whitelist and stays silent when nothing changes.
void PanelAuth::setEmailSuffix(const QString& suffix) {
  if (!emailSuffixes().contains(suffix) || emailSuffix_ == suffix) return;
  emailSuffix_ = suffix;
  emit guestChanged();
}

// Returns the text the field should show and, as a side effect, selects the suffix found in it.
QString PanelAuth::normalizeRegisterEmail(const QString& text) {
  const WhitelistEmailInput next = normalizeWhitelistEmailInput(text, emailSuffixes(), emailSuffix_);
  if (next.suffix != emailSuffix_) {
    emailSuffix_ = next.suffix;
    emit guestChanged();
  }
  return next.text;
}

// Works from the suffix passed in, not from the selected one, and changes no state.
QString PanelAuth::registerEmail(const QString& text, const QString& suffix) const {
  return fullRegistrationEmail(text, emailSuffixes(), suffix.isEmpty() ? std::nullopt : std::optional(suffix));
}

QString PanelAuth::emailError(const QString& text) const { return validateAuthEmailInput(text).value_or(QString()); }

QString PanelAuth::passwordError(const QString& text, bool lengthWhenEmpty) const {
  return validatePanelPasswordInput(text, lengthWhenEmpty ? std::optional(texts()->passwordLengthTip()) : std::nullopt)
      .value_or(QString());
}

QString PanelAuth::withoutBlanks(const QString& text) const { return withoutWhitespace(text); }

// ---- Sign-in ----

void PanelAuth::login(const QString& email, const QString& password, bool autoLogin, bool rememberPassword) {
  if (!enabled() || submitting_) return;
  // Signing in needs the live config; a cached one is not enough, because configLoaded() ignores
  // it.
  if (!configLoaded() || configLoading()) {
    showAuthSnackBar(configLoading() ? texts()->loadingConfig() : texts()->configLoadFailed());
    return;
  }
  // Checks stop at the first bad field and name it in the signal, so that the page can point at
  // it.
  if (validateAuthEmailInput(email)) return emit formInvalid(QStringLiteral("email"));
  if (validatePanelPasswordInput(password)) return emit formInvalid(QStringLiteral("password"));
  // Raised here and not in the coroutine, so a second click is already refused when this method
  // returns.
  setSubmitting(true);
  // The address is trimmed, but the password is handed over exactly as typed.
  scope_.spawn([=, this] { return doLogin(email.trimmed(), password, autoLogin, rememberPassword); });
}

QCoro::Task<> PanelAuth::doLogin(QString email, QString password, bool autoLogin, bool rememberPassword) {
  const bool ok = co_await session_->login(email, password, autoLogin, rememberPassword);
  setSubmitting(false);
  if (ok) {
    showAuthSnackBar(texts()->loginSuccess(), StatusNotices::Tone::success);
    enterSignedInView();
  } else {
    showAuthSnackBar(sessionError(texts()->loginFailed()), StatusNotices::Tone::error);
  }
}

void PanelAuth::loadSavedCredentials() {
  if (enabled() && services_->storage) scope_.spawn([this] { return doLoadSavedCredentials(); });
}

QCoro::Task<> PanelAuth::doLoadSavedCredentials() {
  const auto saved = co_await services_->storage->getSavedLoginState();
  if (!saved) co_return;
  // The answer arrives by signal because storage is read asynchronously. The password is passed on
  // only if the user chose to have it remembered; otherwise the field gets an empty string.
  emit savedCredentials(saved->email.value_or(QString()),
                        saved->rememberPassword ? withoutWhitespace(saved->password.value_or(QString())) : QString(),
                        saved->rememberPassword, saved->autoLogin);
}

// ---- Registration and recovery ----

void PanelAuth::loadGuestConfig() {
  if (!enabled() || guestLoading_) return;
  // No new request when the config is already there; only the selected suffix is checked against
  // the list again.
  if (guestReady()) {
    emailSuffix_ = whitelistSuffixFor(emailSuffixes(), emailSuffix_);
    return emit guestChanged();
  }
  guestLoading_ = true;
  guestError_.clear();
  emit guestChanged();
  scope_.spawn([this] { return doLoadGuestConfig(); });
}

QCoro::Task<> PanelAuth::doLoadGuestConfig() {
  const auto guest = co_await session_->getGuestConfig(true);
  guestLoading_ = false;
  emailSuffix_ = whitelistSuffixFor(emailSuffixes(), emailSuffix_);
  // The session's own error text is preferred, with the returned error as the substitute when the
  // session has none.
  if (!guest)
    guestError_ =
        formatPanelError(session_->state().error.value_or(guest.error().message), texts()->configLoadFailed());
  emit guestChanged();
}

// Three outcomes: no value means nothing was sent because the panel is off or the address is
// invalid, while true or false is the result of the request. Only the invalid address is reported
// here; the caller passes a real result to reportCodeSent().
QCoro::Task<std::optional<bool>> PanelAuth::sendEmailCode(QString email, bool isForgetPassword) {
  email = email.trimmed();
  if (!enabled()) co_return std::nullopt;
  if (!isValidAuthEmail(email)) {
    showAuthSnackBar(texts()->inputValidEmail(), StatusNotices::Tone::error);
    co_return std::nullopt;
  }
  const bool sent = co_await session_->sendEmailVerify(email, isForgetPassword);
  co_return sent;
}

void PanelAuth::reportCodeSent(bool sent) const {
  if (sent)
    showAuthSnackBar(texts()->verificationCodeSent());
  else
    showAuthSnackBar(sessionError(texts()->sendFailed()), StatusNotices::Tone::error);
}

void PanelAuth::registerAccount(const QString& email, const QString& password, const QString& code,
                                const QString& invite) {
  if (!enabled() || submitting_) return;
  if (!guestReady()) return notify(texts()->configLoadFailed());
  // The address is completed with the selected suffix before it is checked, since the field may
  // hold just the part before the @.
  const QString address = fullRegistrationEmail(email, emailSuffixes(), emailSuffix_);
  if (validateAuthEmailInput(address)) return emit formInvalid(QStringLiteral("email"));
  // Code and invite are demanded only when the guest config requires them.
  if (emailVerify() && code.trimmed().isEmpty()) return emit formInvalid(QStringLiteral("code"));
  if (validatePanelPasswordInput(password, texts()->passwordLengthTip()))
    return emit formInvalid(QStringLiteral("password"));
  if (inviteForce() && invite.trimmed().isEmpty()) return emit formInvalid(QStringLiteral("invite"));
  setSubmitting(true);
  scope_.spawn([=, this] { return doRegister(address, password, code.trimmed(), invite.trimmed()); });
}

QCoro::Task<> PanelAuth::doRegister(QString email, QString password, QString code, QString invite) {
  // A code typed while verification is off is not sent at all.
  const std::optional<QString> sentCode = emailVerify() ? std::optional(code) : std::nullopt;
  // An optional invite left empty is sent as absent, not as an empty string. A typed invite is
  // sent even when none is required.
  const std::optional<QString> sentInvite = !inviteForce() && invite.isEmpty() ? std::nullopt : std::optional(invite);
  const bool ok = co_await session_->registerAccount(email, password, sentCode, sentInvite);
  setSubmitting(false);
  if (!ok) {
    showAuthSnackBar(sessionError(texts()->registerFailed()), StatusNotices::Tone::error);
    co_return;
  }
  // Back to the sign-in page, which stays until the user signs in.
  showAuthSnackBar(texts()->registerSuccess());
  emit registered();
}

// Unlike registration, the code is always required and the address is used as typed, without
// adding a suffix.
void PanelAuth::resetPassword(const QString& email, const QString& password, const QString& code) {
  if (!enabled() || submitting_) return;
  if (validateAuthEmailInput(email)) return emit formInvalid(QStringLiteral("email"));
  if (code.trimmed().isEmpty()) return emit formInvalid(QStringLiteral("code"));
  if (validatePanelPasswordInput(password, texts()->passwordLengthTip()))
    return emit formInvalid(QStringLiteral("password"));
  setSubmitting(true);
  scope_.spawn([=, this] { return doResetPassword(email.trimmed(), password, code.trimmed()); });
}

QCoro::Task<> PanelAuth::doResetPassword(QString email, QString password, QString code) {
  const bool ok = co_await session_->resetPassword(email, password, code);
  setSubmitting(false);
  if (!ok) {
    showAuthSnackBar(sessionError(texts()->resetFailed()), StatusNotices::Tone::error);
    co_return;
  }
  showAuthSnackBar(texts()->resetPasswordSuccess());
  emit passwordReset();
}

// ---- Account ----

QCoro::Task<std::optional<QString>> PanelAuth::loadAccount(bool refreshSubscribe) {
  if (!enabled()) co_return std::nullopt;
  // Signed out, it tries to restore the session and returns no text, whatever the outcome. A
  // returned text always describes a failed refresh.
  if (!session_->state().isLoggedIn) {
    co_await session_->init();
  } else if (refreshSubscribe) {
    co_await session_->refreshSubscribe();
    // The refresh reports its failure in the session's state, not by throwing.
    const UserState& state = session_->state();
    // A general session error takes precedence over the one specific to the subscription.
    if (state.error && !state.error->isEmpty()) co_return formatPanelError(state.error);
    if (state.subscribeUpdateError) co_return formatPanelError(state.subscribeUpdateError);
  }
  co_return std::nullopt;
}

// Each failed check both shows a notice and names the field. The checks run from the current
// password to the confirmation, so only the first problem is reported.
void PanelAuth::changePassword(const QString& current, const QString& next, const QString& confirmation) {
  if (!enabled() || submitting_) return;
  if (current.isEmpty()) {
    notify(texts()->inputOldPassword());
    return emit formInvalid(QStringLiteral("current"));
  }
  if (const auto problem = validatePanelPasswordInput(next, texts()->passwordLengthTip())) {
    notify(*problem);
    return emit formInvalid(QStringLiteral("new"));
  }
  if (next != confirmation) {
    notify(texts()->passwordMismatch());
    return emit formInvalid(QStringLiteral("confirm"));
  }
  setSubmitting(true);
  scope_.spawn([=, this] { return doChangePassword(current, next); });
}

QCoro::Task<> PanelAuth::doChangePassword(QString current, QString next) {
  // The session takes the new password first and the current one second, the reverse of this
  // method's own order. The result has three cases: an error, a plain refusal (false) and success
  // (true).
  const auto changed = co_await session_->changePassword(next, current);
  setSubmitting(false);
  if (!changed) {
    notify(texts()->other() + QStringLiteral(": ") + changed.error().message);
  } else if (!*changed) {
    notify(sessionError(texts()->unknown()));
  } else {
    // The change ended the session: the sign-in page comes back, and the
    // notice says why and which password to use.
    emit passwordChanged();
    // A message left by the session replaces the standard success text when there is one.
    notify(sessionError(texts()->changePasswordSuccess()), StatusNotices::Tone::success);
  }
}

void PanelAuth::logout() {
  if (enabled()) scope_.spawn([this] { return doLogout(); });
}

QCoro::Task<> PanelAuth::doLogout() {
  AppController* controller = AppController::installed();
  if (!controller) co_return;
  const std::optional<bool> confirmed =
      co_await controller->showMessage(texts()->logoutConfirmContent(), texts()->logoutConfirmTitle(),
                                       texts()->confirm(), texts()->cancel(), true, true);
  // A dialog that closes without an answer counts as "no". The switch back to the sign-in page is
  // not done here: onSessionChanged() makes it when the session reports the sign-out.
  if (!confirmed.value_or(false)) co_return;
  co_await session_->logout();
  notify(texts()->logoutSuccess(), StatusNotices::Tone::success);
}

void PanelAuth::showRouteStatus() { notify(routeLabel()); }

// Needs the live config, so the entry stays hidden while only a cached one is present.
bool PanelAuth::giftCardOffered() const {
  return enabled() && services_->config->state().config && services_->config->state().config->exchange == 1;
}

bool PanelAuth::trafficDetailsOffered() const {
  return enabled() && services_->config->state().config && services_->config->state().config->trafficDetails;
}

bool PanelAuth::ticketsOffered() const {
  if (!enabled()) return false;
  const auto& config = services_->config->state().config;
  // The opposite default to the other features: tickets are offered until a live config says
  // otherwise.
  return !config || config->onlineTicket;
}

QString PanelAuth::websiteLink() const {
  // Holding the shared pointer keeps this config alive even if the service replaces it.
  const std::shared_ptr<const AppConfig> config = enabled() ? services_->config->state().config : nullptr;
  return config ? config->hostSource.trimmed() : QString();
}

QString PanelAuth::groupLink() const {
  const std::shared_ptr<const AppConfig> config = enabled() ? services_->config->state().config : nullptr;
  return config ? config->customer.trimmed() : QString();
}

namespace {

// The support getters below use this helper so that help stays reachable from the cached config
// when the live load fails. The website, group and invite links read the live config only.
std::shared_ptr<const AppConfig> liveOrCached(const PanelServices* services) {
  if (!services || !services->config) return nullptr;
  const ConfigState& state = services->config->state();
  return state.config ? state.config : state.cachedConfig;
}

}  // namespace

bool PanelAuth::onlineSupportOffered() const {
  const std::shared_ptr<const AppConfig> config = enabled() ? liveOrCached(services_) : nullptr;
  return config && config->hasOnlineSupport();
}

QString PanelAuth::chatType() const {
  const std::shared_ptr<const AppConfig> config = enabled() ? liveOrCached(services_) : nullptr;
  return chatTypeText(config ? config->chatType : ChatType::none);
}

QString PanelAuth::chatLink() const {
  const std::shared_ptr<const AppConfig> config = enabled() ? liveOrCached(services_) : nullptr;
  return config ? config->normalizedChatLink() : QString();
}

QString PanelAuth::inviteLink() const {
  const std::shared_ptr<const AppConfig> config = enabled() ? services_->config->state().config : nullptr;
  return config ? config->inviteLink : QString();
}

// Keyed by the original link; a failed picture appears with an empty value, one still loading does
// not appear.
QVariantMap PanelAuth::pictures() const {
  QVariantMap out;
  for (auto it = pictureFiles_.constBegin(); it != pictureFiles_.constEnd(); ++it) out.insert(it.key(), it.value());
  return out;
}

// False covers both a link that openablePanelLink() rejects and one that the desktop could not
// open.
bool PanelAuth::openConfigLink(const QString& link) const {
  const std::optional<QUrl> url = openablePanelLink(link, false);
  return url && QDesktopServices::openUrl(*url);
}

bool PanelAuth::noticesOffered() const {
  return enabled() && services_->config->state().config && services_->config->state().config->notice;
}

// Has its own flag, separate from submitting_, so redeeming a card and submitting a form do not
// block each other.
void PanelAuth::redeemGiftCard(const QString& code) {
  if (!enabled() || redeeming_) return;
  const QString trimmed = code.trimmed();
  if (trimmed.isEmpty()) return notify(texts()->giftCardExchangeCodeHint());
  if (!loggedIn()) return notify(texts()->notLoggedIn());
  redeeming_ = true;
  emit redeemingChanged();
  scope_.spawn([this, trimmed] { return doRedeemGiftCard(trimmed); });
}

QCoro::Task<> PanelAuth::doRedeemGiftCard(QString code) {
  const auto redeemed = co_await session_->redeemGiftCard(code);
  redeeming_ = false;
  emit redeemingChanged();
  if (!redeemed) {
    notify(formatPanelError(redeemed.error().message));
  } else if (!*redeemed) {
    notify(sessionError(texts()->redeemFailed()));
  } else {
    // Cleared only on success, so a refused code stays available for correction.
    giftCardCode_.clear();
    notify(texts()->redeemSuccess(), StatusNotices::Tone::success);
    emit giftCardRedeemed();
  }
}

}  // namespace norvane::panel

namespace norvane::panel {

// ---- Language and theme of the frame ----

namespace {

// Pairs each action with the word QML uses for it. Both themeMenu() and chooseThemeAction() go
// through this table, so an action without a row would be missing from the menu and could not be
// chosen.
const std::pair<AuthThemeMenuAction, const char*> kThemeActions[] = {
    {AuthThemeMenuAction::system, "system"},
    {AuthThemeMenuAction::light, "light"},
    {AuthThemeMenuAction::dark, "dark"},
    {AuthThemeMenuAction::pureBlack, "pureBlack"},
    {AuthThemeMenuAction::themeColor, "themeColor"},
};

void savePreferencesSoon() {
  if (AppController* controller = AppController::installed()) controller->savePreferencesDebounce();
}

}  // namespace

QVariantList PanelAuth::languages() const {
  // The saved setting is resolved to one of the offered codes, with the default locale as the
  // second input, so that the comparison below is made between codes of the same form.
  const QString current = resolveAuthLocaleCode(appContainer().read(appSettingProvider()).locale, QLocale());
  QVariantList out;
  for (const QString& code : authLocaleCodes())
    out << QVariantMap{{QStringLiteral("code"), code},
                       {QStringLiteral("label"), authLocaleLabel(code)},
                       {QStringLiteral("current"), code == current}};
  return out;
}

QString PanelAuth::languageLabel() const {
  return authLocaleLabel(resolveAuthLocaleCode(appContainer().read(appSettingProvider()).locale, QLocale()));
}

void PanelAuth::chooseLanguage(const QString& code) {
  // An unknown code is dropped before it can reach the saved settings.
  if (!authLocaleCodes().contains(code)) return;
  appContainer().update(appSettingProvider(), [&](AppSettingProps props) {
    props.locale = code.toStdString();
    return props;
  });
  savePreferencesSoon();
}

// The menu follows the order of the resolved options; the table only supplies the words.
QVariantList PanelAuth::themeMenu(bool darkInEffect) const {
  const ThemeProps theme = appContainer().read(themeSettingProvider());
  QVariantList out;
  for (const AuthThemeMenuOption& option :
       resolveAuthThemeMenuOptions(darkInEffect, theme.pureBlack, theme.themeMode)) {
    for (const auto& [action, word] : kThemeActions) {
      if (action != option.action) continue;
      out << QVariantMap{{QStringLiteral("action"), QString::fromLatin1(word)},
                         {QStringLiteral("ticked"), option.ticked},
                         {QStringLiteral("enabled"), option.enabled}};
    }
  }
  return out;
}

// A word not in the table matches no row, so the theme stays as it is and nothing is saved.
void PanelAuth::chooseThemeAction(const QString& action, bool darkInEffect) {
  for (const auto& [value, word] : kThemeActions) {
    if (action != QLatin1String(word)) continue;
    // The change is worked out from the theme passed into the update, so settings the action does
    // not concern carry over from the current value.
    appContainer().update(themeSettingProvider(), [&, value = value](ThemeProps theme) {
      return applyAuthThemeMenuAction(theme, value, darkInEffect);
    });
    savePreferencesSoon();
  }
}

}  // namespace norvane::panel
