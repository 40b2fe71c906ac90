/*
 * Turns a subscription record into the texts and flags of the account card. Missing traffic
 * figures count as zero, and the reset offer is decided last because it depends on the progress.
 */
#include "app/panel/pages/account_card.h"

#include <algorithm>
#include <cmath>

#include "app/l10n/app_localizations.h"
#include "app/panel/utils/panel_display_helpers.h"

namespace norvane::panel {
namespace {

// The plan's traffic-reset price: an integer, a real truncated, or a
// numeric text; none otherwise.
std::optional<std::int64_t> resetPrice(const std::optional<Json>& plan) {
  // The key is checked before it is read, since a const JSON object must not be indexed with a
  // missing key.
  if (!plan || !plan->is_object() || !plan->contains("reset_price")) return std::nullopt;
  const Json& price = (*plan)["reset_price"];
  if (price.is_number_integer()) return price.get<std::int64_t>();
  // 9.99 becomes 9, and 0.5 becomes 0, which later means no offer.
  if (price.is_number_float()) return static_cast<std::int64_t>(std::trunc(price.get<double>()));
  if (price.is_string()) {
    bool ok = false;
    const qint64 value = QString::fromStdString(price.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return value;
  }
  return std::nullopt;
}

}  // namespace

AccountCardView AccountCardView::from(const UserSubscribe& subscribe, const QDateTime& now) {
  const auto l10n = AppLocalizations::current();
  AccountCardView view;
  view.email = QString::fromStdString(subscribe.email.value_or(std::string()));
  view.hasPlan = subscribe.planId.has_value();
  view.planName = view.hasPlan ? QString::fromStdString(subscribe.planName()) : l10n->noPlan();
  // Keeps the milliseconds as a fraction: with an expiry of 1000, a time of 1000.0 is still valid
  // and 1000.001 is expired.
  const double nowSeconds = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
  view.expired = !view.hasPlan || (subscribe.expiredAt && nowSeconds > static_cast<double>(*subscribe.expiredAt));
  view.expiryText = formatPanelTimestampDate(subscribe.expiredAt);
  const std::int64_t used = subscribe.u.value_or(0) + subscribe.d.value_or(0);
  const std::int64_t total = subscribe.transferEnable.value_or(0);
  view.usedText = formatPanelTraffic(used);
  view.totalText = formatPanelTraffic(total);
  // An allowance of zero gives 0 instead of a division by zero; 120 used of 100 is held at 1.0.
  view.progress = total >= 1 ? std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0) : 0.0;
  const std::int64_t resetDay = subscribe.resetDay.value_or(0);
  view.resetText = resetDay > 0 ? l10n->trafficResetInDays(static_cast<int>(resetDay)) : l10n->trafficNoReset();
  // Needs a price above zero and at least 95% used, so a record without an allowance gets no
  // offer.
  view.resetOffered = subscribe.plan.has_value() && resetPrice(subscribe.plan).value_or(0) > 0 && view.progress >= 0.95;
  return view;
}

}  // namespace norvane::panel
