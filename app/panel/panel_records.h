// The panel's records: notices, plans, orders, payment methods, tickets,
// invitations, traffic rows, the user's subscription, the sign-in result and
// the two configurations, each read from one panel object by the conversion
// kinds of panel_json.h. A reader throws FormatError where its kind makes the
// read fail; every other odd value takes the member's default.
#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/record.h"
#include "app/panel/panel_json.h"

namespace norvane::panel {

struct UserNotice {
  std::int64_t id = 0;
  std::string title;
  std::string content;  // HTML
  std::int64_t show = 0;
  std::optional<std::string> imgUrl;
  std::vector<std::string> tags;
  std::int64_t createdAt = 0;  // Unix seconds
  std::int64_t updatedAt = 0;

  static UserNotice fromJson(const Json& json);
  bool operator==(const UserNotice&) const = default;
};
NORVANE_RECORD(UserNotice, id, title, content, show, imgUrl, tags, createdAt, updatedAt)

struct Plan {
  std::int64_t id = 0;
  std::int64_t transferEnable = 0;  // gigabytes
  std::string name;
  std::string content;
  // Prices in hundredths of the currency unit; none: the period is not offered.
  std::optional<std::int64_t> monthPrice;
  std::optional<std::int64_t> quarterPrice;
  std::optional<std::int64_t> halfYearPrice;
  std::optional<std::int64_t> yearPrice;
  std::optional<std::int64_t> twoYearPrice;
  std::optional<std::int64_t> threeYearPrice;
  std::optional<std::int64_t> onetimePrice;
  std::optional<std::int64_t> resetPrice;
  std::optional<std::int64_t> capacityLimit;
  std::optional<std::int64_t> speedLimit;  // Mbps
  std::optional<std::int64_t> deviceLimit;

  static Plan fromJson(const Json& json);
  bool operator==(const Plan&) const = default;
};
NORVANE_RECORD(Plan, id, transferEnable, name, content, monthPrice, quarterPrice, halfYearPrice, yearPrice,
               twoYearPrice, threeYearPrice, onetimePrice, resetPrice, capacityLimit, speedLimit, deviceLimit)

struct Order {
  std::string tradeNo;
  std::int64_t status = 0;
  std::optional<std::int64_t> actualAmount;
  std::optional<std::int64_t> totalAmount;
  std::optional<std::int64_t> balanceAmount;
  std::optional<std::int64_t> surplusAmount;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> type;
  std::optional<std::string> period;
  std::optional<Plan> plan;

  static Order fromJson(const Json& json);
  bool operator==(const Order&) const = default;
};
NORVANE_RECORD(Order, tradeNo, status, actualAmount, totalAmount, balanceAmount, surplusAmount, createdAt, type, period,
               plan)

struct PaymentMethod {
  std::int64_t id = 0;
  std::string name;
  std::string payment;
  std::optional<std::string> icon;
  std::optional<double> handlingFeeFixed;
  std::optional<double> handlingFeePercent;

  static PaymentMethod fromJson(const Json& json);
  // The client's preparation of a panel object before reading: `id` as an
  // integer and both fees as decimals, so that absent fees read 0.0.
  static Json normalized(const Json& json);
  bool operator==(const PaymentMethod&) const = default;
};
NORVANE_RECORD(PaymentMethod, id, name, payment, icon, handlingFeeFixed, handlingFeePercent)

struct TicketMessage {
  std::string message;
  std::int64_t createdAt = 0;
  bool isMe = false;

  static TicketMessage fromJson(const Json& json);
  bool operator==(const TicketMessage&) const = default;
};
NORVANE_RECORD(TicketMessage, message, createdAt, isMe)

struct Ticket {
  std::int64_t id = 0;
  std::string subject;
  std::int64_t level = 0;
  std::int64_t status = 0;
  std::int64_t replyStatus = 0;
  std::int64_t createdAt = 0;
  std::optional<std::vector<TicketMessage>> message;

  static Ticket fromJson(const Json& json);
  bool operator==(const Ticket&) const = default;
};
NORVANE_RECORD(Ticket, id, subject, level, status, replyStatus, createdAt, message)

struct InviteCode {
  std::string code;
  std::int64_t createdAt = 0;

  static InviteCode fromJson(const Json& json);
  bool operator==(const InviteCode&) const = default;
};
NORVANE_RECORD(InviteCode, code, createdAt)

struct InviteData {
  std::vector<InviteCode> codes;
  Json stat = Json::array();  // the panel's figures by position, unconverted

  static InviteData fromJson(const Json& json);
  std::int64_t totalInvites() const;
  double totalEarned() const;
  double confirmingCommission() const;
  std::int64_t commissionRate() const;  // a percentage
  double availableCommission() const;
  bool operator==(const InviteData&) const = default;
};
NORVANE_RECORD(InviteData, codes, stat)

struct TrafficLog {
  std::int64_t recordAt = 0;  // Unix seconds
  std::int64_t u = 0;         // bytes uploaded
  std::int64_t d = 0;         // bytes downloaded
  double serverRate = 1.0;

  static TrafficLog fromJson(const Json& json);
  Json toJson() const;
  QDateTime recordDate() const;  // local time
  bool operator==(const TrafficLog&) const = default;
};
NORVANE_RECORD(TrafficLog, recordAt, u, d, serverRate)

struct UserSubscribe {
  std::optional<std::int64_t> planId;
  std::optional<std::string> token;
  std::optional<std::int64_t> expiredAt;  // none: never expires
  std::optional<std::int64_t> u;
  std::optional<std::int64_t> d;
  std::optional<std::int64_t> transferEnable;  // bytes
  std::optional<std::string> email;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> commissionBalance;
  std::optional<std::string> subscribeUrl;
  std::optional<Json> plan;
  std::optional<std::int64_t> resetDay;

  static UserSubscribe fromJson(const Json& json);
  Json toJson() const;
  // The plan's name, or "套餐 " and the plan id.
  std::string planName() const;
  bool operator==(const UserSubscribe&) const = default;
};
NORVANE_RECORD(UserSubscribe, planId, token, expiredAt, u, d, transferEnable, email, uuid, balance, commissionBalance,
               subscribeUrl, plan, resetDay)

struct LoginResult {
  std::string token;
  bool isAdmin = false;
  std::string authData;  // the "Authorization" header's value

  static LoginResult fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const LoginResult&) const = default;
};
NORVANE_RECORD(LoginResult, token, isAdmin, authData)

struct GuestConfig {
  std::vector<std::string> emailWhitelistSuffix;
  bool isEmailVerify = false;
  bool isInviteForce = false;
  std::string logoUrl;

  static GuestConfig fromJson(const Json& json);
  bool operator==(const GuestConfig&) const = default;
};
NORVANE_RECORD(GuestConfig, emailWhitelistSuffix, isEmailVerify, isInviteForce, logoUrl)

struct UserCommConfig {
  std::vector<std::string> withdrawMethods;
  std::string currencySymbol = "¥";
  bool withdrawClose = false;

  static UserCommConfig fromJson(const Json& json);
  bool operator==(const UserCommConfig&) const = default;
};
NORVANE_RECORD(UserCommConfig, withdrawMethods, currencySymbol, withdrawClose)

// Every object of a list read by `T::fromJson`; other elements are dropped,
// and anything but a list gives an empty list. A reader's failure fails all.
template <class T>
std::vector<T> readPanelList(const Json& data) {
  std::vector<T> out;
  for (const Json& item : asPanelStringKeyedMapList(data)) out.push_back(T::fromJson(item));
  return out;
}

}  // namespace norvane::panel
