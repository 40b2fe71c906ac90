/*
 * Checks the TXT reader and the host normalizer with fixed inputs and their expected results.
 * Where a test loops over rows, the input is streamed into the message, so a failing row names
 * itself. No network or shared state is involved, and the tests can run in any order.
 */
#include "app/panel/txt_record_reader.h"

#include <gtest/gtest.h>

#include "app/panel/api_host_utils.h"

namespace norvane::panel {
namespace {

TEST(TxtRecordReaderTest, AnswerDataIsReadFromItsQuotedStrings) {
  // The first row is one JSON text cut into two quoted strings in the middle of its list. The last
  // two show that empty strings add nothing and that "" alone gives an empty text.
  const struct {
    const char* data;
    const char* text;
  } cases[] = {
      {R"("{\"h\":[\"https://a.example\"," "\"https://b.example\"]}")",
       R"({"h":["https://a.example","https://b.example"]})"},
      {"  https://plain.example/api  ", "https://plain.example/api"},
      {"'https://single.example'", "https://single.example"},
      {R"("" "x\\y\/z")", R"(x\y/z)"},
      {R"("")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TxtRecordReader::decodeAnswerData(c.data), c.text) << c.data;
}

TEST(TxtRecordReaderTest, HostsComeFromJsonScriptLikeOrPlainText) {
  const struct {
    const char* payload;
    QStringList hosts;
  } cases[] = {
      {R"({"h":["https://a.example/","ftp://no.example","https://a.example/","http://b.example"]})",
       {"https://a.example/", "http://b.example"}},
      {R"({"h":"https://one.example"})", {"https://one.example"}},
      {R"({ h : ['https://js1.example','https://js2.example'] })", {"https://js1.example", "https://js2.example"}},
      {"hosts: https://x.example/api,HTTP://Y.example]", {"https://x.example/api", "HTTP://Y.example"}},
      {R"({"h":[]} but https://after.example)", {"https://after.example"}},
      {"nothing here", {}},
      {"https://", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TxtRecordReader::extractHosts(c.payload), c.hosts) << c.payload;
}

TEST(TxtRecordReaderTest, ResolverRepliesKeepTxtRecordsOnly) {
  // Of the six elements three stay: the record of type 5, the empty data and the number 7 are
  // dropped.
  auto reply = TxtRecordReader::readResolverReply(
      R"({"Status":0,"Answer":[{"type":5,"data":"cname.example."},{"data":"\"untyped\""},
          {"type":16,"data":"\"a\" \"b\""},{"type":16,"data":""},7,{"type":"16","data":"text type"}]})");
  EXPECT_TRUE(reply.answered);
  EXPECT_EQ(reply.payloads, QStringList({"untyped", "ab", "text type"}));
  reply = TxtRecordReader::readResolverReply(R"({"Status":3})");
  EXPECT_TRUE(reply.answered);
  EXPECT_TRUE(reply.payloads.isEmpty());
  for (const char* broken : {"<html></html>", "[1,2]", R"({"Answer":)", ""}) {
    EXPECT_FALSE(TxtRecordReader::readResolverReply(broken).answered) << broken;
  }
}

TEST(ApiHostUtilsTest, OnlyHttpAndHttpsHostsStayInOrderWithoutExactRepeats) {
  // Trimming makes the first and the fourth entry equal, so one goes; a trailing slash or an
  // upper-case scheme counts as a different host.
  EXPECT_EQ(ApiHostUtils::normalizeAndDedupeApiHosts({" https://a.example ", "https://a.example/", "HTTPS://a.example",
                                                      "https://a.example", "", "mailto:x@y", "https://", "a.example",
                                                      "http://[::1]:8080"}),
            QStringList({"https://a.example", "https://a.example/", "HTTPS://a.example", "http://[::1]:8080"}));
}

}  // namespace
}  // namespace norvane::panel
