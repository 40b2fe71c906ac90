/*
 * Keeps the page's rows in step with the stored log list without refiltering for each new line.
 * The subscription only asks the throttler for an update; update reads the whole list and
 * refilters if it differs from the copy in state_. rows_ is changed in refilter alone, which
 * applies the query and keywords, turns the oldest-first list round and hands it to syncShifted.
 * While the page is inactive nothing is taken over, and onActiveChanged catches up.
 */
#include "app/views/logs/logs_model.h"

#include <QPointer>

#include "app/common/throttler.h"
#include "app/enum/enum_words.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"

namespace norvane::logs {

std::optional<QColor> levelColor(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return QColor(0xBD, 0xBD, 0xBD);  // grey 400
    case LogLevel::info:
      return std::nullopt;
    case LogLevel::warning: {
      // Orange accent with its lightness lowered by a tenth.
      const QColor orange(0xFF, 0xAB, 0x40);
      // The lightness of this orange is (255 + 64) / 2 / 255, about 0.63, so the result has about
      // 0.53 with hue and saturation kept.
      return QColor::fromHslF(orange.hslHueF(), orange.hslSaturationF(), std::max(0.0F, orange.lightnessF() - 0.1F));
    }
    case LogLevel::error:
      return QColor(0xFF, 0x52, 0x52);  // red accent
    case LogLevel::silent:
      return QColor(0x61, 0x61, 0x61);  // grey 700
  }
  return std::nullopt;
}

LogsModel::LogsModel(QObject* parent) : SyncedListModel(parent) {
  ProviderContainer& container = appContainer();
  state_.logs = container.read(logsProvider());
  refilter();
  // Lines can stream in by thousands a second: a new list only asks for an
  // update, which reads the latest list when it runs.
  subscription_ = container.listen(logsProvider(), [this](const std::vector<Log>&, const std::vector<Log>&) {
    if (!active()) return;
    // The throttled call can run after the model is destroyed; the guarded pointer is null by then
    // and the update is dropped.
    QPointer<LogsModel> self(this);
    Throttler::instance().call(
        FunctionTag::logs,
        [self] {
          if (self) self->update();
        },
        std::chrono::milliseconds(300));
  });
}

int LogsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant LogsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Log& log = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case PayloadRole:
      return QString::fromStdString(log.payload);
    case LevelRole:
      return QString::fromUtf8(enumName(log.logLevel).data());
    case DateTimeRole:
      return QString::fromStdString(log.dateTime);
    case ColorRole: {
      const auto color = levelColor(log.logLevel);
      return color ? QVariant(*color) : QVariant();
    }
    default:
      return {};
  }
}

QHash<int, QByteArray> LogsModel::roleNames() const {
  return {{PayloadRole, "payload"}, {LevelRole, "level"}, {DateTimeRole, "dateTime"}, {ColorRole, "levelColor"}};
}

void LogsModel::onActiveChanged() {
  if (active()) update();
}

void LogsModel::update() {
  // Checked again because the page may have been hidden between the request and the throttled run.
  if (!active()) return;
  std::vector<Log> latest = appContainer().read(logsProvider());
  if (latest == state_.logs) return;
  state_.logs = std::move(latest);
  refilter();
}

void LogsModel::refilter() {
  state_.query = queryText();
  state_.keywords = keywordList();
  std::vector<Log> shown = state_.list();
  std::reverse(shown.begin(), shown.end());
  // Taken before syncShifted changes rows_, since rowsSettled needs the old count.
  const int before = rowCount();
  rowsSettled(before, syncShifted(rows_, shown));
}

}  // namespace norvane::logs
