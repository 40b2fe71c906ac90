/*
 * Turns the panel's loosely typed JSON objects into typed records and writes traffic rows,
 * subscriptions and sign-in results back to JSON. A reader wraps its input in a local PanelObject,
 * which throws FormatError for anything but an object, then picks one conversion per member; that
 * choice decides whether an odd value stops the read or becomes a default. Orders, tickets and
 * invitations call the readers of the records nested in them, so a refused nested member fails the
 * outer record too. Invitation figures are kept as raw JSON and converted only when an accessor is
 * called.
 */
#include "app/panel/panel_records.h"

namespace norvane::panel {

UserNotice UserNotice::fromJson(const Json& json) {
  const PanelObject o(json, "UserNotice");
  UserNotice n;
  n.id = o.strictInteger("id");
  n.title = o.strictText("title");
  n.content = o.strictText("content");
  // More lenient than the strict members around it: a whole number is kept, so 2 stays 2, a
  // boolean becomes 1 or 0, and anything else, even the text "1", leaves 0 without failing the
  // notice.
  if (const Json* show = o.find("show")) {
    if (auto whole = jsonInteger(*show)) {
      n.show = *whole;
    } else if (show->is_boolean()) {
      n.show = show->get<bool>() ? 1 : 0;
    }
  }
  n.imgUrl = o.optionalStrictText("img_url");
  n.tags = o.strictTextList("tags");
  n.createdAt = o.strictInteger("created_at");
  n.updatedAt = o.strictInteger("updated_at");
  return n;
}

Plan Plan::fromJson(const Json& json) {
  const PanelObject o(json, "Plan");
  Plan p;
  p.id = o.integerOrZero("id");
  p.transferEnable = o.integerOrZero("transfer_enable");
  p.name = o.textForm("name").value_or("");
  p.content = o.textForm("content").value_or("");
  // None and 0 stay distinct in these members. A decimal text such as "12.9" gives none here,
  // whereas the amounts of an order cut it to 12.
  p.monthPrice = o.integerOrNone("month_price");
  p.quarterPrice = o.integerOrNone("quarter_price");
  p.halfYearPrice = o.integerOrNone("half_year_price");
  p.yearPrice = o.integerOrNone("year_price");
  p.twoYearPrice = o.integerOrNone("two_year_price");
  p.threeYearPrice = o.integerOrNone("three_year_price");
  p.onetimePrice = o.integerOrNone("onetime_price");
  p.resetPrice = o.integerOrNone("reset_price");
  p.capacityLimit = o.integerOrNone("capacity_limit");
  p.speedLimit = o.integerOrNone("speed_limit");
  p.deviceLimit = o.integerOrNone("device_limit");
  return p;
}

Order Order::fromJson(const Json& json) {
  const PanelObject o(json, "Order");
  Order r;
  r.tradeNo = o.textForm("trade_no").value_or("");
  // The amount kind also reads texts with commas or decimals: "1,280" gives 1280 and "12.9" gives
  // 12. A missing or unreadable status cannot be told from a real 0 afterwards.
  r.status = o.amount("status").value_or(0);
  r.actualAmount = o.amount("actual_amount");
  r.totalAmount = o.amount("total_amount");
  r.balanceAmount = o.amount("balance_amount");
  r.surplusAmount = o.amount("surplus_amount");
  r.createdAt = o.amount("created_at").value_or(0);
  r.type = o.amount("type");
  r.period = o.textForm("period");
  if (const Json* plan = o.find("plan")) {
    // A null plan was already skipped by find; a plan that is present but no object, such as a
    // bare name, fails the whole order.
    if (!plan->is_object()) o.fail("plan", "an object", *plan);
    r.plan = Plan::fromJson(normalizePanelJsonValue(*plan));
  }
  return r;
}

Json PaymentMethod::normalized(const Json& json) {
  Json out = normalizePanelJsonValue(json);
  // Anything but an object goes back unchanged, so the refusal is left to fromJson.
  if (!out.is_object()) return out;
  // Adding a member to `out` may move the others, so the returned pointer must be used up by its
  // conversion before the next assignment and not be kept.
  const auto member = [&](const char* key) -> const Json* {
    auto it = out.find(key);
    return it == out.end() ? nullptr : &*it;
  };
  out["id"] = panelToInt(member("id"));
  out["handling_fee_percent"] = panelToDouble(member("handling_fee_percent"));
  out["handling_fee_fixed"] = panelToDouble(member("handling_fee_fixed"));
  return out;
}

PaymentMethod PaymentMethod::fromJson(const Json& json) {
  const PanelObject o(json, "PaymentMethod");
  PaymentMethod m;
  // A number is cut to a whole one, so 2.7 gives 2, but a text must be an integer: "4" gives 4 and
  // "2.7" gives 0. Other types leave 0.
  if (const Json* id = o.find("id")) {
    if (id->is_number()) {
      m.id = wholeNumber(*id).value_or(0);
    } else if (id->is_string()) {
      m.id = parseIntegerText(id->get_ref<const std::string&>()).value_or(0);
    }
  }
  m.name = o.textForm("name").value_or("");
  // The name stands in only when `payment` is absent or null; an empty text counts as present and
  // is kept.
  m.payment = o.textForm(o.find("payment") ? "payment" : "name").value_or("");
  m.icon = o.textForm("icon");
  m.handlingFeeFixed = PanelObject::decimalOf(o.find("handling_fee_fixed"));
  m.handlingFeePercent = PanelObject::decimalOf(o.find("handling_fee_percent"));
  return m;
}

TicketMessage TicketMessage::fromJson(const Json& json) {
  const PanelObject o(json, "TicketMessage");
  TicketMessage m;
  m.message = o.strictText("message");
  m.createdAt = o.ticketInteger("created_at");
  if (const Json* isMe = o.find("is_me")) {
    // No number is taken for the flag: even 1 fails the message, and with it the ticket that holds
    // it. Only an absent or null member reads as false.
    if (!isMe->is_boolean()) o.fail("is_me", "a boolean", *isMe);
    m.isMe = isMe->get<bool>();
  }
  return m;
}

Ticket Ticket::fromJson(const Json& json) {
  const PanelObject o(json, "Ticket");
  Ticket t;
  t.id = o.ticketInteger("id");
  t.subject = o.strictText("subject");
  t.level = o.ticketInteger("level");
  t.status = o.ticketInteger("status");
  t.replyStatus = o.ticketInteger("reply_status");
  t.createdAt = o.ticketInteger("created_at");
  if (auto messages = o.optionalObjectList("message")) {
    // Set before the loop, so that an empty list gives an empty vector while an absent member
    // leaves `message` unset.
    t.message.emplace();
    for (const Json& item : *messages) t.message->push_back(TicketMessage::fromJson(item));
  }
  return t;
}

InviteCode InviteCode::fromJson(const Json& json) {
  const PanelObject o(json, "InviteCode");
  return InviteCode{o.strictText("code"), o.integerOrZero("created_at")};
}

InviteData InviteData::fromJson(const Json& json) {
  const PanelObject o(json, "InviteData");
  InviteData data;
  // Anything but a list is passed over and leaves no codes, but inside a list a single element
  // that is no object fails the read.
  if (const Json* codes = o.find("codes"); codes && codes->is_array()) {
    for (const Json& item : *codes) {
      if (!item.is_object()) o.fail("codes", "a list of objects", item);
      data.codes.push_back(InviteCode::fromJson(normalizePanelJsonValue(item)));
    }
  }
  // Without a list the default empty array stays, which the accessors below rely on, since they
  // look figures up by position.
  if (const Json* stat = o.find("stat"); stat && stat->is_array()) data.stat = *stat;
  return data;
}

namespace {

const Json* statAt(const Json& stat, std::size_t position) {
  // Indexing a constant JSON array past its end is undefined, so a short list gives nullptr here,
  // which both callers turn into 0. The pointer refers into `stat`.
  return position < stat.size() ? &stat[position] : nullptr;
}

// A figure of the statistics: a number as it is, a text by decimal parse, else 0.
double statDecimal(const Json& stat, std::size_t position) {
  return PanelObject::decimalOf(statAt(stat, position)).value_or(0.0);
}

std::int64_t statInteger(const Json& stat, std::size_t position) {
  const Json* value = statAt(stat, position);
  // A number may carry a fraction, which is cut off, while a text must be an integer: 20.5 gives
  // 20, "20" gives 20 and "20.5" gives 0.
  if (value && value->is_number()) return wholeNumber(*value).value_or(0);
  if (value && value->is_string()) return parseIntegerText(value->get_ref<const std::string&>()).value_or(0);
  return 0;
}

}  // namespace

std::int64_t InviteData::totalInvites() const { return statInteger(stat, 0); }
// The panel sends money in hundredths, so "250" at position 1 reads as 2.5. The two commission
// amounts below are divided the same way, while the invite count and the rate are not.
double InviteData::totalEarned() const { return statDecimal(stat, 1) / 100; }
double InviteData::confirmingCommission() const { return statDecimal(stat, 2) / 100; }
std::int64_t InviteData::commissionRate() const { return statInteger(stat, 3); }
double InviteData::availableCommission() const { return statDecimal(stat, 4) / 100; }

TrafficLog TrafficLog::fromJson(const Json& json) {
  const PanelObject o(json, "TrafficLog");
  TrafficLog t;
  t.recordAt = o.strictInteger("record_at");
  t.u = o.strictInteger("u");
  t.d = o.strictInteger("d");
  // A missing or unreadable rate becomes 1.0, but a rate of 0 that the panel sends is kept as 0.
  t.serverRate = PanelObject::decimalOf(o.find("server_rate")).value_or(1.0);
  return t;
}

// The keys must match those of fromJson. The three counters are written as integers because the
// strict kind refuses any other form when the row is read back.
Json TrafficLog::toJson() const {
  Json out = Json::object();
  out["record_at"] = recordAt;
  out["u"] = u;
  out["d"] = d;
  out["server_rate"] = serverRate;
  return out;
}

QDateTime TrafficLog::recordDate() const { return QDateTime::fromSecsSinceEpoch(recordAt); }

UserSubscribe UserSubscribe::fromJson(const Json& json) {
  const PanelObject o(json, "UserSubscribe");
  UserSubscribe s;
  s.planId = o.integerOrNone("plan_id");
  s.token = o.textForm("token");
  s.expiredAt = o.integerOrNone("expired_at");
  s.u = o.integerOrNone("u");
  s.d = o.integerOrNone("d");
  s.transferEnable = o.integerOrNone("transfer_enable");
  s.email = o.textForm("email");
  s.uuid = o.textForm("uuid");
  s.balance = o.integerOrNone("balance");
  s.commissionBalance = o.integerOrNone("commission_balance");
  if (auto url = o.textForm("subscribe_url")) {
    const std::string_view trimmed = trimBlanks(*url);
    // `trimmed` only points into `url`, hence the copy. A text of nothing but blanks leaves the
    // address unset.
    if (!trimmed.empty()) s.subscribeUrl = std::string(trimmed);
  }
  // Unlike in an order, a plan of the wrong type is ignored here, and a good one is kept as raw
  // JSON instead of being read as a Plan.
  if (const Json* plan = o.find("plan"); plan && plan->is_object()) s.plan = normalizePanelJsonValue(*plan);
  s.resetDay = o.integerOrNone("reset_day");
  // An empty optional does not equal 0, so an absent day stays none and only a given 0 becomes 31.
  if (s.resetDay == 0) s.resetDay = 31;
  return s;
}

// Each member is written even when it is none, as null. The readers treat null like an absent
// member, so a written record reads back equal.
Json UserSubscribe::toJson() const {
  Json out = Json::object();
  out["plan_id"] = jsonOrNull(planId);
  out["token"] = jsonOrNull(token);
  out["expired_at"] = jsonOrNull(expiredAt);
  out["u"] = jsonOrNull(u);
  out["d"] = jsonOrNull(d);
  out["transfer_enable"] = jsonOrNull(transferEnable);
  out["email"] = jsonOrNull(email);
  out["uuid"] = jsonOrNull(uuid);
  out["balance"] = jsonOrNull(balance);
  out["commission_balance"] = jsonOrNull(commissionBalance);
  out["subscribe_url"] = jsonOrNull(subscribeUrl);
  out["plan"] = plan ? *plan : Json(nullptr);
  out["reset_day"] = jsonOrNull(resetDay);
  return out;
}

std::string UserSubscribe::planName() const {
  if (plan) {
    auto it = plan->find("name");
    // A name that is no text still counts, in its text form; only a missing or null name leads to
    // the fallback, which ends in "null" when there is no plan id either.
    if (it != plan->end() && !it->is_null()) return textFormOf(*it);
  }
  return "套餐 " + (planId ? std::to_string(*planId) : std::string("null"));
}

LoginResult LoginResult::fromJson(const Json& json) {
  const PanelObject o(json, "LoginResult");
  // Only the number 1 and true make an admin; 2 and the text "1" do not. Braces evaluate from left
  // to right, so a bad token is reported before a bad auth_data.
  return LoginResult{o.strictText("token"), o.integerFlag("is_admin"), o.strictText("auth_data")};
}

Json LoginResult::toJson() const {
  Json out = Json::object();
  out["token"] = token;
  out["is_admin"] = isAdmin ? 1 : 0;
  out["auth_data"] = authData;
  return out;
}

namespace {

// The member `key`, or `alternative` when that is absent or null.
const char* eitherKey(const PanelObject& o, const char* key, const char* alternative) {
  // Gives back the key and not the value, so the caller still applies its own conversion and an
  // error names the member really read. A false or empty member counts as present and hides the
  // alternative.
  return o.find(key) ? key : alternative;
}

}  // namespace

GuestConfig GuestConfig::fromJson(const Json& json) {
  const PanelObject o(json, "GuestConfig");
  GuestConfig c;
  if (const Json* suffixes = o.find("email_whitelist_suffix"); suffixes && suffixes->is_array()) {
    for (const Json& item : *suffixes) c.emailWhitelistSuffix.push_back(textFormOf(item));
  }
  c.isEmailVerify = o.flag(eitherKey(o, "is_email_verify", "isEmailVerify"));
  c.isInviteForce = o.flag(eitherKey(o, "is_invite_force", "isInviteForce"));
  // trimBlanks returns a view into the temporary text of strictText, which lives until the end of
  // this statement; the copy has to be made within it.
  c.logoUrl = std::string(trimBlanks(o.strictText(eitherKey(o, "logo_url", "logo"))));
  return c;
}

UserCommConfig UserCommConfig::fromJson(const Json& json) {
  const PanelObject o(json, "UserCommConfig");
  UserCommConfig c;
  c.withdrawMethods = o.strictTextList("withdraw_methods");
  // The default applies only to an absent or null symbol; a symbol that is no text fails the read.
  c.currencySymbol = o.strictText("currency_symbol", "¥");
  c.withdrawClose = o.integerFlag("withdraw_close");
  (void)o.optionalStrictText("currency");  // must be a text when given; not kept
  return c;
}

}  // namespace norvane::panel
