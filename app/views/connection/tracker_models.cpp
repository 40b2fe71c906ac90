/*
 * Turns connection records into display text and list rows, and keeps two list models supplied
 * with them. Both models go through setRecords, which stores the full list and refilters it into
 * rows matched by id. One polls a process-wide source, arming a one-shot timer after each refresh;
 * the other mirrors the app state's requests and writes live totals back into that state. A model
 * can be hidden or destroyed while an answer is awaited, so the coroutines check a QPointer before
 * touching members, and a generation number marks stale polls.
 */
#include "app/views/connection/tracker_models.h"

#include <QPointer>
#include <QVariantMap>
#include <algorithm>
#include <unordered_map>

#include "app/common/throttler.h"
#include "app/core/core_controller.h"
#include "app/enum/enum_words.h"
#include "app/models/format.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"

namespace norvane::connection {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QStringList texts(const std::vector<std::string>& values) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(values.size()));
  for (const auto& value : values) out.append(text(value));
  return out;
}

std::string amount(std::int64_t bytes) { return traffic(static_cast<double>(bytes)).show(); }

std::string withPort(const std::string& address, const std::string& port) {
  return port.empty() ? address : address + ":" + port;
}

// A reply without a value becomes nullopt, which the models treat as no answer; an empty list is
// an answer and clears the rows.
ConnectionsModel::Source coreSource() {
  ConnectionsModel::Source source;
  source.fetch = []() -> QCoro::Task<std::optional<std::vector<TrackerInfo>>> {
    auto connections = co_await CoreController::instance().getConnections();
    if (!connections) co_return std::nullopt;
    co_return std::move(*connections);
  };
  source.close = [](std::string id) { CoreController::instance().closeConnection(std::move(id)); };
  source.closeAll = [] { CoreController::instance().closeConnections(); };
  return source;
}

// Built on first use and shared by both models; the reference lets setSource replace it in place.
ConnectionsModel::Source& currentSource() {
  static ConnectionsModel::Source source = coreSource();
  return source;
}

// Read when a timer is started, so a repeating timer that already runs keeps its old interval.
int& periodMs() {
  static int ms = 1000;
  return ms;
}

}  // namespace

std::string trackerSummary(const TrackerInfo& info, const QDateTime& now) {
  std::string out = lastUpdateTimeDesc(info.start, now) + " · ";
  const std::string process = info.progressText();
  if (!process.empty()) out += process + " · ";
  return out + amount(info.upload) + " ↑ " + amount(info.download) + " ↓";
}

// Entries appear in the order of the calls. Those made with plain add and no condition stay even
// when their value is empty; the rest are left out.
std::vector<DetailEntry> trackerDetail(const TrackerInfo& info) {
  const Metadata& m = info.metadata;
  std::vector<DetailEntry> out;
  auto add = [&out](std::string key, std::string value) { out.push_back({std::move(key), std::move(value), {}}); };
  auto addIf = [&add](std::string key, const std::string& value) {
    if (!value.empty()) add(std::move(key), value);
  };
  add("creationTime", showFullDate(info.start));
  addIf("process", info.progressText());
  add("networkType", m.network);
  add("rule", info.rulePayload.empty() ? info.rule : info.rule + "(" + info.rulePayload + ")");
  addIf("host", m.host);
  if (!m.sourceIP.empty()) add("source", withPort(m.sourceIP, m.sourcePort));
  if (!m.destinationIP.empty()) add("destination", withPort(m.destinationIP, m.destinationPort));
  add("upload", amount(info.upload));
  add("download", amount(info.download));
  if (!m.destinationGeoIP.empty()) {
    std::string codes;
    // The separator depends on what is already collected, so two codes A and B give "A B" with no
    // space at either end.
    for (const auto& code : m.destinationGeoIP) codes += (codes.empty() ? "" : " ") + code;
    add("destinationGeoIP", codes);
  }
  addIf("destinationIPASN", m.destinationIPASN);
  if (m.dnsMode) add("dnsMode", std::string(enumName(*m.dnsMode)));
  addIf("specialProxy", m.specialProxy);
  addIf("specialRules", m.specialRules);
  addIf("remoteDestination", m.remoteDestination);
  out.push_back({"proxyChains", "", info.chains});
  return out;
}

// ---- TrackerListModel ----

TrackerListModel::TrackerListModel(bool newestFirst, QObject* parent)
    : SyncedListModel(parent), newestFirst_(newestFirst) {}

int TrackerListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TrackerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const TrackerInfo& info = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return text(info.id);
    case DescRole:
      return text(info.desc());
    case SummaryRole:
      return text(trackerSummary(info));
    case ChainsRole:
      return texts(info.chains);
    default:
      return {};
  }
}

QHash<int, QByteArray> TrackerListModel::roleNames() const {
  return {{IdRole, "connectionId"}, {DescRole, "desc"}, {SummaryRole, "summary"}, {ChainsRole, "chains"}};
}

QVariantList TrackerListModel::detail(int row) const {
  QVariantList out;
  if (row < 0 || row >= static_cast<int>(rows_.size())) return out;
  for (const DetailEntry& entry : trackerDetail(rows_[static_cast<std::size_t>(row)])) {
    out.append(QVariantMap{{QStringLiteral("key"), text(entry.key)},
                           {QStringLiteral("value"), text(entry.value)},
                           {QStringLiteral("chains"), texts(entry.chains)}});
  }
  return out;
}

// The unfiltered list is kept, so a new query or keyword can be applied without another fetch.
void TrackerListModel::setRecords(std::vector<TrackerInfo> records) {
  state_.trackerInfos = std::move(records);
  refilter();
}

// Filtering runs in record order and the reversal comes after it, so state_ keeps the order in
// which the records came.
void TrackerListModel::refilter() {
  state_.query = queryText();
  state_.keywords = keywordList();
  std::vector<TrackerInfo> shown = state_.list();
  if (newestFirst_) std::reverse(shown.begin(), shown.end());
  // Must be read before syncByKey changes rows_, as rowsSettled is given the old count.
  const int before = rowCount();
  const bool changed =
      syncByKey(rows_, std::move(shown), [](const TrackerInfo& info) -> const std::string& { return info.id; });
  rowsSettled(before, changed);
}

// ---- ConnectionsModel ----

ConnectionsModel::ConnectionsModel(QObject* parent) : TrackerListModel(false, parent) {
  next_.setSingleShot(true);
  // Passes the generation that armed the timer, not the current one, so poll can tell whether its
  // chain is still valid.
  connect(&next_, &QTimer::timeout, this, [this] { poll(timerGeneration_); });
}

// Only fetch decides whether a source counts as empty. The close functions are called unchecked,
// so a source with a fetch must set them too.
void ConnectionsModel::setSource(Source source) { currentSource() = source.fetch ? std::move(source) : coreSource(); }
void ConnectionsModel::setPeriod(int milliseconds) { periodMs() = milliseconds; }

// The generation rises on hiding as well as on showing. After show (1), hide (2), show (3), the
// poll queued with 1 finds 3 and ends, so only the last chain goes on.
void ConnectionsModel::onActiveChanged() {
  next_.stop();
  ++generation_;
  if (!active()) return;
  // The first poll of a chain waits for the loop's next turn (the frame the
  // opening page draws).
  const quint64 generation = generation_;
  QTimer::singleShot(0, this, [this, generation] { poll(generation); });
}

QCoro::Task<> ConnectionsModel::poll(quint64 generation) {
  if (!active() || generation != generation_) co_return;
  QPointer<ConnectionsModel> self(this);
  co_await refresh();
  // self comes first because the other two checks read members of an object that may be gone.
  if (!self || !active() || generation != generation_) co_return;
  timerGeneration_ = generation;
  next_.start(periodMs());
}

// Used by the polls and by the close calls. It leaves the timer alone, so a refresh after a close
// does not start a second chain.
QCoro::Task<> ConnectionsModel::refresh() {
  QPointer<ConnectionsModel> self(this);
  // The copy lives in this coroutine's frame: a lambda coroutine reads its captures from its
  // closure, and setSource may replace the shared one during the wait.
  auto fetch = currentSource().fetch;
  std::optional<std::vector<TrackerInfo>> connections = co_await fetch();
  if (!self) co_return;
  ++refreshes_;
  // A refresh without an answer keeps the list as it was.
  if (!connections || !active()) co_return;
  setRecords(std::move(*connections));
}

void ConnectionsModel::closeConnection(const QString& id) {
  currentSource().close(id.toStdString());
  refresh();
}

void ConnectionsModel::closeAll() {
  currentSource().closeAll();
  refresh();
}

// ---- RequestsModel ----

RequestsModel::RequestsModel(QObject* parent) : TrackerListModel(true, parent) {
  ProviderContainer& container = appContainer();
  connect(&totals_, &QTimer::timeout, this, [this] { takeTotals(generation_); });
  // Fills the rows before the model is first active; later changes wait for update.
  setRecords(container.read(requestsProvider()));
  // A new list only asks for an update, which reads the latest list when it runs.
  subscription_ =
      container.listen(requestsProvider(), [this](const std::vector<TrackerInfo>&, const std::vector<TrackerInfo>&) {
        // Changes made while hidden are skipped here, and onActiveChanged catches up with them.
        if (!active()) return;
        QPointer<RequestsModel> self(this);
        Throttler::instance().call(
            FunctionTag::requests,
            [self] {
              if (self) self->update();
            },
            std::chrono::milliseconds(300));
      });
}

void RequestsModel::onActiveChanged() {
  ++generation_;
  if (!active()) {
    totals_.stop();
    return;
  }
  // Called directly rather than through the throttler, so the rows are current at once. The first
  // totals follow one period later.
  update();
  totals_.start(periodMs());
}

// The map points into live, which must not change meanwhile. If an id occurs twice in live, the
// first one counts. A recorded 1200 against a live 900 stays 1200.
std::vector<TrackerInfo> withLiveTotals(std::vector<TrackerInfo> requests, const std::vector<TrackerInfo>& live) {
  std::unordered_map<std::string, const TrackerInfo*> byId;
  for (const TrackerInfo& connection : live) byId.emplace(connection.id, &connection);
  for (TrackerInfo& request : requests) {
    const auto found = byId.find(request.id);
    if (found == byId.end()) continue;
    request.upload = std::max(request.upload, found->second->upload);
    request.download = std::max(request.download, found->second->download);
  }
  return requests;
}

QCoro::Task<> RequestsModel::takeTotals(quint64 generation) {
  // A tick that comes during a fetch is dropped, so slow answers do not pile up.
  if (asking_) co_return;
  asking_ = true;
  QPointer<RequestsModel> self(this);
  auto fetching = currentSource().fetch();
  const auto live = co_await fetching;
  if (!self) co_return;
  // Cleared before the next return; otherwise hiding the page during a fetch would block all later
  // totals.
  asking_ = false;
  if (!live || generation != generation_ || !active()) co_return;
  ProviderContainer& container = appContainer();
  // Read after the wait, so requests added meanwhile are not lost when the list is written back.
  const std::vector<TrackerInfo> recorded = container.read(requestsProvider());
  std::vector<TrackerInfo> next = withLiveTotals(recorded, *live);
  if (next != recorded) container.set(requestsProvider(), std::move(next));
}

void RequestsModel::update() {
  // A throttled call may run after the page was hidden.
  if (!active()) return;
  std::vector<TrackerInfo> latest = appContainer().read(requestsProvider());
  // Compares the unfiltered lists, so an active filter does not make equal lists look different.
  if (latest == state().trackerInfos) return;
  setRecords(std::move(latest));
}

}  // namespace norvane::connection
