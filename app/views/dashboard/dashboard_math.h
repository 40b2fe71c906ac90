// The dashboard's computations: the body layout by height, the grid of the
// end drawer, the node sheet's columns, the speed chart's points, country
// flags and the subscription usage line.
#pragma once

#include <QPointF>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "app/models/profile.h"
#include "app/models/runtime.h"

namespace norvane {

// Gaps of the dashboard's column for the body height: regular from 720,
// compact below it, tighter still below 640.
struct DashboardBodyLayout {
  double gap = 16;
  double startButtonGap = 48;
  double bottomSpace = 88;
  bool compact = false;
  bool operator==(const DashboardBodyLayout&) const = default;
};
DashboardBodyLayout dashboardBodyLayout(double bodyHeight);

// The app-bar status pill: the text from 380 wide, the version from 520.
bool showsCoreStatusText(double windowWidth);
bool showsCoreVersion(double windowWidth);

// The end drawer: 0.92 of the window, at most 400.
double endDrawerWidth(double windowWidth);
// One column below 360 of inner width or from text scale 1.3, cells
// max(140, 92 + 46 s) high; else two columns of 156.
struct DrawerGrid {
  int columns = 2;
  double cellHeight = 156;
  bool operator==(const DrawerGrid&) const = default;
};
DrawerGrid endDrawerGrid(double innerWidth, double textScale);

// A feature card's lower row: max(48, 20 + 20 s).
double featureCardLowerRowHeight(double textScale);

// The speed chart: (0, 0), (1, 0), then (k + 2, up + down) per sample.
std::vector<QPointF> speedPoints(const std::vector<Traffic>& samples);

// Two letters (any case) become the pair of regional indicators that shows
// the country's flag; any other length is returned as given.
QString countryCodeToEmoji(const QString& code);

// A subscription's usage: nothing without a record or a total.
struct SubscriptionUsage {
  double progress = 0;  // (upload + download) / total, at most 1
  QString line;         // "2.5GB / 10GB · 2026-12-31" or with the long-term text
};
// The figures the usage line reads ({upload, download, total, expire}), or
// an empty map without a record.
QVariantMap subscriptionInfoMap(const std::optional<SubscriptionInfo>& info);
std::optional<SubscriptionUsage> subscriptionUsage(const std::optional<SubscriptionInfo>& info,
                                                   const QString& infiniteTimeText);

}  // namespace norvane
