// A profile's file "profiles/<id>.yaml": finding and creating it, downloading
// a subscription into it (label and usage figures from the response) and
// saving new content once the core has validated it. Operations that change
// a profile answer a new Profile value for the caller to store.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <expected>

#include "app/common/app_error.h"
#include "app/models/profile.h"

namespace norvane {

class AppPath;
class CoreController;
class Request;

class ProfileFiles {
 public:
  static ProfileFiles& instance();
  ProfileFiles(const AppPath& paths, Request& request, CoreController& core);

  // The file's path; an empty file (and its folders) is created when missing.
  Outcome<QString> getFile(const Profile& profile) const;
  bool check(const Profile& profile) const;
  // Downloads the profile when it has a URL and no file yet.
  QCoro::Task<Outcome<void>> checkAndUpdate(Profile profile);
  // Downloads the URL and saves the body. A status outside 2xx fails without
  // touching the file.
  QCoro::Task<Outcome<Profile>> update(Profile profile);
  // Why a downloaded body cannot be a subscription (an empty body, an error
  // object, a configuration without proxies, groups or rules); none when it can.
  static std::optional<QString> subscriptionProblem(const QByteArray& body);
  // A body that is a list of share links (one per line, plain or in
  // base64), as many subscriptions serve: a proxy provider's content, not a
  // configuration. The message names it and gives the provider form that
  // takes the address `url`.
  static bool isShareLinkList(const QByteArray& body);
  static QString shareLinkListProblem(const QString& url);
  // Why a content may not be stored; none when it may (run off the UI thread).
  using ContentCheck = std::optional<QString> (*)(const QByteArray& content);
  // Validates `content` with the core (then with `check`, when given),
  // writes it atomically and stamps the time; a rejected content fails with
  // the core's text (or the check's) and writes nothing.
  QCoro::Task<Outcome<Profile>> saveFile(Profile profile, QByteArray content, ContentCheck check = nullptr);

 private:
  const AppPath& paths_;
  Request& request_;
  CoreController& core_;
};

}  // namespace norvane
