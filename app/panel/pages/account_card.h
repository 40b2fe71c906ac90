// The account card's figures from the panel's subscription record: who,
// which plan, expiry, traffic used of the allowance, reset day and the
// actions it offers.
#pragma once

#include <QDateTime>
#include <QString>

#include "app/panel/panel_records.h"

namespace norvane::panel {

struct AccountCardView {
  QString email;  // empty: the record has none
  bool hasPlan = false;
  QString planName;
  bool expired = false;
  QString expiryText;  // "yyyy-MM-dd" or "No Expiration"
  QString usedText;
  QString totalText;
  double progress = 0;  // 0 .. 1
  QString resetText;
  bool resetOffered = false;

  static AccountCardView from(const UserSubscribe& subscribe, const QDateTime& now = QDateTime::currentDateTime());
};

}  // namespace norvane::panel
