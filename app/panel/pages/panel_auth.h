// The panel account screens' state over the panel session: the start-up
// run (remote configuration, session restore, automatic retries), which of
// sign-in and the signed-in shell is shown, the sign-in family's actions
// (sign in, register, e-mail codes, password recovery), the account card's
// figures, the password change and the sign-out. Screens bind to it and
// call it; every panel request goes through the session, and outcomes reach
// the user as notices.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"
#include "app/controller/status_notices.h"
#include "app/panel/pages/account_card.h"
#include "app/panel/pages/auth_carousel.h"
#include "app/panel/utils/panel_image_cache.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::panel {

class ConfigNotifier;
class StorageService;
class UserNotifier;
struct PanelServices;

// Registration e-mails under a suffix whitelist: the field holds the local
// part, the suffix is chosen beside it.
struct WhitelistEmailInput {
  QString text;                   // what the field holds now
  std::optional<QString> suffix;  // the chosen suffix now
};
// A typed or pasted text with an at sign: the local part stays, a listed
// domain becomes the chosen suffix, any other domain is dropped. Text
// without an at sign, or an empty whitelist, stays as it is.
WhitelistEmailInput normalizeWhitelistEmailInput(const QString& text, const QStringList& whitelist,
                                                 const std::optional<QString>& suffix);
// The address to check and send: the trimmed text, with "@" and the suffix
// when a whitelist applies, a suffix is chosen and the text has no at sign.
QString fullRegistrationEmail(const QString& text, const QStringList& whitelist, const std::optional<QString>& suffix);
// The chosen suffix after a new guest configuration: kept when listed, else
// the first listed one, none for an empty whitelist.
std::optional<QString> whitelistSuffixFor(const QStringList& whitelist, const std::optional<QString>& suffix);

class PanelAuth : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // A panel is deployed: the start-up shows sign-in until a session exists.
  // Without one the app opens its shell at once.
  Q_PROPERTY(bool enabled READ enabled CONSTANT)
  Q_PROPERTY(bool signedInView READ signedInView NOTIFY startupChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY startupChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY startupChanged)
  Q_PROPERTY(int attempt READ attempt NOTIFY startupChanged)
  Q_PROPERTY(int maxAttempts READ maxAttempts CONSTANT)
  // What the sign-in page shows of the configuration run.
  Q_PROPERTY(bool configLoading READ configLoading NOTIFY configChanged)
  Q_PROPERTY(bool configLoaded READ configLoaded NOTIFY configChanged)
  Q_PROPERTY(QString configError READ configError NOTIFY configChanged)
  Q_PROPERTY(QString retryStatusText READ retryStatusText NOTIFY retryStatusChanged)
  Q_PROPERTY(QString routeKind READ routeKind NOTIFY configChanged)
  Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY configChanged)
  // The logo's file from the image cache ("" until it is on disk): the
  // guest configuration's logo, else the remote configuration's.
  Q_PROPERTY(QString logoSource READ logoSource NOTIFY logoChanged)
  // The remote configuration's carousel (live, else cached): one local file
  // URL per picture, "" until the picture is on disk.
  Q_PROPERTY(QStringList carouselFiles READ carouselFiles NOTIFY carouselChanged)
  // Known for this run and this picture list, across the sign-in family's
  // pages: a picture has been on screen / every picture failed.
  Q_PROPERTY(bool carouselReady READ carouselReady NOTIFY carouselChanged)
  Q_PROPERTY(bool carouselFailed READ carouselFailed NOTIFY carouselChanged)
  // The product's name on the brand side; fixed, not configurable.
  Q_PROPERTY(QString productName READ productName CONSTANT)
  // The reseller's description from the remote configuration (live, else cached).
  Q_PROPERTY(QString description READ description NOTIFY configChanged)
  Q_PROPERTY(bool submitting READ submitting NOTIFY submittingChanged)
  // The registration form's guest configuration.
  Q_PROPERTY(bool guestLoading READ guestLoading NOTIFY guestChanged)
  Q_PROPERTY(QString guestError READ guestError NOTIFY guestChanged)
  Q_PROPERTY(bool guestReady READ guestReady NOTIFY guestChanged)
  Q_PROPERTY(bool emailVerify READ emailVerify NOTIFY guestChanged)
  Q_PROPERTY(bool inviteForce READ inviteForce NOTIFY guestChanged)
  // The guest configuration's e-mail suffix whitelist and the chosen
  // suffix ("" for none).
  Q_PROPERTY(QStringList emailSuffixes READ emailSuffixes NOTIFY guestChanged)
  Q_PROPERTY(QString emailSuffix READ emailSuffix WRITE setEmailSuffix NOTIFY guestChanged)
  // The account card.
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY sessionChanged)
  Q_PROPERTY(bool hasSubscribe READ hasSubscribe NOTIFY sessionChanged)
  Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY sessionChanged)
  Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY sessionChanged)
  // A traffic reset is offered: a plan with a reset price, 95 % used.
  Q_PROPERTY(bool resetOffered READ resetOffered NOTIFY sessionChanged)
  Q_PROPERTY(QString planName READ planName NOTIFY sessionChanged)
  Q_PROPERTY(bool expired READ expired NOTIFY sessionChanged)
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY sessionChanged)
  Q_PROPERTY(QString trafficText READ trafficText NOTIFY sessionChanged)
  Q_PROPERTY(double trafficProgress READ trafficProgress NOTIFY sessionChanged)
  Q_PROPERTY(QString resetText READ resetText NOTIFY sessionChanged)
  Q_PROPERTY(QString subscribeError READ subscribeError NOTIFY sessionChanged)
  // Gift cards: offered when the live configuration's exchange is 1.
  Q_PROPERTY(bool giftCardOffered READ giftCardOffered NOTIFY configChanged)
  // The traffic records: offered when the live configuration's flag is on.
  Q_PROPERTY(bool trafficDetailsOffered READ trafficDetailsOffered NOTIFY configChanged)
  // The panel's notices: shown when the live configuration's switch is on.
  Q_PROPERTY(bool noticesOffered READ noticesOffered NOTIFY configChanged)
  // Tickets: offered without a live configuration, or when its flag is on.
  Q_PROPERTY(bool ticketsOffered READ ticketsOffered NOTIFY configChanged)
  // The live configuration's website and community-group links, trimmed;
  // "" without them.
  Q_PROPERTY(QString websiteLink READ websiteLink NOTIFY configChanged)
  Q_PROPERTY(QString groupLink READ groupLink NOTIFY configChanged)
  // The support chat of the configuration (live, else cached): its type's
  // name and its normalised link; offered when both are usable.
  Q_PROPERTY(bool onlineSupportOffered READ onlineSupportOffered NOTIFY configChanged)
  Q_PROPERTY(QString chatType READ chatType NOTIFY configChanged)
  Q_PROPERTY(QString chatLink READ chatLink NOTIFY configChanged)
  // Pictures of panel links on disk: link → file URL once fetched, "" when
  // the fetch failed; absent while it runs or before it was asked for.
  Q_PROPERTY(QVariantMap pictures READ pictures NOTIFY carouselChanged)
  Q_PROPERTY(bool redeeming READ redeeming NOTIFY redeemingChanged)
  // The code typed into the gift-card sheet: kept between its openings,
  // cleared once redeemed.
  Q_PROPERTY(QString giftCardCode MEMBER giftCardCode_ NOTIFY redeemingChanged)

 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr int kRetryCountdown = 3;

  // Over the controller's panel session; none without one.
  PanelAuth(UserNotifier* session, PanelServices* services, QObject* parent = nullptr);
  ~PanelAuth() override;

  // The process-wide object over the app controller's session.
  static PanelAuth* instance();
  static PanelAuth* create(QQmlEngine*, QJSEngine*);

  bool enabled() const;
  bool signedInView() const { return signedInView_; }
  bool busy() const { return busy_; }
  int countdown() const { return countdown_; }
  int attempt() const { return retryCount_; }
  int maxAttempts() const { return kMaxAttempts; }
  bool configLoading() const;
  bool configLoaded() const;
  QString configError() const;
  QString retryStatusText() const;
  QString routeKind() const;
  QString routeLabel() const;
  QString description() const;
  QString logoSource() const { return logoSource_; }
  QStringList carouselFiles() const;
  bool carouselReady() const { return carousel_.ready(); }
  bool carouselFailed() const { return carousel_.failed(); }
  QString productName() const { return QStringLiteral("Norvane"); }
  bool submitting() const { return submitting_; }
  bool guestLoading() const { return guestLoading_; }
  QString guestError() const { return guestError_; }
  bool guestReady() const;
  QStringList emailSuffixes() const;
  QString emailSuffix() const { return emailSuffix_.value_or(QString()); }
  void setEmailSuffix(const QString& suffix);
  // The registration field's text after a change (see
  // normalizeWhitelistEmailInput); the chosen suffix follows.
  Q_INVOKABLE QString normalizeRegisterEmail(const QString& text);
  // The registration address of the field's text with `suffix` chosen.
  Q_INVOKABLE QString registerEmail(const QString& text, const QString& suffix) const;
  bool emailVerify() const;
  bool inviteForce() const;
  bool loggedIn() const;
  bool hasSubscribe() const { return card_.has_value(); }
  QString accountEmail() const { return card_ ? card_->email : QString(); }
  bool hasPlan() const { return card_ && card_->hasPlan; }
  bool resetOffered() const { return card_ && card_->resetOffered; }
  QString planName() const { return card_ ? card_->planName : QString(); }
  bool expired() const { return card_ && card_->expired; }
  QString expiryText() const { return card_ ? card_->expiryText : QString(); }
  QString trafficText() const { return card_ ? card_->usedText + QStringLiteral(" / ") + card_->totalText : QString(); }
  double trafficProgress() const { return card_ ? card_->progress : 0; }
  QString resetText() const { return card_ ? card_->resetText : QString(); }
  QString subscribeError() const;
  bool giftCardOffered() const;
  bool trafficDetailsOffered() const;
  bool noticesOffered() const;
  bool ticketsOffered() const;
  QString websiteLink() const;
  QString groupLink() const;
  bool onlineSupportOffered() const;
  QString chatType() const;
  QString chatLink() const;
  // The remote configuration's invite link; "" without one.
  QString inviteLink() const;
  QVariantMap pictures() const;
  // Fetches the picture of a panel link into the disk cache (once per link).
  Q_INVOKABLE void loadPicture(const QString& url) { warmPicture(url.trimmed()); }
  // A configuration link the user tapped, opened outside the app when it is
  // a web, e-mail or telephone address (no scheme is added).
  Q_INVOKABLE bool openConfigLink(const QString& link) const;
  bool redeeming() const { return redeeming_; }

  // The start-up page's first frame: follow the session and the
  // configuration, restore the cached configuration, start a fresh run.
  Q_INVOKABLE void start();
  // A fresh run, unless an attempt is under way.
  Q_INVOKABLE void refreshConfig();

  // Field checks: the error text, or "" when the text passes.
  Q_INVOKABLE QString emailError(const QString& text) const;
  // `lengthWhenEmpty`: an empty password reads as the length message (the
  // registration, recovery and change pages) instead of "Please enter password".
  Q_INVOKABLE QString passwordError(const QString& text, bool lengthWhenEmpty) const;
  Q_INVOKABLE QString withoutBlanks(const QString& text) const;

  // Sign-in; `failedField` names the field to focus when the form fails.
  Q_INVOKABLE void login(const QString& email, const QString& password, bool autoLogin, bool rememberPassword);
  Q_INVOKABLE void loadSavedCredentials();
  Q_INVOKABLE void loadGuestConfig();
  Q_INVOKABLE void registerAccount(const QString& email, const QString& password, const QString& code,
                                   const QString& invite);
  Q_INVOKABLE void resetPassword(const QString& email, const QString& password, const QString& code);
  Q_INVOKABLE void changePassword(const QString& current, const QString& next, const QString& confirmation);
  // Asks first; signs out on Confirm.
  Q_INVOKABLE void logout();
  Q_INVOKABLE void showRouteStatus();
  // The carousel shows picture `index`: it and the next ones are fetched.
  Q_INVOKABLE void carouselShown(int index);
  // A carousel picture is on screen.
  Q_INVOKABLE void carouselPictureShown();
  // Carousel picture `index` could not be shown.
  Q_INVOKABLE void carouselPictureFailed(int index);
  // A sign-in page was created: a list whose pictures all failed is tried again.
  Q_INVOKABLE void signInPageOpened();
  // Redeems a gift card (the code trimmed; nothing is sent for an empty
  // one); `giftCardRedeemed` when the panel took it.
  Q_INVOKABLE void redeemGiftCard(const QString& code);

  // The frame's language menu: {code, label, current} per language.
  Q_INVOKABLE QVariantList languages() const;
  Q_INVOKABLE QString languageLabel() const;
  Q_INVOKABLE void chooseLanguage(const QString& code);
  // The frame's theme menu: {action, ticked, enabled} per entry, for the
  // brightness in effect.
  Q_INVOKABLE QVariantList themeMenu(bool darkInEffect) const;
  Q_INVOKABLE void chooseThemeAction(const QString& action, bool darkInEffect);

  // The session's request of an e-mail code: none (the error shown) when
  // the address is no address, else the panel's answer, which the asking
  // field reports through reportCodeSent while it is still shown.
  QCoro::Task<std::optional<bool>> sendEmailCode(QString email, bool isForgetPassword);
  void reportCodeSent(bool sent) const;
  // The account page's load: restore a signed-out session, or refresh the
  // subscription of a signed-in one when asked; the failure's text or none.
  QCoro::Task<std::optional<QString>> loadAccount(bool refreshSubscribe);

  Q_INVOKABLE void notify(const QString& text) const;
  // The same in a tone: success green, failures in the error colours.
  void notify(const QString& text, StatusNotices::Tone tone) const;
  // Starts a task in the app-wide scope of the panel screens: it runs to its
  // end whatever page started it.
  template <class F>
  void spawn(F make) {
    scope_.spawn(std::move(make));
  }

 signals:
  void startupChanged();
  void logoChanged();
  void carouselChanged();
  void configChanged();
  void retryStatusChanged();
  void submittingChanged();
  void guestChanged();
  void sessionChanged();
  // A form did not pass: the field to focus ("email", "code", "password",
  // "invite", "current", "new", "confirm").
  void formInvalid(const QString& field);
  void savedCredentials(const QString& email, const QString& password, bool rememberPassword, bool autoLogin);
  // A registration, recovery or password change ended well: its page closes.
  void registered();
  void passwordReset();
  void passwordChanged();
  void giftCardRedeemed();
  void redeemingChanged();

 private:
  QCoro::Task<> restoreCachedConfigAndWarmLogo();
  QCoro::Task<> startConfigBootstrap();
  QCoro::Task<> tryLoadConfigAndInitUser();
  void scheduleNextRetryIfNeeded();
  void onTick();
  void onSessionChanged();
  void enterSignedInView();
  void setBusy(bool busy);
  void setSubmitting(bool submitting);
  QCoro::Task<> doLogin(QString email, QString password, bool autoLogin, bool rememberPassword);
  QCoro::Task<> doLoadSavedCredentials();
  QCoro::Task<> doLoadGuestConfig();
  QCoro::Task<> doRegister(QString email, QString password, QString code, QString invite);
  QCoro::Task<> doResetPassword(QString email, QString password, QString code);
  QCoro::Task<> doChangePassword(QString current, QString next);
  QCoro::Task<> doLogout();
  QCoro::Task<> doRedeemGiftCard(QString code);
  QString sessionError(const QString& fallback) const;
  // The logo's link now; hands a new one to the image cache once.
  QString logoUrl() const;
  void warmLogo();
  void updateLogo();
  void warmPicture(const QString& url);
  QCoro::Task<> fetchPicture(QString url);
  QStringList carouselLinks() const;
  // The configuration's picture list may have changed.
  void carouselListChanged();

  UserNotifier* session_;
  PanelServices* services_;
  bool started_ = false;
  bool signedInView_ = false;
  bool busy_ = false;
  bool updateCheckStarted_ = false;
  bool wasLoggedIn_ = false;
  int retryCount_ = 0;
  int countdown_ = 0;
  bool submitting_ = false;
  bool redeeming_ = false;
  QString giftCardCode_;
  bool guestLoading_ = false;
  std::optional<QString> emailSuffix_;
  QString guestError_;
  std::optional<AccountCardView> card_;
  std::unique_ptr<PanelImageCache> images_;
  QString logoSource_;
  QSet<QString> warmedPictures_;
  QHash<QString, QString> pictureFiles_;
  AuthCarouselMemory carousel_;
  QTimer retryTimer_;
  TaskScope scope_;
};

}  // namespace norvane::panel
