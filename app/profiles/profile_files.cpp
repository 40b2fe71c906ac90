/*
 * Turns a profile's URL into a checked file on disk. update() downloads, refuses bad statuses and
 * share-link lists, fills in label and usage figures from the headers, and hands the body to
 * saveFile(). There the core validates first, then the optional check runs, and only then is the
 * file located and written, so a refused body never reaches the disk. The object holds references
 * to the paths, the HTTP client and the core, which must outlive it and its running tasks.
 */
#include "app/profiles/profile_files.h"

#include <qcoro/qcorofuture.h>
#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include "app/common/app_error.h"
#include "app/common/utils.h"
#include "app/core/core_controller.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/models/atomic_file.h"

namespace norvane {

// Built on the first call, from the shared paths, request and core instances.
ProfileFiles& ProfileFiles::instance() {
  static ProfileFiles files(AppPath::instance(), Request::instance(), CoreController::instance());
  return files;
}

ProfileFiles::ProfileFiles(const AppPath& paths, Request& request, CoreController& core)
    : paths_(paths), request_(request), core_(core) {}

// An existing file is left untouched. Otherwise the folder is made first, since opening a file
// does not create its parents, and the answer is the path, not an open file.
Outcome<QString> ProfileFiles::getFile(const Profile& profile) const {
  const QString path = paths_.getProfilePath(QString::fromStdString(profile.id));
  if (QFileInfo::exists(path)) return path;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    return std::unexpected(QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath()));
  }
  QFile file(path);
  // Opening for writing is what creates the empty file; it closes again when `file` goes out of
  // scope.
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString());
  // Profiles hold subscription tokens and node passwords.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return path;
}

// Looks at existence only, so the empty file that getFile() makes counts as present.
bool ProfileFiles::check(const Profile& profile) const {
  return QFileInfo::exists(paths_.getProfilePath(QString::fromStdString(profile.id)));
}

QCoro::Task<Outcome<void>> ProfileFiles::checkAndUpdate(Profile profile) {
  // A profile with a file, or without a URL to fetch, succeeds without any request.
  if (check(profile) || profile.url.empty()) co_return Outcome<void>{};
  auto updated = co_await update(std::move(profile));
  if (!updated) co_return std::unexpected(updated.error());
  co_return Outcome<void>{};
}

QCoro::Task<Outcome<Profile>> ProfileFiles::update(Profile profile) {
  auto downloading = request_.getFileResponseForUrl(QUrl(QString::fromStdString(profile.url)));
  auto response = co_await downloading;
  if (!response) co_return std::unexpected(response.error());
  // An error page is never taken for a profile, even one that parses.
  if (response->status < 200 || response->status > 299) {
    // Only 200 to 299 pass; a 404 ends here as "HTTP status 404".
    co_return std::unexpected(QStringLiteral("HTTP status %1").arg(response->status));
  }
  // Told apart before the core's check, whose YAML error says nothing useful here.
  if (isShareLinkList(response->body.value_or(QByteArray()))) {
    co_return std::unexpected(shareLinkListProblem(QString::fromStdString(profile.url)));
  }
  const auto disposition = HeadersSafeValue::firstValue(response->headers, "content-disposition");
  const auto userInfo = HeadersSafeValue::firstValue(response->headers, "subscription-userinfo");
  Profile changed = profile;
  // A label the user chose stays. Otherwise the file name from the response is taken, and without
  // one the id, so a saved download always has a label.
  if (!changed.label) {
    const auto fileName = Utils::getFileNameForDisposition(
        disposition ? std::optional<QString>(QString::fromUtf8(*disposition)) : std::nullopt);
    changed.label = fileName ? fileName->toStdString() : profile.id;
  }
  // Replaced on each download, even without the header, so figures from an earlier answer do not
  // linger.
  changed.subscriptionInfo =
      SubscriptionInfo::formHString(userInfo ? std::optional<std::string>(userInfo->toStdString()) : std::nullopt);
  // A 200 answer that carries no proxies (an expired token's error object,
  // an empty page) must never replace the profile the user runs.
  co_return co_await saveFile(std::move(changed), response->body.value_or(QByteArray()), &subscriptionProblem);
}

// Tries the body as plain text first, then as base64 in both alphabets; in each form every
// non-blank line must be a link.
bool ProfileFiles::isShareLinkList(const QByteArray& body) {
  // Anchored at both ends and without inner spaces, so a line of prose or YAML that merely
  // contains a link does not match. Static, to compile the pattern once.
  static const QRegularExpression link(
      QStringLiteral("^(ss|ssr|vmess|vless|trojan|hysteria|hysteria2|hy2|tuic|socks|socks5|http|https|wireguard|"
                     "anytls|mieru|snell)://\\S+$"),
      QRegularExpression::CaseInsensitiveOption);
  const auto allLinks = [](const QByteArray& text) {
    int links = 0;
    for (const QByteArray& raw : text.split('\n')) {
      const QString line = QString::fromUtf8(raw).trimmed();
      if (line.isEmpty()) continue;
      if (!link.match(line).hasMatch()) return false;
      ++links;
    }
    return links > 0;
  };
  const QByteArray trimmed = body.trimmed();
  if (trimmed.isEmpty()) return false;
  if (allLinks(trimmed)) return true;
  // Base64, standard or URL-safe, with or without padding, maybe wrapped.
  QByteArray compact = trimmed;
  // The strict decoding below stops at any character outside the alphabet, line breaks included,
  // so wrapped base64 must be joined first.
  compact.replace('\n', QByteArray()).replace('\r', QByteArray());
  for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
    // Without the abort flag, foreign characters would be skipped and ordinary text could decode
    // to something. Decoding alone proves little, as many plain words are valid base64, so the
    // result must also be all links.
    const auto decoded = QByteArray::fromBase64Encoding(compact, alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && allLinks((*decoded).trimmed())) return true;
  }
  return false;
}

QString ProfileFiles::shareLinkListProblem(const QString& url) {
  return QStringLiteral(
             "This address serves a list of share links, not a configuration. A profile can use it as a proxy "
             "provider:\n\nproxy-providers:\n  links:\n    type: http\n    url: \"%1\"\n    path: "
             "./providers/links.yaml\n    interval: 3600\nproxy-groups:\n  - {name: Proxy, type: select, use: "
             "[links]}\nrules:\n  - MATCH,Proxy")
      .arg(url);
}

// JSON is read by the YAML parser too, so an error object such as {"error":"token expired"} gets
// past the parsing and is caught by the key check.
std::optional<QString> ProfileFiles::subscriptionProblem(const QByteArray& body) {
  if (body.trimmed().isEmpty()) return QStringLiteral("The subscription answered an empty body");
  YAML::Node root;
  try {
    root = YAML::Load(body.toStdString());
  } catch (const YAML::Exception& error) {
    return QStringLiteral("The subscription is not a configuration: %1").arg(QString::fromStdString(error.msg));
  }
  // A page of plain words loads as a single scalar, which ends here.
  if (!root.IsMap()) return QStringLiteral("The subscription is not a configuration");
  for (const char* key : {"proxies", "proxy-providers", "proxy-groups", "rules"}) {
    const YAML::Node part = root[key];
    // One filled section is enough. "proxies: []" has size 0 and does not count.
    if (part && part.size() > 0) return std::nullopt;
  }
  // At most 200 bytes of the body, with line breaks and runs of spaces folded so that the message
  // stays on one line.
  const QString shown = QString::fromUtf8(body.left(200)).simplified();
  return QStringLiteral("The subscription holds no proxies or rules: %1").arg(shown);
}

// Each step may end the save, and the write comes last, so the stored file changes only for
// content that passed everything.
QCoro::Task<Outcome<Profile>> ProfileFiles::saveFile(Profile profile, QByteArray content, ContentCheck check) {
  auto validating = core_.validateConfigFormBytes(content);
  auto validation = co_await validating;
  // An error here means that no verdict came from the core; a non-empty text in the next line is
  // the verdict that the content is bad.
  if (!validation) co_return std::unexpected(validation.error());
  if (!validation->empty()) co_return std::unexpected(QString::fromStdString(*validation));
  if (check) {
    // Parsing a large body could stall the caller's thread, so it runs on a worker. The lambda
    // takes its own `content`, as the original is still needed for the write.
    auto checking = QtConcurrent::run([check, content] { return check(content); });
    const std::optional<QString> problem = co_await checking;
    if (problem) co_return std::unexpected(*problem);
  }
  // Asked for only after the checks: it creates a missing file, and a refused new profile must not
  // leave an empty one that check() would take for a download.
  auto file = getFile(profile);
  if (!file) co_return std::unexpected(file.error());
  // `content` is moved into the worker and must not be used after this. An empty answer means
  // success, so a failure without a text is given the word "write".
  auto writing = QtConcurrent::run([path = *file, content = std::move(content)] {
    QString error;
    return writeFileAtomically(path, content, &error) ? QString() : (error.isEmpty() ? QStringLiteral("write") : error);
  });
  const QString written = co_await writing;
  if (!written.isEmpty()) co_return std::unexpected(written);
  // Stamped after the write has succeeded, so the date never tells of a save that failed.
  profile.lastUpdateDate = QDateTime::currentDateTime();
  co_return profile;
}

}  // namespace norvane
