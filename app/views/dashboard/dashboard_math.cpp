/*
 * Computes the dashboard's sizes, chart points, flags and subscription texts. The functions keep
 * no state and can be called in any order; the size limits include their lower edge, so a width of
 * exactly 380 already shows the status text.
 */
#include "app/views/dashboard/dashboard_math.h"

#include <algorithm>

#include "app/models/format.h"

namespace norvane {

DashboardBodyLayout dashboardBodyLayout(double bodyHeight) {
  // Checked from the tallest down: 720 takes this line, 719 the next, 639 the last.
  if (bodyHeight >= 720) return {16, 48, 88, false};
  if (bodyHeight >= 640) return {16, 32, 24, true};
  return {8, 20, 16, true};
}

bool showsCoreStatusText(double windowWidth) { return windowWidth >= 380; }
bool showsCoreVersion(double windowWidth) { return windowWidth >= 520; }

// The cap takes over at a window width of about 435.
double endDrawerWidth(double windowWidth) { return std::min(windowWidth * 0.92, 400.0); }

DrawerGrid endDrawerGrid(double innerWidth, double textScale) {
  // At scale 1 the formula gives 138, so the floor of 140 holds; at 1.3 it gives 151.8.
  if (innerWidth < 360 || textScale >= 1.3) return {1, std::max(140.0, 92 + 46 * textScale)};
  return {2, 156};
}

double featureCardLowerRowHeight(double textScale) { return std::max(48.0, 20 + 20 * textScale); }

std::vector<QPointF> speedPoints(const std::vector<Traffic>& samples) {
  // The two zero points give the chart a line even without samples.
  std::vector<QPointF> points{{0, 0}, {1, 0}};
  points.reserve(samples.size() + 2);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    points.emplace_back(static_cast<double>(k + 2), samples[k].up + samples[k].down);
  }
  return points;
}

QString countryCodeToEmoji(const QString& code) {
  const QString upper = code.toUpper();
  if (upper.size() != 2) return code;
  QString flag;
  for (QChar c : upper) {
    // 'U' is 85, and 85 + 127397 = 127482, U+1F1FA. That is beyond one QChar, hence fromUcs4.
    const char32_t point = c.unicode() + 127397;
    flag += QString::fromUcs4(&point, 1);
  }
  return flag;
}

std::optional<SubscriptionUsage> subscriptionUsage(const std::optional<SubscriptionInfo>& info,
                                                   const QString& infiniteTimeText) {
  // A total of zero would otherwise be a divisor below.
  if (!info || info->total == 0) return std::nullopt;
  const double used = static_cast<double>(info->upload) + static_cast<double>(info->download);
  const double total = static_cast<double>(info->total);
  const QString expiry = info->expire != 0
                             ? QString::fromStdString(showDate(QDateTime::fromSecsSinceEpoch(info->expire)))
                             : infiniteTimeText;
  // 12GB used of 10GB gives a progress of 1, while the text still says 12GB.
  return SubscriptionUsage{std::clamp(used / total, 0.0, 1.0),
                           QString::fromStdString(traffic(used).show()) + QStringLiteral(" / ") +
                               QString::fromStdString(traffic(total).show()) + QStringLiteral(" · ") + expiry};
}

QVariantMap subscriptionInfoMap(const std::optional<SubscriptionInfo>& info) {
  if (!info) return {};
  return {{QStringLiteral("upload"), static_cast<double>(info->upload)},
          {QStringLiteral("download"), static_cast<double>(info->download)},
          {QStringLiteral("total"), static_cast<double>(info->total)},
          {QStringLiteral("expire"), static_cast<double>(info->expire)}};
}

}  // namespace norvane
