/*
 * Turns TXT records into a short list of API hosts by asking DNS-over-HTTPS endpoints through one
 * HTTP client. A discovery's workers take domains from a shared queue, and each domain is answered
 * from the cache, by joining a query already under way, or by a new one. A new query races the
 * first endpoint against the others, and the samples it leaves steer the order and delay of later
 * ones. Background tasks run in scope_ and hand results over through Completer copies that share
 * one state.
 */
#include "app/panel/dns_txt_service.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <limits>

#include "app/panel/api_host_utils.h"
#include "app/panel/panel_http.h"

namespace norvane::panel {
namespace {

// Appends the hosts not yet in `into`, stopping at `limit`.
void gather(QStringList& into, const QStringList& hosts, int limit) {
  for (const QString& host : hosts) {
    if (into.size() >= limit) return;
    if (!into.contains(host)) into.append(host);
  }
}

QStringList normalizeDomains(const QStringList& domains) {
  QStringList out;
  for (const QString& domain : domains) {
    const QString trimmed = domain.trimmed();
    if (trimmed.isEmpty() || out.contains(trimmed)) continue;
    out.append(trimmed);
    if (out.size() == DnsTxtService::kMaxDomains) break;
  }
  return out;
}

}  // namespace

// The state one hedged query shares between the primary, the timer and the
// backup chain.
struct DnsTxtService::Hedge {
  QStringList backups;
  QString domain;
  bool primaryDone = false;
  TxtRecordReader::EndpointAnswer primary;
  bool backupStarted = false;
  bool backupDone = false;
  TxtRecordReader::EndpointAnswer backup;
  QTimer timer;
  Completer<QStringList> settled;

  // The timer stops before the waiter is told, so an answer that arrives early keeps the backup
  // from being asked.
  void settle(const QStringList& payloads) {
    timer.stop();
    settled.complete(payloads);
  }
  // Settles by preference: a side with payloads wins at once, even while the other still runs. An
  // empty result has to wait until the primary is done and a started backup too, as either may
  // still bring hosts.
  void completeIfReady() {
    if (settled.isCompleted()) return;
    if (primaryDone && primary.answered && !primary.payloads.isEmpty()) return settle(primary.payloads);
    if (backupDone && backup.answered && !backup.payloads.isEmpty()) return settle(backup.payloads);
    if (!primaryDone || (backupStarted && !backupDone)) return;
    if (primary.answered) return settle(primary.payloads);
    settle(backup.answered ? backup.payloads : QStringList());
  }
};

// The shared queue and result of one discovery's workers.
struct DnsTxtService::Gathering {
  QStringList queue;
  QStringList hosts;
  int workersLeft = 0;
  Completer<QStringList> done;
};

QStringList DnsTxtService::defaultEndpoints() {
  return {QStringLiteral("https://dns.google/resolve"), QStringLiteral("https://cloudflare-dns.com/dns-query")};
}

DnsTxtService::DnsTxtService(QNetworkAccessManager* client, QStringList endpoints, Now now)
    : client_(client), endpoints_(std::move(endpoints)), now_(std::move(now)) {}

DnsTxtService::~DnsTxtService() = default;

double DnsTxtService::Stats::successRate() const {
  if (samples.empty()) return 0;
  return double(std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return s.answered; })) /
         double(samples.size());
}

double DnsTxtService::Stats::timeoutRate() const {
  if (samples.empty()) return 0;
  return double(std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return s.timedOut; })) /
         double(samples.size());
}

double DnsTxtService::Stats::averageLatencyMs() const {
  if (samples.empty()) return std::numeric_limits<double>::infinity();
  double total = 0;
  for (const Sample& s : samples) total += double(s.latencyMs);
  return total / double(samples.size());
}

// The discovery is spawned on its own, so it runs on past the 2 s wait and still fills the cache.
// When time is up or nothing was found, unexpired cached hosts of the same domains are the answer.
QCoro::Task<QStringList> DnsTxtService::resolveApiHosts(QStringList domains) {
  const QStringList normalized = normalizeDomains(domains);
  if (normalized.isEmpty()) co_return QStringList();
  pruneExpiredCache();
  Completer<QStringList> result;
  scope_.spawn([this, normalized, result]() -> QCoro::Task<> {
    // The inner lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's own frame; captures would be lost once the outer lambda object is gone.
    return [](DnsTxtService* self, QStringList list, Completer<QStringList> out) -> QCoro::Task<> {
      const QStringList hosts = co_await self->resolveDomainsWithLimit(list);
      out.complete(hosts);
    }(this, normalized, result);
  });
  const auto found = co_await result.wait(kDiscoveryLimit);
  if (found && !found->isEmpty()) co_return *found;
  co_return collectCachedHosts(normalized);
}

// `domains` must not be empty: the last worker to finish completes `done`, so with no worker the
// wait would have no end.
QCoro::Task<QStringList> DnsTxtService::resolveDomainsWithLimit(QStringList domains) {
  auto gathering = std::make_shared<Gathering>();
  gathering->queue = domains;
  const int workers = std::min<int>(int(domains.size()), kMaxWorkers);
  gathering->workersLeft = workers;
  for (int i = 0; i < workers; ++i) scope_.spawn([this, gathering] { return worker(gathering); });
  auto done = gathering->done;
  const auto hosts = co_await done.wait();
  co_return hosts.value_or(QStringList());
}

// Takes domains until the queue is empty or 20 hosts are gathered; a query another worker has
// under way is still awaited, as only the last to finish completes the result.
QCoro::Task<> DnsTxtService::worker(std::shared_ptr<Gathering> gathering) {
  // The queue is worked from its end.
  while (!gathering->queue.isEmpty() && gathering->hosts.size() < kMaxHosts) {
    const QString domain = gathering->queue.takeLast();
    const QStringList hosts = co_await resolveSingleDomain(domain);
    gather(gathering->hosts, hosts, kMaxHosts);
  }
  if (--gathering->workersLeft == 0) gathering->done.complete(gathering->hosts);
}

// An unexpired entry answers without a request, even an empty one, which marks a recent failure.
// Discoveries prune first, so `stale` is filled only from an entry that ran out after the pruning.
QCoro::Task<QStringList> DnsTxtService::resolveSingleDomain(QString domain) {
  QStringList stale;
  if (const auto cached = domainCache_.find(domain); cached != domainCache_.end()) {
    // A copy: QCoro's task moves from a non-const lvalue given to co_return.
    if (!expired(cached->second)) co_return QStringList(cached->second.hosts);
    stale = cached->second.hosts;
  }
  Completer<QStringList> query;
  if (const auto running = inflight_.find(domain); running != inflight_.end()) {
    query = running->second.done;
  } else {
    const quint64 id = ++nextQueryId_;
    Inflight slot;
    slot.id = id;
    slot.done = query;
    inflight_.emplace(domain, slot);
    const quint64 generation = generation_;
    scope_.spawn([this, domain, generation, stale, id, query] {
      return queryAndParseDomain(domain, generation, stale, id, query);
    });
  }
  const auto hosts = co_await query.wait();
  co_return hosts.value_or(QStringList());
}

QCoro::Task<> DnsTxtService::queryAndParseDomain(QString domain, quint64 generation, QStringList stale, quint64 id,
                                                 Completer<QStringList> done) {
  QStringList hosts;
  const QStringList payloads = co_await queryTxtPayloads(domain);
  for (const QString& payload : payloads) {
    if (hosts.size() >= kMaxHosts) break;
    gather(hosts, TxtRecordReader::extractHosts(payload), kMaxHosts);
  }
  if (!hosts.isEmpty()) {
    cacheHosts(domain, generation, hosts, kSuccessLifetime);
  } else if (!stale.isEmpty()) {
    hosts = stale;
    cacheHosts(domain, generation, hosts, kStaleLifetime);
  } else {
    cacheHosts(domain, generation, QStringList(), kFailureLifetime);
  }
  // Still registered as this query unless clearCache dropped it.
  if (const auto it = inflight_.find(domain); it != inflight_.end() && it->second.id == id) inflight_.erase(it);
  // Completed last, so a resumed waiter finds the cache written and the slot free.
  done.complete(hosts);
}

// With a single endpoint there is nothing to race. Otherwise the first endpoint is asked at once
// and the rest form the backup, started by the timer or by runPrimary, whichever comes first;
// backupStarted keeps it to one start.
QCoro::Task<QStringList> DnsTxtService::queryTxtPayloads(QString domain) {
  const QStringList order = endpointOrder();
  if (order.isEmpty()) co_return QStringList();
  auto hedge = std::make_shared<Hedge>();
  hedge->domain = domain;
  hedge->backups = order.mid(1);
  if (hedge->backups.isEmpty()) {
    const auto answer = co_await queryEndpointWithTimeout(order.front(), domain);
    if (!answer.answered) co_return QStringList();
    co_return QStringList(answer.payloads);
  }
  hedge->timer.setSingleShot(true);
  hedge->timer.setTimerType(Qt::PreciseTimer);
  // The timer belongs to the hedge, so a strong pointer in its own handler would make a cycle that
  // keeps both alive.
  std::weak_ptr<Hedge> weak = hedge;
  QObject::connect(&hedge->timer, &QTimer::timeout, [this, weak] {
    if (auto h = weak.lock(); h && !h->backupStarted && !h->settled.isCompleted()) startBackup(h);
  });
  // Armed before the primary is spawned, since runPrimary may stop it.
  hedge->timer.start(hedgeDelay(order.front()));
  scope_.spawn([this, hedge, primary = order.front(), domain] { return runPrimary(hedge, primary, domain); });
  auto settled = hedge->settled;
  const auto payloads = co_await settled.wait();
  hedge->timer.stop();
  co_return payloads.value_or(QStringList());
}

QCoro::Task<> DnsTxtService::runPrimary(std::shared_ptr<Hedge> hedge, QString endpoint, QString domain) {
  hedge->primary = co_await queryEndpointWithTimeout(endpoint, domain);
  hedge->primaryDone = true;
  if (hedge->primary.answered && !hedge->primary.payloads.isEmpty()) {
    hedge->settle(hedge->primary.payloads);
    co_return;
  }
  // A primary that failed or had no records brings the backup forward: failing after 30 ms, it has
  // the backup asked then and not at 220 ms.
  hedge->timer.stop();
  if (!hedge->backupStarted) startBackup(hedge);
  hedge->completeIfReady();
}

void DnsTxtService::startBackup(const std::shared_ptr<Hedge>& hedge) {
  hedge->backupStarted = true;
  scope_.spawn([this, hedge] { return runBackupChain(hedge, hedge->backups, hedge->domain); });
}

// Asks the backups one after another and stops at the first with payloads. Any answer on the way
// counts as answered, even an empty one, and the hedge is told when the chain ends.
QCoro::Task<> DnsTxtService::runBackupChain(std::shared_ptr<Hedge> hedge, QStringList backups, QString domain) {
  bool anyAnswered = false;
  for (const QString& endpoint : backups) {
    const auto answer = co_await queryEndpointWithTimeout(endpoint, domain);
    anyAnswered = anyAnswered || answer.answered;
    if (answer.answered && !answer.payloads.isEmpty()) {
      hedge->backup = answer;
      break;
    }
  }
  if (hedge->backup.payloads.isEmpty()) hedge->backup.answered = anyAnswered;
  hedge->backupDone = true;
  hedge->completeIfReady();
}

QCoro::Task<TxtRecordReader::EndpointAnswer> DnsTxtService::queryEndpointWithTimeout(QString endpoint, QString domain) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  QUrl url(endpoint);
  // Only name and type are replaced, so an endpoint given as /dns-query?ct=json keeps its ct
  // parameter.
  QUrlQuery query(url);
  query.removeAllQueryItems(QStringLiteral("name"));
  query.removeAllQueryItems(QStringLiteral("type"));
  query.addQueryItem(QStringLiteral("name"), domain);
  query.addQueryItem(QStringLiteral("type"), QStringLiteral("TXT"));
  url.setQuery(query);
  HttpExchange request;
  request.url = url;
  request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/dns-json")));
  request.connectTimeout = std::chrono::seconds(4);
  request.receiveTimeout = std::chrono::seconds(4);
  // The 1.2 s total is shorter than the two 4 s limits above, so it is the one that ends a slow
  // request. A backup asked at 220 ms is thus done by about 1420 ms, inside the 2 s of a
  // discovery.
  request.totalTimeout = kEndpointLimit;
  const HttpOutcome outcome = co_await exchange(client_, request);
  TxtRecordReader::EndpointAnswer answer;
  if (outcome.ok() && !outcome.body.isEmpty()) {
    answer = TxtRecordReader::readResolverReply(std::string_view(outcome.body.constData(), outcome.body.size()));
  }
  auto& stats = endpointStats_[endpoint];
  stats.samples.push_back(
      {answer.answered, outcome.failure == HttpFailure::deadline, std::max<qint64>(0, stopwatch.elapsed())});
  while (int(stats.samples.size()) > kSamplesKept) stats.samples.pop_front();
  co_return answer;
}

// The given order stands until every endpoint has four samples. From then on a higher answer rate
// goes first, then fewer timeouts, then the lower average time, and full ties keep the given
// order.
QStringList DnsTxtService::endpointOrder() const {
  const bool measured = std::all_of(endpoints_.begin(), endpoints_.end(), [this](const QString& endpoint) {
    const auto it = endpointStats_.find(endpoint);
    return it != endpointStats_.end() && int(it->second.samples.size()) >= kSamplesForOrder;
  });
  if (!measured) return endpoints_;
  QStringList order = endpoints_;
  std::stable_sort(order.begin(), order.end(), [this](const QString& a, const QString& b) {
    const Stats& x = endpointStats_.at(a);
    const Stats& y = endpointStats_.at(b);
    if (x.successRate() != y.successRate()) return x.successRate() > y.successRate();
    if (x.timeoutRate() != y.timeoutRate()) return x.timeoutRate() < y.timeoutRate();
    return x.averageLatencyMs() < y.averageLatencyMs();
  });
  return order;
}

// The slower the first endpoint has been, the sooner the next is asked: an average of 200 ms gives
// 320 ms, 400 gives 260, 600 gives 180 and 900 gives 120.
std::chrono::milliseconds DnsTxtService::hedgeDelay(const QString& endpoint) const {
  using std::chrono::milliseconds;
  const auto it = endpointStats_.find(endpoint);
  if (it == endpointStats_.end() || int(it->second.samples.size()) < kSamplesForOrder) return milliseconds(220);
  const double average = it->second.averageLatencyMs();
  if (average <= 250) return milliseconds(320);
  if (average <= 500) return milliseconds(260);
  if (average > 800) return milliseconds(120);
  return milliseconds(180);
}

QStringList DnsTxtService::collectCachedHosts(const QStringList& domains) const {
  QStringList hosts;
  for (const QString& domain : domains) {
    const auto it = domainCache_.find(domain);
    if (it == domainCache_.end() || expired(it->second)) continue;
    gather(hosts, it->second.hosts, kMaxHosts);
    if (hosts.size() >= kMaxHosts) break;
  }
  return hosts;
}

void DnsTxtService::cacheHosts(const QString& domain, quint64 generation, const QStringList& hosts,
                               std::chrono::seconds lifetime) {
  if (generation != generation_) return;
  domainCache_[domain] = CacheEntry{hosts, now_() + lifetime};
  if (int(domainCache_.size()) <= kMaxCacheEntries) return;
  // Over 256 entries, those closest to expiry go first, so failure marks tend to leave before
  // successes; 257 entries lose one.
  std::vector<std::pair<Clock::time_point, QString>> byExpiry;
  for (const auto& [name, entry] : domainCache_) byExpiry.emplace_back(entry.expiresAt, name);
  std::sort(byExpiry.begin(), byExpiry.end());
  for (std::size_t i = 0; int(domainCache_.size()) > kMaxCacheEntries; ++i) domainCache_.erase(byExpiry[i].second);
}

void DnsTxtService::pruneExpiredCache() {
  std::erase_if(domainCache_, [this](const auto& item) { return expired(item.second); });
}

// Callers already waiting hold their own copy of the completer and still get their answer; with
// the slots gone, the next call for the same domain asks anew.
void DnsTxtService::clearCache() {
  ++generation_;
  domainCache_.clear();
  inflight_.clear();
  endpointStats_.clear();
}

}  // namespace norvane::panel
