// Finds which of several candidate hosts answers first, directly or through
// given SOCKS5 proxies: every candidate is probed over every route at once
// and the first healthy answer wins. A panel health path must answer a JSON
// object whose "data" is an object. Winners are cached for a minute and
// equal races in progress are shared.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "app/common/task_scope.h"
#include "app/core/completer.h"

namespace norvane::panel {

struct DomainRacingResult {
  QString domain;  // the winning candidate as it was given
  bool viaProxy = false;
  std::optional<QString> proxyUrl;
  qint64 latencyMs = 0;
  bool operator==(const DomainRacingResult&) const = default;
};

struct RaceOptions {
  bool includeDirect = true;
  QStringList proxyUrls;
  QString testPath;
};

class DomainRacingService {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kResultLifetime{60};
  static constexpr int kMaxCacheEntries = 64;
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kResponseTimeout{8};

  // `userAgent` gives the app's user agent of every probe.
  explicit DomainRacingService(std::function<QString()> userAgent = {}, Now now = &Clock::now);
  ~DomainRacingService();

  // The first candidate that answered well, or none. Never fails.
  QCoro::Task<std::optional<DomainRacingResult>> raceSelectFastestDomain(QStringList candidates,
                                                                         RaceOptions options = {});
  // Empties the result cache and forgets the races in progress (they still
  // answer their callers).
  void clearCache();

  // The URL a probe requests: the candidate with "https://" when it names no
  // scheme, without one trailing "/", then the test path.
  static QString buildTestUrl(const QString& candidate, const QString& testPath);
  // The key under which equal races (candidates in any order or case) meet.
  static QString raceKey(const QStringList& candidates, const RaceOptions& options);

 private:
  struct Race;
  struct Entry {
    DomainRacingResult result;
    Clock::time_point expiresAt;
  };
  struct Running {
    quint64 id = 0;
    Completer<std::optional<DomainRacingResult>> done;
  };

  QCoro::Task<> runRace(QString key, quint64 id, QStringList candidates, RaceOptions options,
                        Completer<std::optional<DomainRacingResult>> done);
  QCoro::Task<> probe(std::shared_ptr<Race> race, QString candidate, QString testPath, std::optional<QString> proxyUrl);

  std::function<QString()> userAgent_;
  Now now_;
  std::map<QString, Entry> cache_;
  std::map<QString, Running> inflight_;
  quint64 nextRaceId_ = 0;
  TaskScope scope_;
};

}  // namespace norvane::panel
