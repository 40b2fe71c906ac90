/*
 * Exercises the log from end to end: parsing levels, deciding whether a message is wanted,
 * publishing to subscribers, printing, the library loggers and the fatal exit. LogTest holds a
 * subscription, so a test can log and then drain the events it caused, while the plain tests
 * manage level and subscription themselves. The current level, the time zone and the colour
 * variables belong to the whole process, so a change to them must be undone before later tests
 * run.
 */
#include "Harlix/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "Harlix/component/settings/settings.h"
#include "Harlix/log/bridge.h"
#include "Harlix/log/printer.h"
#include "Harlix/testing/testing.h"

namespace harlix::log {
namespace {

using common::observable::Subscription;

void SetLevel(LogLevel level) { component::settings::Engine().SetLevel(level); }

// Takes the events already waiting and stops at the first empty read, so it does not block. Tests
// drain right after logging and thus rely on Log publishing before it returns.
std::vector<Event> Drain(const Subscription<Event>& sub) {
  std::vector<Event> out;
  while (auto e = sub->TryRecv()) out.push_back(*e);
  return out;
}

// Subscribes for one test and restores the level afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { sub_ = *Subscribe(); }
  void TearDown() override {
    UnSubscribe(sub_);
    SetLevel(LogLevel::kInfo);
  }
  Subscription<Event> sub_;
};

TEST(LogLevelTest, TextForms) {
  struct Case {
    std::string text;
    int want;  // -1: "invalid log-level"
  } cases[] = {{"debug", 0},  {"INFO", 1},  {"WARNING", 2}, {"Warning", 2}, {"error", 3},
               {"silent", 4}, {"warn", -1}, {"", -1},       {"fatal", -1},  {"info ", -1}};
  for (const auto& c : cases) {
    auto l = ParseLogLevel(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(l.has_value()) << c.text;
      EXPECT_EQ(l.error().Text(), "invalid log-level");
    } else {
      ASSERT_TRUE(l.has_value()) << c.text;
      EXPECT_EQ(l->value, c.want);
    }
  }
  const char* names[] = {"debug", "info", "warning", "error", "silent"};
  for (int v = 0; v < 5; ++v) EXPECT_EQ(LogLevel(v).String(), names[v]);
  // A number outside the five levels can still be held by a LogLevel; its text, and so an event's
  // Type, is then "unknown".
  EXPECT_EQ(LogLevel(7).String(), "unknown");
  EXPECT_EQ((Event{LogLevel(7), "x"}).Type(), "unknown");
  // Holds only while tests that change the level set it back to info, since they share one
  // process.
  EXPECT_EQ(Level(), LogLevel::kInfo);
}

TEST_F(LogTest, EveryMessageReachesTheStreamOnlySomeArePrinted) {
  struct Case {
    LogLevel current;
    std::vector<std::string> printed;
  } cases[] = {
      {LogLevel::kDebug, {"d 1", "i 2", "w 3", "e 4"}},
      {LogLevel::kWarning, {"w 3", "e 4"}},
      {LogLevel::kSilent, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.String());
    SetLevel(c.current);
    // Lines still queued from earlier work would otherwise be written by the writer thread into
    // the captured output.
    FlushOutput();
    ::testing::internal::CaptureStdout();
    Debugln("d %d", 1);
    Infoln("i %d", 2);
    Warnln("w %d", 3);
    Errorln("e %d", 4);
    // The writer thread may not have run yet; flushing here puts the four lines into the capture
    // before it is read.
    FlushOutput();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> printed;
    // Steps over the five characters of msg=" and takes the text up to the next quote. This finds
    // only quoted messages, which works because the test messages contain a blank: msg="i 2"
    // yields "i 2".
    for (size_t pos = 0; (pos = out.find("msg=\"", pos)) != std::string::npos; pos += 5) {
      printed.push_back(out.substr(pos + 5, out.find('"', pos + 5) - pos - 5));
    }
    EXPECT_EQ(printed, c.printed);

    auto events = Drain(sub_);
    ASSERT_EQ(events.size(), 4u);
    const char* want[] = {"d 1", "i 2", "w 3", "e 4"};
    for (int i = 0; i < 4; ++i) {
      // The messages were logged from debug to error, so an event's index equals its level value,
      // 0 to 3.
      EXPECT_EQ(events[i].log_level.value, i);
      EXPECT_EQ(events[i].payload, want[i]);
    }
  }
}

TEST_F(LogTest, SubscribersSeeOnlyLaterEventsInOrder) {
  // Silent stops the printing only; the events counted below still arrive.
  SetLevel(LogLevel::kSilent);
  Infoln("before");
  auto late = *Subscribe();
  Infoln("after %s", "one");
  Errorln("after %s", "two");
  auto got = Drain(late);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "after one");
  EXPECT_EQ(got[1].payload, "after two");
  // The fixture subscribed before "before" was logged, so its own queue holds that message as well
  // as the two later ones.
  EXPECT_EQ(Drain(sub_).size(), 3u);
  UnSubscribe(late);
  UnSubscribe(late);  // the second call finds nothing
  EXPECT_TRUE(late->closed());
}

// A line is wanted while it is printed or while anyone reads the stream,
// and no longer once the last reader has gone (twice over: an unsubscribe
// that finds nothing must not count twice).
TEST(LogWantedTest, PrintedOrRead) {
  struct Case {
    LogLevel current, line;
    bool subscribed, want;
  };
  const Case cases[] = {
      {LogLevel::kInfo, LogLevel::kInfo, false, true},   {LogLevel::kWarning, LogLevel::kInfo, false, false},
      {LogLevel::kWarning, LogLevel::kInfo, true, true}, {LogLevel::kSilent, LogLevel::kError, false, false},
      {LogLevel::kSilent, LogLevel::kDebug, true, true},
  };
  for (const Case& c : cases) {
    SetLevel(c.current);
    // Stays empty in the unsubscribed cases, and the check further down uses that to skip the
    // unsubscribing.
    Subscription<Event> sub;
    if (c.subscribed) sub = *Subscribe();
    EXPECT_EQ(Wanted(c.line), c.want) << c.current.String() << " " << c.line.String() << " " << c.subscribed;
    if (sub) {
      UnSubscribe(sub);
      UnSubscribe(sub);
      // With the reader gone only printing counts. The silent case is excluded by name, as in the
      // row with kSilent current and kDebug logged, which falls from wanted to unwanted.
      EXPECT_EQ(Wanted(c.line), c.line >= c.current && c.current != LogLevel::kSilent);
    }
  }
  SetLevel(LogLevel::kInfo);
}

// A message that nobody prints or reads is not formatted: the text of its
// arguments is never asked for. Formatting every debug line on a
// connection's path was measurable work at the default level.
TEST(LogFormattingTest, OnlyWantedMessagesAreFormatted) {
  // An argument that counts how often its text is requested. It holds a pointer because the log
  // calls take their arguments by const reference and String is const, yet the count must reach
  // the test.
  struct Counted {
    int* made;
    std::string String() const {
      ++*made;
      return "arg";
    }
  };
  struct Case {
    LogLevel current;
    bool subscribed;
    int debug_made, warning_made;
  };
  // At info without a reader the debug line is skipped and the warning formatted, hence 0 and 1.
  // At silent a single subscriber is enough to have both formatted.
  const Case cases[] = {
      {LogLevel::kInfo, false, 0, 1},
      {LogLevel::kDebug, false, 1, 1},
      {LogLevel::kSilent, false, 0, 0},
      {LogLevel::kSilent, true, 1, 1},
  };
  for (const Case& c : cases) {
    SetLevel(c.current);
    Subscription<Event> sub;
    if (c.subscribed) sub = *Subscribe();
    int debug_made = 0, warning_made = 0;
    Debugln("debug %s", Counted{&debug_made});
    Warnln("warning %v", Counted{&warning_made});
    EXPECT_EQ(debug_made, c.debug_made) << c.current.String() << " " << c.subscribed;
    EXPECT_EQ(warning_made, c.warning_made) << c.current.String() << " " << c.subscribed;
    if (sub) {
      const std::vector<Event> got = Drain(sub);
      // The subscribed row runs at silent, so these two events also show that the stream ignores
      // the current level.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].payload, "debug arg");
      UnSubscribe(sub);
    }
  }
  SetLevel(LogLevel::kInfo);
}

TEST_F(LogTest, StalledSubscriberDoesNotStallLogging) {
  SetLevel(LogLevel::kSilent);
  // Nobody reads during the loop. The queue keeps "n 0" to "n 199" and the remaining 300 events
  // are dropped for this subscriber: the oldest survive, not the newest.
  for (int i = 0; i < 500; ++i) Debugln("n %d", i);
  auto got = Drain(sub_);
  ASSERT_EQ(got.size(), common::observable::kSubscriberCapacity);
  EXPECT_EQ(got.back().payload, "n 199");
  // Draining made room again, so a subscriber that fell behind receives new events without
  // subscribing anew.
  Debugln("again");
  EXPECT_EQ(Drain(sub_).front().payload, "again");
}

TEST_F(LogTest, BridgeLoggers) {
  SetLevel(LogLevel::kSilent);
  // The calls are captureless lambdas, so they convert to plain function pointers and one table
  // can cover both loggers and the plain and context variants.
  struct Case {
    const ContextLogger* logger;
    void (*call)(const ContextLogger&);
    LogLevel want;
  } cases[] = {
      {&LibraryLogger(), [](const ContextLogger& l) { l.Trace({"t"}); }, LogLevel::kDebug},
      {&LibraryLogger(), [](const ContextLogger& l) { l.TraceContext(nullptr, {"t"}); }, LogLevel::kDebug},
      {&LibraryLogger(), [](const ContextLogger& l) { l.Debug({"d"}); }, LogLevel::kDebug},
      {&LibraryLogger(), [](const ContextLogger& l) { l.InfoContext(nullptr, {"i"}); }, LogLevel::kInfo},
      {&LibraryInfoToDebugLogger(), [](const ContextLogger& l) { l.InfoContext(nullptr, {"i"}); }, LogLevel::kDebug},
      {&LibraryInfoToDebugLogger(), [](const ContextLogger& l) { l.Warn({"w"}); }, LogLevel::kWarning},
      {&LibraryLogger(), [](const ContextLogger& l) { l.WarnContext(nullptr, {"w"}); }, LogLevel::kWarning},
      {&LibraryInfoToDebugLogger(), [](const ContextLogger& l) { l.ErrorContext(nullptr, {"e"}); }, LogLevel::kError},
      {&LibraryLogger(), [](const ContextLogger& l) { l.Error({"e"}); }, LogLevel::kError},
  };
  for (const auto& c : cases) {
    c.call(*c.logger);
    auto got = Drain(sub_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].log_level, c.want) << got[0].payload;
  }
  // Percent signs pass through unformatted; blanks only between two non-texts.
  LibraryLogger().Warn({"100% done %d", 1, 2, "x", 3});
  // The leading text joins 1 directly, 1 and 2 are two non-texts and get a blank, and "x" joins
  // its neighbours on both sides.
  EXPECT_EQ(Drain(sub_).at(0).payload, "100% done %d1 2x3");
}

TEST_F(LogTest, TaskFailuresAreLoggedAsErrors) {
  // The engine starts the runtime with LogTaskFailure as its failure
  // handler; a test program's runtime has none, so the handler is called
  // here as the runtime calls it.
  LogTaskFailure("task exploding failed: boom");
  // Reads through the awaiting Recv instead of TryRecv; the deadline of five seconds keeps a
  // missing event from hanging the test.
  auto e = testing::RunTask(sub_->Recv(Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->log_level, LogLevel::kError);
  EXPECT_EQ(e->payload, "task exploding failed: boom");
}

TEST(PrinterTest, LineForm) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  // 2021-03-04T05:06:07.000000089 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1614834367)) + std::chrono::nanoseconds(89);
  // POSIX zone strings count west as positive, so their sign is the reverse of the printed one:
  // "XST-05:30" lies east, and 05:06:07 UTC becomes 10:36:07+05:30, while "XST+03" gives
  // 02:06:07-03:00.
  struct Case {
    std::string tz;
    PrintLevel level;
    std::string msg;
    bool colour;
    std::string want;
  } cases[] = {
      {"UTC0", PrintLevel::kInfo, "[DNS] hello world", false,
       "time=2021-03-04T05:06:07.000000089Z level=info msg=\"[DNS] hello world\"\n"},
      {"XST-05:30", PrintLevel::kWarning, "plain", false,
       "time=2021-03-04T10:36:07.000000089+05:30 level=warning msg=plain\n"},
      {"XST+03", PrintLevel::kError, "a=b", false,
       "time=2021-03-04T02:06:07.000000089-03:00 level=error msg=\"a=b\"\n"},
      {"UTC0", PrintLevel::kFatal, "", true,
       "time=2021-03-04T05:06:07.000000089Z level=\x1b[31mfatal\x1b[0m msg=\"\"\n"},
      {"UTC0", PrintLevel::kDebug, "tab\there", false,
       "time=2021-03-04T05:06:07.000000089Z level=debug msg=\"tab\\there\"\n"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz.c_str(), 1);
    // localtime_r need not reread TZ on its own, so the new zone is loaded explicitly.
    tzset();
    EXPECT_EQ(FormatLine(t, c.level, c.msg, c.colour), c.want);
  }
  // An unset TZ and an empty one are different settings, so the variable is removed again when it
  // was not there before.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PrinterTest, ColourSwitches) {
  // A null pointer means the variable is unset, which differs from "". The rows show that NO_COLOR
  // beats FORCE_COLOR, that an empty NO_COLOR counts as unset, and that FORCE_COLOR "0" forces
  // nothing.
  struct Case {
    const char* no_color;
    const char* force_color;
    bool terminal;
    bool want;
  } cases[] = {
      {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, true, false},
      {nullptr, "1", false, true},    {nullptr, "0", false, false},     {"1", "1", false, false},
      {"", nullptr, true, true},
  };
  for (const auto& c : cases) {
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    c.force_color ? setenv("FORCE_COLOR", c.force_color, 1) : unsetenv("FORCE_COLOR");
    EXPECT_EQ(ColourFromEnvironment(c.terminal), c.want);
  }
  unsetenv("NO_COLOR");
  unsetenv("FORCE_COLOR");
}

// The fatal line comes out after every line queued before it, although the
// process ends at once (standard output is sent to the checked error output).
TEST(FatalTest, WritesQueuedLinesThenItsOwnAndExitsWithStatusOne) {
  // The threadsafe style runs the test program anew for the child instead of continuing from a
  // bare fork, which matters because the log's writer thread may already exist here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal = [] {
    // Must come before the first log line, since the colour choice is made once, when the writer
    // is created. Colour codes around the level name would break the pattern below.
    setenv("NO_COLOR", "1", 1);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    Infoln("before");
    Fatalln("cannot open %s", "db");
  };
  // The first message is a plain word and stays bare, while the second has blanks and is quoted.
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "level=info msg=before\n.*level=fatal msg=\"cannot open db\"\n");
}

}  // namespace
}  // namespace harlix::log
