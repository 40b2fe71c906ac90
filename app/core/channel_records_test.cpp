/*
 * Pins down the wire form of the channel records: which lines are accepted, how missing, null and
 * fractional values are read, and which keys and words are written. Inputs are mostly raw JSON
 * text, so the readers are held to the spelling on the wire and not to whatever toJson writes. Bad
 * input must end in a FormatError, seen either directly or as an empty result of tryRead.
 */
#include "app/core/channel_records.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(ActionResultTest, ReadsAnswerLines) {
  struct Case {
    const char* line;
    bool ok;
    // Compared only for accepted lines; in the rejected rows it is a filler.
    ResultType code;
  };
  // In order: code missing, null, -1 and the refused 1, then an unknown method, no method at all,
  // and an id that is not a text.
  const Case cases[] = {
      {R"({"id":"a#1","method":"getProxies","data":{}})", true, ResultType::success},
      {R"({"id":"a#1","method":"getProxies","data":{},"code":null})", true, ResultType::success},
      {R"({"id":"a#1","method":"getConfig","data":"bad","code":-1})", true, ResultType::error},
      {R"({"id":"a#1","method":"getConfig","data":"bad","code":1})", false, ResultType::success},
      {R"({"id":"a#1","method":"noSuchMethod","data":null})", false, ResultType::success},
      {R"({"id":"a#1","data":null})", false, ResultType::success},
      {R"({"id":7,"method":"getProxies"})", false, ResultType::success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = tryRead([&] { return ActionResult::fromJson(Json::parse(c.line)); });
    // Has to be an ASSERT: after a mismatch the code below would read a result that may be empty.
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->code, c.code);
    }
  }
}

TEST(ActionResultTest, ErrorAnswerBecomesErrorResultWithDataText) {
  const auto text = ActionResult::fromJson(Json::parse(R"({"method":"getConfig","data":"no file","code":-1})"));
  EXPECT_EQ(text.toResult(), fail("no file"));
  const auto object = ActionResult::fromJson(Json::parse(R"({"method":"getConfig","data":{"a":1},"code":-1})"));
  // The object becomes the message in compact form, without spaces.
  EXPECT_EQ(object.toResult().error().textStd(), R"({"a":1})");
  const auto ok = ActionResult::fromJson(Json::parse(R"({"method":"getConfig","data":{"a":1}})"));
  // The line has no code, so it counts as a success and the data comes through as JSON, not as
  // text.
  EXPECT_EQ(ok.toResult(), Outcome<Json>(Json{{"a", 1}}));
}

TEST(ActionTest, ParameterRecordsTravelAsJsonText) {
  // The parameters are dumped to text first, so the line holds JSON inside a JSON string and its
  // data must be parsed a second time.
  const Action action{ActionMethod::changeProxy, ChangeProxyParams{"G", "P"}.toJson().dump(), "changeProxy#1x"};
  const Json line = Json::parse(action.toJson().dump());
  ASSERT_TRUE(line["data"].is_string());
  EXPECT_EQ(Json::parse(line["data"].get<std::string>()), (Json{{"group-name", "G"}, {"proxy-name", "P"}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  // Holds only while Json keeps insertion order; sorted keys would come out as data, id, method.
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "data", "id"}));
}

TEST(UpdateParamsTest, WritesEveryKeyWithWireWords) {
  UpdateParams params;
  params.mixedPort = 7890;
  params.mode = Mode::global;
  const Json json = params.toJson();
  EXPECT_EQ(json["external-controller"], "");
  EXPECT_EQ(json["mode"], "global");
  EXPECT_EQ(json["find-process-mode"], "off");
  EXPECT_EQ(json["log-level"], "info");
  // The count catches a key that was added or dropped but is not named in the checks above.
  EXPECT_EQ(json.size(), 10u);
  params.externalController = ExternalControllerStatus::open;
  // The open state is written as an address and not as the member's name, so this field must go
  // through enumWord.
  EXPECT_EQ(params.toJson()["external-controller"], "127.0.0.1:9090");
}

TEST(DelayTest, TruncatesValueAndKeepsMissingValueAbsent) {
  // Cut, not rounded: 123.9 would round to 124.
  EXPECT_EQ(Delay::fromJson(Json::parse(R"({"name":"n","url":"u","value":123.9})")).value, 123);
  EXPECT_EQ(Delay::fromJson(Json::parse(R"({"name":"n","url":"u"})")).value, std::nullopt);
  EXPECT_THROW(Delay::fromJson(Json::parse(R"({"url":"u"})")), FormatError);
  std::string text;
  appendText(text, Delay{"n", "u", 5});
  // This is the record's text form and not its JSON: a value that is present is printed bare, and
  // texts have no quotes.
  EXPECT_EQ(text, "Delay(name: n, url: u, value: 5)");
}

TEST(ExternalProviderTest, ReadsMinimalAndFullObjects) {
  const auto minimal = ExternalProvider::fromJson(Json::parse(
      R"({"name":"p","type":"Proxy","count":3.7,"vehicle-type":"HTTP","update-at":"2024-05-06T07:08:09.123456Z"})"));
  EXPECT_EQ(minimal.path, std::nullopt);
  EXPECT_EQ(minimal.subscriptionInfo, std::nullopt);
  EXPECT_FALSE(minimal.isUpdating);
  EXPECT_EQ(minimal.count, 3);
  // Of the six digits .123456 the first three remain, as QDateTime holds milliseconds.
  EXPECT_EQ(minimal.updateAt.toUTC().time().msec(), 123);

  const auto full = ExternalProvider::fromJson(
      Json::parse(R"({"name":"p","type":"Rule","path":"/x","count":1,"subscription-info":{"Upload":1,"Total":9.5},)"
                  R"("vehicle-type":"File","update-at":"2024-05-06T07:08:09+02:00"})"));
  // Download and Expire are missing from the input and become 0; the Total of 9.5 is cut to 9.
  EXPECT_EQ(full.subscriptionInfo, (SubscriptionInfo{1, 0, 9, 0}));
  EXPECT_EQ(full.path, "/x");
  const Json written = full.toJson();
  // Read as "Upload" but written as "upload": the two directions use different keys.
  EXPECT_EQ(written["subscription-info"]["upload"], 1);
  // Only the written time is fed back, in a fresh minimal object. QDateTime compares instants, so
  // the check is that the text written for the +02:00 time still names the same moment.
  EXPECT_EQ(ExternalProvider::fromJson(Json{{"name", "p"},
                                            {"type", "Rule"},
                                            {"count", 1},
                                            {"vehicle-type", "File"},
                                            {"update-at", written["update-at"]}})
                .updateAt,
            full.updateAt);

  // The first object lacks the count; the second has a time that cannot be parsed.
  for (const char* bad : {R"({"name":"p","type":"Proxy","vehicle-type":"HTTP","update-at":"2024-05-06T07:08:09Z"})",
                          R"({"name":"p","type":"Proxy","count":1,"vehicle-type":"HTTP","update-at":"yesterday"})"}) {
    EXPECT_THROW(ExternalProvider::fromJson(Json::parse(bad)), FormatError) << bad;
  }
}

TEST(CoreEventTest, ReadsKnownTypesOnly) {
  EXPECT_EQ(CoreEvent::fromJson(Json::parse(R"({"type":"loaded","data":"p"})")),
            (CoreEvent{CoreEventType::loaded, "p"}));
  // An unknown type is refused and not mapped to the default, log.
  EXPECT_THROW(CoreEvent::fromJson(Json::parse(R"({"type":"other","data":"p"})")), FormatError);
}

}  // namespace
}  // namespace norvane
