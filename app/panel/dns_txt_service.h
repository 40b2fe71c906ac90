// Discovers further panel API hosts from DNS TXT records, read through
// public DNS-over-HTTPS resolvers that answer in JSON. Bounded by 2 s per
// discovery; the backup resolver is asked early when the primary is slow;
// each domain's outcome is cached (300 s a success, 60 s a stale answer,
// 45 s nothing), and the cache stands in when the network is slow.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"
#include "app/core/completer.h"
#include "app/panel/txt_record_reader.h"

class QNetworkAccessManager;

namespace norvane::panel {

class DnsTxtService {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kMaxDomains = 5;
  static constexpr int kMaxWorkers = 3;
  static constexpr int kMaxHosts = 20;
  static constexpr int kMaxCacheEntries = 256;
  static constexpr int kSamplesKept = 20;
  static constexpr int kSamplesForOrder = 4;
  static constexpr std::chrono::milliseconds kDiscoveryLimit{2000};
  static constexpr std::chrono::milliseconds kEndpointLimit{1200};
  static constexpr std::chrono::seconds kSuccessLifetime{300};
  static constexpr std::chrono::seconds kStaleLifetime{60};
  static constexpr std::chrono::seconds kFailureLifetime{45};

  // The two public resolvers' JSON endpoints, the primary first.
  static QStringList defaultEndpoints();

  // `client` follows the app's proxy choice (the app's own requests'
  // client); it must outlive the service.
  explicit DnsTxtService(QNetworkAccessManager* client, QStringList endpoints = defaultEndpoints(),
                         Now now = &Clock::now);
  ~DnsTxtService();

  // The hosts the domains' records name (at most 20, valid and without
  // repeats); empty when nothing is found. Never fails.
  QCoro::Task<QStringList> resolveApiHosts(QStringList domains);
  // Empties the caches and the statistics; queries still running write
  // nothing.
  void clearCache();

  // The resolver a query starts with, and how long it waits before asking
  // the next (by the endpoints' statistics).
  QStringList endpointOrder() const;
  std::chrono::milliseconds hedgeDelay(const QString& endpoint) const;

 private:
  struct Sample {
    bool answered = false;
    bool timedOut = false;
    qint64 latencyMs = 0;
  };
  struct Stats {
    std::deque<Sample> samples;
    double successRate() const;
    double timeoutRate() const;
    double averageLatencyMs() const;
  };
  struct CacheEntry {
    QStringList hosts;  // empty: a failure mark
    Clock::time_point expiresAt;
  };
  struct Hedge;
  struct Gathering;

  QCoro::Task<QStringList> resolveDomainsWithLimit(QStringList domains);
  QCoro::Task<> worker(std::shared_ptr<Gathering> gathering);
  QCoro::Task<QStringList> resolveSingleDomain(QString domain);
  QCoro::Task<> queryAndParseDomain(QString domain, quint64 generation, QStringList stale, quint64 id,
                                    Completer<QStringList> done);
  QCoro::Task<QStringList> queryTxtPayloads(QString domain);
  QCoro::Task<> runPrimary(std::shared_ptr<Hedge> hedge, QString endpoint, QString domain);
  QCoro::Task<> runBackupChain(std::shared_ptr<Hedge> hedge, QStringList backups, QString domain);
  void startBackup(const std::shared_ptr<Hedge>& hedge);
  QCoro::Task<TxtRecordReader::EndpointAnswer> queryEndpointWithTimeout(QString endpoint, QString domain);
  QStringList collectCachedHosts(const QStringList& domains) const;
  void cacheHosts(const QString& domain, quint64 generation, const QStringList& hosts, std::chrono::seconds lifetime);
  void pruneExpiredCache();
  bool expired(const CacheEntry& entry) const { return now_() > entry.expiresAt; }

  QNetworkAccessManager* client_;
  QStringList endpoints_;
  Now now_;
  quint64 generation_ = 0;
  std::map<QString, CacheEntry> domainCache_;
  struct Inflight {
    quint64 id = 0;
    Completer<QStringList> done;
  };
  std::map<QString, Inflight> inflight_;
  quint64 nextQueryId_ = 0;
  std::map<QString, Stats> endpointStats_;
  // Last: destroyed first, so that no query outlives the members it uses.
  TaskScope scope_;
};

}  // namespace norvane::panel
