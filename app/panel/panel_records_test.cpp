/*
 * Checks the panel's conversions from the inside out: first each conversion kind over many JSON
 * shapes, then the shared number and list helpers, then the record readers, and last the decoding
 * of a whole answer body. Inputs are written as JSON text and parsed on the spot, so number forms
 * such as 1 and 1e3 reach the code as the panel would send them. Expected refusals are FormatError
 * for members and a message in the result for bodies. The tests share no state and can run in any
 * order.
 */
#include "app/panel/panel_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace norvane::panel {
namespace {

// Throws when a test's own JSON is malformed, so a slip in a literal shows up as an unexpected
// exception and not as a wrong value.
Json parse(std::string_view text) { return Json::parse(text); }

// ---- the conversion kinds, one row per input -------------------------------

struct KindCase {
  // An absent member and a JSON null are separate rows, because the object looks different in each
  // case although the results must agree.
  const char* value;  // JSON text of the member, or nullptr for an absent member
  // Expected results; "fail" where the kind makes the read fail.
  const char* strictInteger;
  const char* integerOrNone;
  const char* integerOrZero;
  const char* ticketInteger;
  const char* amount;
  const char* flag;
  const char* integerFlag;
};

// Writes an empty optional as "none", the word the table uses, so that none and 0 cannot be
// confused in a comparison.
std::string show(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }

template <class F>
std::string run(F&& read) {
  // Makes a refusal comparable with a table cell. Only FormatError is caught; any other exception
  // leaves the function and fails the test.
  try {
    return read();
  } catch (const FormatError&) {
    return "fail";
  }
}

// Pins down how the kinds differ for the same input. The number 12.9 is refused by the strict kind
// and cut to 12 by the others, while the text "12.9" is read by `amount` alone. The value true
// becomes 1 only for integerOrZero, and 1.5 sets `flag` but not `integerFlag`.
TEST(PanelConversionKinds, TableOfEveryKindOverEveryJsonShape) {
  // Some rows guard limits: 18446744073709551615 is the largest unsigned 64-bit value and does not
  // fit a signed one, and 9007199254740993 is 2^53 + 1, which a detour through a double would
  // round to an even neighbour.
  const KindCase cases[] = {
      // value        strict   orNone   orZero  ticket  amount  flag     integerFlag
      {nullptr, "0", "none", "0", "0", "none", "false", "false"},
      {"null", "0", "none", "0", "0", "none", "false", "false"},
      {"7", "7", "7", "7", "7", "7", "false", "false"},
      {"1", "1", "1", "1", "1", "1", "true", "true"},
      {"-3", "-3", "-3", "-3", "-3", "-3", "false", "false"},
      {"12.9", "fail", "12", "12", "12", "12", "false", "false"},
      {"-12.9", "fail", "-12", "-12", "-12", "-12", "false", "false"},
      {"1.5", "fail", "1", "1", "1", "1", "true", "false"},
      {"1e3", "fail", "1000", "1000", "1000", "1000", "false", "false"},
      {"1e300", "fail", "none", "0", "0", "none", "false", "false"},
      {"18446744073709551615", "fail", "none", "0", "0", "none", "false", "false"},
      {"true", "fail", "none", "1", "0", "none", "true", "true"},
      {"false", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"42\"", "fail", "42", "42", "42", "42", "false", "false"},
      {"\" 42 \"", "fail", "42", "42", "42", "42", "false", "false"},
      {"\"1\"", "fail", "1", "1", "1", "1", "true", "false"},
      {"\" TRUE \"", "fail", "none", "0", "0", "none", "true", "false"},
      {"\"yes\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"12.9\"", "fail", "none", "0", "0", "12", "false", "false"},
      {"\"1,280\"", "fail", "none", "0", "0", "1280", "false", "false"},
      {"\"1,280.75\"", "fail", "none", "0", "0", "1280", "false", "false"},
      {"\"abc\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"   \"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"NaN\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"Infinity\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"99999999999999999999\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"9007199254740993\"", "fail", "9007199254740993", "9007199254740993", "9007199254740993", "9007199254740993",
       "false", "false"},
      {"\"+5\"", "fail", "5", "5", "5", "5", "false", "false"},
      {"\"--5\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"\"0x10\"", "fail", "none", "0", "0", "none", "false", "false"},
      {"[1]", "fail", "none", "0", "0", "none", "false", "false"},
      {"{\"a\":1}", "fail", "none", "0", "0", "none", "false", "false"},
  };
  for (const KindCase& c : cases) {
    Json object = Json::object();
    // The first row has no text, which leaves the object empty and so tests the absent member.
    if (c.value) object["m"] = parse(c.value);
    // The reader keeps a reference to `object`, which must therefore stay alive and in place until
    // the checks of this row are done.
    const PanelObject o(object, "Row");
    // Names the row in a failure message, as the line number is the same for the whole table.
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // Only the strict kind goes through `run`, because it alone may refuse a value here. If
    // another kind began to throw, the exception would end the test.
    EXPECT_EQ(run([&] { return std::to_string(o.strictInteger("m")); }), c.strictInteger);
    EXPECT_EQ(show(o.integerOrNone("m")), c.integerOrNone);
    EXPECT_EQ(std::to_string(o.integerOrZero("m")), c.integerOrZero);
    EXPECT_EQ(std::to_string(o.ticketInteger("m")), c.ticketInteger);
    EXPECT_EQ(show(o.amount("m")), c.amount);
    // One side is made a std::string, since two C strings would be compared by address and not by
    // content.
    EXPECT_EQ(o.flag("m") ? "true" : "false", std::string(c.flag));
    EXPECT_EQ(o.integerFlag("m") ? "true" : "false", std::string(c.integerFlag));
  }
}

// The strict kind takes texts only, while the text form takes any present value: 12 is refused by
// one and becomes "12" in the other, and lists and maps come out as compact JSON.
TEST(PanelConversionKinds, StrictTextAndTextForm) {
  const struct {
    const char* value;
    const char* strict;
    const char* form;
  } cases[] = {
      {nullptr, "(default)", "none"},     {"\"a b\"", "a b", "a b"}, {"12", "fail", "12"},
      {"12.5", "fail", "12.5"},           {"true", "fail", "true"},  {"[1,\"x\"]", "fail", "[1,\"x\"]"},
      {"{\"k\":2}", "fail", "{\"k\":2}"},
  };
  for (const auto& c : cases) {
    Json object = Json::object();
    if (c.value) object["m"] = parse(c.value);
    const PanelObject o(object, "Row");
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // The odd default shows that an absent member takes the caller's fallback, where an empty text
    // could also have come from somewhere else.
    EXPECT_EQ(run([&] { return o.strictText("m", "(default)"); }), c.strict);
    EXPECT_EQ(o.textForm("m").value_or("none"), c.form);
  }
}

TEST(PanelConversions, SharedNumberHelpers) {
  const Json comma = "1,280";
  const Json blanks = "   ";
  const Json seven = 7.5;
  // Without the thousands option "1,280" is no number, so the fallback 9 comes back; the next line
  // reads the same text with the option on and gets 1280.
  EXPECT_EQ(panelToNum(&comma, PanelNumber{true, 9, 0}).toInt(), 9);
  EXPECT_EQ(panelToNum(&comma, {}, true).toInt(), 1280);
  // A text of blanks must give the fallback, not 0.
  EXPECT_EQ(panelToNum(&blanks, PanelNumber{true, 4, 0}).toInt(), 4);
  // The same 7.5 stays a decimal here and is cut to 7 by panelToInt on the next line.
  EXPECT_DOUBLE_EQ(panelToNum(&seven).toDouble(), 7.5);
  EXPECT_EQ(panelToInt(&seven), 7);
  EXPECT_EQ(panelToNum(nullptr, PanelNumber{true, 3, 0}).toInt(), 3);

  const Json decimalText = "3.9";
  const Json decimal = 3.9;
  const Json boolean = true;
  // A decimal text gives none, although the number 3.9 is cut to 3 just below. panelToDouble still
  // reads the text in full.
  EXPECT_EQ(panelToNullableInt(&decimalText), std::nullopt);
  EXPECT_EQ(panelToNullableInt(&decimal), 3);
  EXPECT_EQ(panelToNullableInt(&boolean), std::nullopt);
  EXPECT_DOUBLE_EQ(panelToDouble(&decimalText), 3.9);
}

TEST(PanelConversions, MapsAndListsOfMaps) {
  const Json list = parse(R"([{"a":1}, 3, "x", null, {"b":[{"c":2}]}])");
  const auto maps = asPanelStringKeyedMapList(list);
  // Of the five elements only the first and the last are objects. They keep their order, so the
  // nested list is found at index 1.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1]["b"][0]["c"], 2);
  // A single object is not treated as a list of one.
  EXPECT_TRUE(asPanelStringKeyedMapList(parse(R"({"a":1})")).empty());
  EXPECT_FALSE(asPanelStringKeyedMap(parse("[1]")));
  EXPECT_EQ(normalizePanelJsonValue(list), list);
}

// ---- the records ------------------------------------------------------------

TEST(PanelRecords, NoticeIdAsTextFailsTheListTicketAndPlanAbsorbIt) {
  // One bad element fails the whole list, even though the first notice is readable; the list
  // reader drops only elements that are no objects.
  EXPECT_THROW(readPanelList<UserNotice>(parse(R"([{"id":1},{"id":"5"}])")), FormatError);
  EXPECT_EQ(Ticket::fromJson(parse(R"({"id":"5"})")).id, 5);
  // A plan reads its id with the kind that counts true as 1.
  EXPECT_EQ(Plan::fromJson(parse(R"({"id":true})")).id, 1);
}

TEST(PanelRecords, NoticeReadsEveryMember) {
  const UserNotice n = UserNotice::fromJson(parse(
      R"({"id":3,"title":"T","content":"<p>x</p>","show":true,"img_url":"https://i/a.png","tags":["a","b"],
          "created_at":10,"updated_at":11,"extra":{"x":1}})"));
  // `show` arrives as true and is stored as 1, and the unknown member "extra" has no effect.
  EXPECT_EQ(n, (UserNotice{3, "T", "<p>x</p>", 1, "https://i/a.png", {"a", "b"}, 10, 11}));
  // A text is neither a whole number nor a boolean, so "1" leaves the default 0. The other members
  // are absent, which the strict kinds allow.
  EXPECT_EQ(UserNotice::fromJson(parse(R"({"show":"1"})")).show, 0);
  EXPECT_EQ(UserNotice::fromJson(parse(R"({"show":2})")).show, 2);
  // Tags are all or nothing: one element that is no text, or a bare text in place of the list,
  // fails the notice.
  EXPECT_THROW(UserNotice::fromJson(parse(R"({"tags":["a",1]})")), FormatError);
  EXPECT_THROW(UserNotice::fromJson(parse(R"({"tags":"a"})")), FormatError);
  EXPECT_THROW(UserNotice::fromJson(parse(R"({"img_url":5})")), FormatError);
}

TEST(PanelRecords, OrderAmountsAndPlan) {
  const Order o = Order::fromJson(parse(
      R"({"trade_no":2024001,"total_amount":"1,280","actual_amount":"12.9","balance_amount":"abc",
          "surplus_amount":true,"type":"3","period":"month_price","created_at":"1700000000",
          "plan":{"id":"2","name":"Pro","month_price":"1000","speed_limit":null}})"));
  // The number is taken over as text, so a panel that sends the trade number unquoted is still
  // understood.
  EXPECT_EQ(o.tradeNo, "2024001");
  EXPECT_EQ(o.status, 0);
  // The comma is dropped as a thousands separator, and on the next line "12.9" is cut to 12, not
  // rounded to 13.
  EXPECT_EQ(o.totalAmount, 1280);
  EXPECT_EQ(o.actualAmount, 12);
  EXPECT_EQ(o.balanceAmount, std::nullopt);
  // A boolean is no amount: true gives none and not 1, unlike the plan id above.
  EXPECT_EQ(o.surplusAmount, std::nullopt);
  EXPECT_EQ(o.type, 3);
  EXPECT_EQ(o.period, "month_price");
  EXPECT_EQ(o.createdAt, 1700000000);
  ASSERT_TRUE(o.plan);
  EXPECT_EQ(o.plan->id, 2);
  EXPECT_EQ(o.plan->monthPrice, 1000);
  // The null limit reads as none, not as 0.
  EXPECT_EQ(o.plan->speedLimit, std::nullopt);
  EXPECT_THROW(Order::fromJson(parse(R"({"plan":"Pro"})")), FormatError);
  // A null plan counts as absent, while a plan given as text fails the order on the line above.
  EXPECT_FALSE(Order::fromJson(parse(R"({"plan":null})")).plan);
}

TEST(PanelRecords, PaymentMethodWithAndWithoutTheClientsNormalisation) {
  const Json raw = parse(R"({"id":"4","name":"Alipay"})");
  // Read without preparation, the missing fees stay none; after `normalized` they are 0.0. Callers
  // that compare fees must know which of the two ways a record came.
  const PaymentMethod direct = PaymentMethod::fromJson(raw);
  EXPECT_EQ(direct.id, 4);
  // With no "payment" member the name takes its place.
  EXPECT_EQ(direct.payment, "Alipay");
  EXPECT_EQ(direct.handlingFeeFixed, std::nullopt);
  const PaymentMethod normalized = PaymentMethod::fromJson(PaymentMethod::normalized(raw));
  EXPECT_EQ(normalized.handlingFeeFixed, 0.0);
  EXPECT_EQ(normalized.handlingFeePercent, 0.0);
  const PaymentMethod fees =
      PaymentMethod::fromJson(parse(R"({"id":2.7,"payment":"EPay","handling_fee_percent":"1.5","icon":7})"));
  // The id 2.7 is cut to 2, the fee text "1.5" is parsed as a decimal, and the numeric icon
  // becomes text.
  EXPECT_EQ(fees.id, 2);
  EXPECT_EQ(fees.handlingFeePercent, 1.5);
  EXPECT_EQ(fees.icon, "7");
  // The text form prints none as null and an empty name as nothing, and a fee that was not sent
  // shows as null.
  EXPECT_EQ(toText(fees),
            "PaymentMethod(id: 2, name: , payment: EPay, icon: 7, handlingFeeFixed: null, handlingFeePercent: 1.5)");
  // Equal records must have equal hashes, which is checked here with a copy.
  EXPECT_EQ(hashOf(fees), hashOf(PaymentMethod(fees)));
}

TEST(PanelRecords, TicketMessagesMustBeObjectsWithBooleanIsMe) {
  const Ticket t = Ticket::fromJson(parse(R"({"id":1,"subject":"S","level":"2","status":1.9,"reply_status":false,
                "message":[{"message":"hi","created_at":"5","is_me":true}]})"));
  EXPECT_EQ(t.level, 2);
  // Ticket numbers cut 1.9 to 1 and read false as 0, so neither odd value stops the ticket.
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.replyStatus, 0);
  // Stops the test here when there is no list, because the next line looks into the optional.
  ASSERT_TRUE(t.message);
  EXPECT_EQ(t.message->at(0), (TicketMessage{"hi", 5, true}));
  // The first message is fine, but the 3 beside it fails the whole ticket.
  EXPECT_THROW(Ticket::fromJson(parse(R"({"message":[{"message":"x"},3]})")), FormatError);
  // The flag has to be a real boolean; the 1 that other flags accept is refused.
  EXPECT_THROW(Ticket::fromJson(parse(R"({"message":[{"is_me":1}]})")), FormatError);
  EXPECT_THROW(Ticket::fromJson(parse(R"({"subject":5})")), FormatError);
  EXPECT_FALSE(Ticket::fromJson(parse("{}")).message);
}

TEST(PanelRecords, InvitationFiguresByPosition) {
  const InviteData three = InviteData::fromJson(parse(R"({"codes":[{"code":"AB","created_at":"9"}],
                                                         "stat":[4,"250",1234]})"));
  // The code's creation time arrives as the text "9" and is read as an integer.
  EXPECT_EQ(three.codes, (std::vector<InviteCode>{{"AB", 9}}));
  EXPECT_EQ(three.totalInvites(), 4);
  // The text "250" is parsed first and then divided by 100; 1234 on the next line becomes 12.34 in
  // the same way.
  EXPECT_DOUBLE_EQ(three.totalEarned(), 2.5);
  EXPECT_DOUBLE_EQ(three.confirmingCommission(), 12.34);
  // This list ends after three figures, so the rate at position 3 and the commission at position 4
  // read as 0.
  EXPECT_EQ(three.commissionRate(), 0);
  EXPECT_DOUBLE_EQ(three.availableCommission(), 0);
  const InviteData five = InviteData::fromJson(parse(R"({"stat":[0,0,0,"20",1234]})"));
  // The rate "20" is taken as it is, without the division by 100 that the money figures get.
  EXPECT_EQ(five.commissionRate(), 20);
  EXPECT_DOUBLE_EQ(five.availableCommission(), 12.34);
  EXPECT_THROW(InviteData::fromJson(parse(R"({"codes":[1]})")), FormatError);
  // Neither member is a list here, and both are ignored without an error; only elements inside a
  // list of codes are checked.
  EXPECT_TRUE(InviteData::fromJson(parse(R"({"codes":"x","stat":{"a":1}})")).codes.empty());
}

TEST(PanelRecords, TrafficRowRateAndRoundTrip) {
  // An absent rate, an unreadable text and a list all give 1.0, while a number in a text with
  // blanks around it is read.
  EXPECT_EQ(TrafficLog::fromJson(parse(R"({"record_at":1,"u":2,"d":3})")).serverRate, 1.0);
  EXPECT_EQ(TrafficLog::fromJson(parse(R"({"server_rate":"fast"})")).serverRate, 1.0);
  EXPECT_EQ(TrafficLog::fromJson(parse(R"({"server_rate":" 1.5 "})")).serverRate, 1.5);
  EXPECT_EQ(TrafficLog::fromJson(parse(R"({"server_rate":[2]})")).serverRate, 1.0);
  // The counters are strict, so a quoted "2" fails the row although the rate next to it would
  // accept a text.
  EXPECT_THROW(TrafficLog::fromJson(parse(R"({"u":"2"})")), FormatError);
  const TrafficLog row{1700000000, 5, 6, 0.5};
  // Comparing the whole text also fixes the order of the members and the form of the numbers. The
  // value 0.5 is exact in binary, so its printed form is not in doubt.
  EXPECT_EQ(row.toJson().dump(), R"({"record_at":1700000000,"u":5,"d":6,"server_rate":0.5})");
  EXPECT_EQ(TrafficLog::fromJson(row.toJson()), row);
  EXPECT_EQ(row.recordDate().toSecsSinceEpoch(), 1700000000);
}

TEST(PanelRecords, SubscriptionResetDayUrlAndPlanName) {
  const UserSubscribe s = UserSubscribe::fromJson(
      parse(R"({"plan_id":"3","token":123,"reset_day":0,"subscribe_url":"  https://p/s?token=x  ",
                "plan":{"name":"Gold"},"u":1.5,"d":true,"balance":"abc"})"));
  EXPECT_EQ(s.planId, 3);
  EXPECT_EQ(s.token, "123");
  // The given 0 becomes 31, while the empty object further down leaves the day unset.
  EXPECT_EQ(s.resetDay, 31);
  EXPECT_EQ(s.subscribeUrl, "https://p/s?token=x");
  EXPECT_EQ(s.planName(), "Gold");
  // The number 1.5 is cut to 1, but true gives none, because this kind does not count booleans.
  EXPECT_EQ(s.u, 1);
  EXPECT_EQ(s.d, std::nullopt);
  EXPECT_EQ(s.balance, std::nullopt);
  EXPECT_EQ(UserSubscribe::fromJson(parse("{}")).resetDay, std::nullopt);
  EXPECT_EQ(UserSubscribe::fromJson(parse(R"({"subscribe_url":"   "})")).subscribeUrl, std::nullopt);
  // A plan given as text is dropped, so the name is built from the id 7.
  EXPECT_EQ(UserSubscribe::fromJson(parse(R"({"plan_id":7,"plan":"x"})")).planName(), "套餐 7");
  // The writer gives all thirteen members, and reading them back gives the same record.
  const Json written = s.toJson();
  EXPECT_EQ(written.size(), 13u);
  // The first key follows the writer's order of assignment, not the alphabet, in which "balance"
  // would come first.
  EXPECT_EQ(written.begin().key(), "plan_id");
  // None is written as null and not left out, which the count of members above depends on.
  EXPECT_TRUE(written["d"].is_null());
  // Works because the first read already settled the odd values: the day is now 31 and the address
  // is trimmed, and a second read leaves both alone.
  EXPECT_EQ(UserSubscribe::fromJson(written), s);
}

TEST(PanelRecords, SignInResultAdminFlag) {
  // Token and auth_data are absent here and read as empty texts, so the cases can look at the
  // admin flag alone.
  EXPECT_TRUE(LoginResult::fromJson(parse(R"({"is_admin":1})")).isAdmin);
  EXPECT_FALSE(LoginResult::fromJson(parse(R"({"is_admin":2})")).isAdmin);
  EXPECT_FALSE(LoginResult::fromJson(parse(R"({"is_admin":"1"})")).isAdmin);
  EXPECT_THROW(LoginResult::fromJson(parse(R"({"auth_data":5})")), FormatError);
  // A refused member's value stays out of the message: it may be a secret.
  try {
    LoginResult::fromJson(parse(R"({"token":["s3cr3t-token"]})"));
    // Without this line the test would pass silently if the reader stopped throwing.
    ADD_FAILURE() << "a token that is no text was read";
  } catch (const FormatError& e) {
    // The exact text shows what a refusal may contain: the record, the member, the expected kind
    // and the JSON type that came.
    EXPECT_EQ(std::string(e.what()), "LoginResult.token: expected a text, got array");
  }
  const LoginResult r{"tok", true, "Bearer x"};
  // The flag is written as 1 and not as true; the reader accepts both, so the record survives the
  // round trip below.
  EXPECT_EQ(r.toJson().dump(), R"({"token":"tok","is_admin":1,"auth_data":"Bearer x"})");
  EXPECT_EQ(LoginResult::fromJson(r.toJson()), r);
}

TEST(PanelRecords, GuestConfigFlagsAndFallbackMembers) {
  // The loose flag accepts blanks around a text and any letter case, which the admin flag above
  // does not.
  for (const char* truthy : {"1", "\"1\"", "\" TRUE \"", "true"}) {
    EXPECT_TRUE(GuestConfig::fromJson(parse(std::string(R"({"is_email_verify":)") + truthy + "}")).isEmailVerify)
        << truthy;
  }
  // Null counts as absent, so the reader looks for "isEmailVerify", finds none and ends at false.
  for (const char* falsy : {"2", "\"yes\"", "null"}) {
    EXPECT_FALSE(GuestConfig::fromJson(parse(std::string(R"({"is_email_verify":)") + falsy + "}")).isEmailVerify)
        << falsy;
  }
  const GuestConfig camel =
      GuestConfig::fromJson(parse(R"({"isEmailVerify":1,"isInviteForce":"true","logo":" https://l/logo.png ",
                "email_whitelist_suffix":["a.com",5]})"));
  // All three fallback names are used at once, the logo address is trimmed, and the suffix 5 is
  // turned into text instead of being refused.
  EXPECT_EQ(camel, (GuestConfig{{"a.com", "5"}, true, true, "https://l/logo.png"}));
  // A suffix given as a bare text is ignored and not taken as a list of one.
  EXPECT_EQ(GuestConfig::fromJson(parse(R"({"email_whitelist_suffix":"a.com"})")), GuestConfig{});
  EXPECT_THROW(GuestConfig::fromJson(parse(R"({"logo_url":1})")), FormatError);
}

TEST(PanelRecords, UserCommonConfig) {
  EXPECT_EQ(UserCommConfig::fromJson(parse("{}")), UserCommConfig{});
  EXPECT_EQ(UserCommConfig::fromJson(parse("{}")).currencySymbol, "¥");
  // "currency" must be a text but leaves no trace in the record, as the comparison with only three
  // members shows.
  EXPECT_EQ(UserCommConfig::fromJson(parse(R"({"withdraw_methods":["USDT"],"currency_symbol":"$",
                                                "withdraw_close":1,"currency":"USD"})")),
            (UserCommConfig{{"USDT"}, "$", true}));
  // Even a member that is not kept can fail the read.
  EXPECT_THROW(UserCommConfig::fromJson(parse(R"({"currency":1})")), FormatError);
  EXPECT_THROW(UserCommConfig::fromJson(parse(R"({"withdraw_methods":[1]})")), FormatError);
}

// Every record's reader over an object whose every member has the wrong
// type: the reader either reads it with the members' defaults or throws
// FormatError, never anything else.
TEST(PanelRecords, EveryMemberOfTheWrongTypeIsAbsorbedOrRefused) {
  // The samples cover the JSON types; 1e308 is a finite double far outside the 64-bit range, so
  // cutting it to an integer must be handled and not overflow.
  for (const char* odd : {"null", "true", "-1.5", "\"x\"", "[]", "{}", "[{\"a\":[]}]", "1e308"}) {
    Json object = Json::object();
    // The keys of the different records are put into one object, so the same object can be given
    // to each reader and its members are present with the odd value.
    for (const char* key : {"id",
                            "title",
                            "content",
                            "show",
                            "img_url",
                            "tags",
                            "created_at",
                            "updated_at",
                            "transfer_enable",
                            "name",
                            "month_price",
                            "capacity_limit",
                            "trade_no",
                            "status",
                            "total_amount",
                            "type",
                            "period",
                            "plan",
                            "payment",
                            "icon",
                            "handling_fee_fixed",
                            "subject",
                            "level",
                            "reply_status",
                            "message",
                            "is_me",
                            "codes",
                            "stat",
                            "code",
                            "record_at",
                            "u",
                            "d",
                            "server_rate",
                            "plan_id",
                            "token",
                            "expired_at",
                            "email",
                            "subscribe_url",
                            "reset_day",
                            "is_admin",
                            "auth_data",
                            "email_whitelist_suffix",
                            "is_email_verify",
                            "logo_url",
                            "withdraw_methods",
                            "currency_symbol",
                            "withdraw_close",
                            "currency"}) {
      object[key] = parse(odd);
    }
    SCOPED_TRACE(odd);
    // Swallows only FormatError. Any other exception, for instance a type error of the JSON
    // library, leaves the lambda and fails the test.
    const auto readOrRefuse = [&](auto read) {
      try {
        read();
      } catch (const FormatError&) {
      }
    };
    readOrRefuse([&] { UserNotice::fromJson(object); });
    readOrRefuse([&] { Plan::fromJson(object); });
    readOrRefuse([&] { Order::fromJson(object); });
    // Goes through the preparation first, so both steps see the odd members.
    readOrRefuse([&] { PaymentMethod::fromJson(PaymentMethod::normalized(object)); });
    readOrRefuse([&] { Ticket::fromJson(object); });
    readOrRefuse([&] { TicketMessage::fromJson(object); });
    // The figures are converted only on access, so reading alone would not reach that code;
    // planName is called below for the same reason.
    readOrRefuse([&] { InviteData::fromJson(object).availableCommission(); });
    readOrRefuse([&] { TrafficLog::fromJson(object); });
    readOrRefuse([&] { UserSubscribe::fromJson(object).planName(); });
    readOrRefuse([&] { LoginResult::fromJson(object); });
    readOrRefuse([&] { GuestConfig::fromJson(object); });
    readOrRefuse([&] { UserCommConfig::fromJson(object); });
  }
  // With anything but an object there are no members to fall back on, so even the most lenient
  // reader throws.
  EXPECT_THROW(Plan::fromJson(parse("[1]")), FormatError);
}

// ---- the answer body ---------------------------------------------------------

TEST(PanelBody, RefusesWhatIsNotJsonAndSaysWhy) {
  // Each row pairs a body with a fragment of the message it must cause; only the fragment is
  // compared, so the wording around it may change.
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {"<!DOCTYPE html><html><body>502 Bad Gateway</body></html>", "web page"},
      {"  <html>blocked</html>", "web page"},
      {R"({"data":[{"id":1},{"id":2)", "ends before"},
      {"", "empty"},
      {"{\"data\": tru}", "not JSON"},
      {std::string(300, '[') + std::string(300, ']'), "nests too deep"},
      {std::string(kMaxPanelBodyBytes + 1, ' '), "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    const auto data = panelResponseData(c.body);
    // Stops the test before error() is called, which is undefined on a result that holds a value.
    ASSERT_FALSE(data) << c.error;
    EXPECT_NE(data.error().find(c.error), std::string::npos) << data.error();
  }
  // The parser's excerpt of the body never reaches the message: it may be
  // a token.
  const auto token = panelResponseData(R"({"token":"sub-token-secret"x})");
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().find("not JSON"), std::string::npos) << token.error();
  EXPECT_EQ(token.error().find("sub-token-secret"), std::string::npos) << token.error();
  // A body that is valid JSON but no object has its own message, which names the type that came.
  EXPECT_EQ(panelResponseData("[1]").error(), "The panel's answer is a JSON array, not an object");
  EXPECT_EQ(*panelResponseData(R"({"data":{"a":1}})"), parse(R"({"a":1})"));
  // A missing "data" is not an error: the call succeeds with null, and the caller has to tell that
  // apart from a refusal.
  EXPECT_TRUE(panelResponseData(R"({"message":"ok"})")->is_null());
}

}  // namespace
}  // namespace norvane::panel
