/*
 * Tests the YAML writer, the update scheduler, the rights checks, the settings rescue and the
 * process runner. Scheduler and process tests need the Qt event loop to turn, so they poll a
 * condition while processing events, with a time limit. The rights tests mostly use a fake runner
 * that changes its answers after a successful grant, which lets one object play the states before
 * and after the prompt. The YAML tests compare exact text for simple input and read awkward input
 * back through yaml-cpp.
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>

#include "app/common/task_scope.h"
#include "app/models/preferences.h"
#include "app/system/command_runner.h"
#include "app/system/core_rights.h"
#include "app/system/startup_settings.h"
#include "app/system/update_task_scheduler.h"
#include "app/system/yaml.h"

namespace norvane {
namespace {

// Reads back what the writer made: quoted scalars are texts, plain ones are
// numbers, booleans or null.
Json fromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) out[entry.first.as<std::string>()] = fromYaml(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(fromYaml(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string text = node.as<std::string>();
      // yaml-cpp tags an untagged scalar "!" when it is not plain and "?" when it is. A quoted
      // "true" therefore stays a text, while a plain true becomes a boolean below.
      if (node.Tag() == "!") return text;
      if (text == "true" || text == "false") return text == "true";
      if (text == "null") return nullptr;
      if (node.Tag() == "?" && !text.empty()) {
        // With exceptions off, text that is no JSON gives a discarded value instead of throwing. A
        // text such as "1e3" written without quotes would come back as a number here and fail the
        // comparison.
        const Json number = Json::parse(text, nullptr, false);
        if (!number.is_discarded() && number.is_number()) return number;
      }
      return text;  // a literal block
    }
    default:
      return nullptr;
  }
}

// The expected keys run mode, dns, rules, which is not alphabetical, so this also holds the writer
// to insertion order. Strings are quoted even when they could stand plain, and empty containers
// take the inline form.
TEST(YamlTest, WritesTheConfigurationForm) {
  const Json map = {{"mode", "rule"}, {"dns", {{"enable", true}}}, {"rules", Json::array()}};
  EXPECT_EQ(Yaml::instance().encode(map), "mode: \"rule\"\ndns:\n  enable: true\nrules: []\n");
  const Json nested = {{"proxies", {{{"name", "a"}, {"port", 1}}, {{"name", "b"}}}}, {"empty", Json::object()}};
  EXPECT_EQ(Yaml::instance().encode(nested), "proxies:\n  - name: \"a\"\n    port: 1\n  - name: \"b\"\nempty: {}\n");
  EXPECT_EQ(Yaml::instance().encode(Json{{"text", "a\nb\n"}, {"n", nullptr}}), "text: |\n  a\n  b\nn: null\n");
}

TEST(YamlTest, AwkwardValuesAndKeysRoundTripThroughAYamlReader) {
  const std::string longLine(5000, 'x');
  // The list mixes words that YAML 1.1 reads as booleans, leading indicator characters, outer
  // spaces, control characters, different line endings and number-like texts. The 5000-character
  // line exceeds the 1024 characters YAML allows for an implicit key, which matters because the
  // texts also serve as keys.
  const std::vector<std::string> texts = {"yes",
                                          "no",
                                          "on",
                                          "off",
                                          "true",
                                          "null",
                                          "~",
                                          "",
                                          " leading",
                                          "trailing ",
                                          "  ",
                                          "!tag",
                                          "'quote",
                                          "\"dq",
                                          "a: b",
                                          "a #b",
                                          "#c",
                                          "- x",
                                          "? y",
                                          "[a]",
                                          "{b}",
                                          "*alias",
                                          "&anchor",
                                          "|pipe",
                                          ">fold",
                                          "%dir",
                                          "@at",
                                          "`tick",
                                          "tab\there",
                                          "ctrl\x01\x02\x1f\x7f",
                                          "bell\a",
                                          "cr\rlf\n",
                                          "lines\nnext",
                                          "ends\n",
                                          "two\n\n",
                                          "three\n\n\n",
                                          "\n",
                                          "\n\n",
                                          "\nfirst empty",
                                          "  indented\nsecond",
                                          "line\n  indented",
                                          "x\r\n",
                                          "bs\\",
                                          "nel\xc2\x85",
                                          "ls\xe2\x80\xa8",
                                          "bom\xef\xbb\xbf",
                                          "unicode ✓ 中文",
                                          "123",
                                          "1e3",
                                          "0x1F",
                                          "-1",
                                          longLine,
                                          longLine + "\n" + longLine};
  Json map = Json::object();
  Json list = Json::array();
  int i = 0;
  for (const std::string& text : texts) {
    map["v" + std::to_string(i++)] = text;
    // The same text now serves as a key. i was already raised above, so the first text gives v0 =
    // "yes" and yes = 1; the differing numbers would expose keys that got mixed up. The empty text
    // is replaced by a lone quote character as key.
    map[text.empty() ? std::string("\"") : text] = i;
    list.push_back(text);
  }
  map["list"] = list;
  // Repeats the whole list two levels down, where indentation differs, and puts empty containers
  // inside a list.
  map["nested"] = {{"deep", {{"yes", list}}}, {"no", Json::array({Json::object(), Json::array()})}};
  map["numbers"] = {1, -2, 3.5, true, false, nullptr};
  const std::string yaml = Yaml::instance().encode(map);
  YAML::Node node;
  ASSERT_NO_THROW(node = YAML::Load(yaml)) << yaml;
  const Json back = fromYaml(node);
  for (const auto& [key, value] : map.items()) {
    // This has to be an ASSERT: operator[] on a const Json requires that the key exists.
    ASSERT_TRUE(back.contains(key)) << "key " << key;
    EXPECT_EQ(back[key], value) << "key " << key;
  }
  // The loop finds missing or changed keys; equal sizes also rule out extra ones.
  EXPECT_EQ(back.size(), map.size());
  EXPECT_TRUE(yaml.ends_with("\n"));
}

// Tasks that record their runs; one of them always throws.
struct Recorder {
  std::vector<std::string> runs;
  std::vector<QString> errors;
};

// The name is recorded before the pause, so runs counts tasks begun, not tasks finished. The name
// is taken by value because the coroutine outlives the call's arguments, and the recorder must
// outlive the task.
QCoro::Task<> recordRun(Recorder* recorder, std::string name, bool fail, int pauseMs) {
  recorder->runs.push_back(name);
  if (pauseMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(pauseMs));
  if (fail) throw std::runtime_error("task " + name + " failed");
}

// Turns the event loop in slices of up to 10 ms until the condition holds or the limit passes. The
// condition is asked once more at the end, so one that came true in the last slice still counts.
bool spin(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Six runs are three passes of two tasks. Task a throws in each pass, before b begins, so at least
// three errors must have arrived by the sixth run.
TEST(UpdateTaskSchedulerTest, FailingTaskDoesNotStopThePasses) {
  Recorder recorder;
  UpdateTaskScheduler scheduler([&](const QString& error) { recorder.errors.push_back(error); },
                                std::chrono::milliseconds(50));
  auto starting = scheduler.start(
      {[&] { return recordRun(&recorder, "a", true, 0); }, [&] { return recordRun(&recorder, "b", false, 0); }});
  ASSERT_TRUE(spin([&] { return recorder.runs.size() >= 6; }, 2000));
  // Only the first four runs are compared, because the loop may have gone further by the time the
  // condition is looked at.
  EXPECT_EQ(std::vector<std::string>(recorder.runs.begin(), recorder.runs.begin() + 4),
            (std::vector<std::string>{"a", "b", "a", "b"}));
  EXPECT_GE(recorder.errors.size(), 3u);
  EXPECT_EQ(recorder.errors.front(), QStringLiteral("task a failed"));
  scheduler.stop();
}

TEST(UpdateTaskSchedulerTest, StopDuringAPassSkipsTheRestAndRestartBeginsANewPass) {
  Recorder recorder;
  // A 10 s interval is far longer than the test, so no second pass on the timer can blur what is
  // recorded.
  UpdateTaskScheduler scheduler({}, std::chrono::milliseconds(10000));
  auto starting = scheduler.start({[&] { return recordRun(&recorder, "slow", false, 100); },
                                   [&] { return recordRun(&recorder, "after", false, 0); }});
  ASSERT_TRUE(spin([&] { return recorder.runs.size() == 1; }, 1000));
  scheduler.stop();
  // Used as a plain 250 ms wait: the condition is never true and the result is ignored. It
  // outlasts the 100 ms pause of the slow task, so a pass that wrongly went on would have recorded
  // "after".
  ASSERT_TRUE(spin([] { return false; }, 250) || true);
  EXPECT_EQ(recorder.runs, (std::vector<std::string>{"slow"}));

  recorder.runs.clear();
  auto again = scheduler.start({[&] { return recordRun(&recorder, "slow", false, 100); },
                                [&] { return recordRun(&recorder, "after", false, 0); }});
  ASSERT_TRUE(spin([&] { return recorder.runs.size() == 1; }, 1000));
  scheduler.stop();
  // Starts again right after the stop, without waiting for the slow task to finish its pause. The
  // new list must run at once instead of waiting for the 10 s interval.
  auto restart = scheduler.start({[&] { return recordRun(&recorder, "new", false, 0); }});
  ASSERT_TRUE(spin([&] { return recorder.runs.size() == 2; }, 1000));
  EXPECT_EQ(recorder.runs, (std::vector<std::string>{"slow", "new"}));
  scheduler.stop();
}

// Answers each program from a table and records the calls.
class FakeRunner : public CommandRunner {
 public:
  // Contains no co_await, so the answer is ready as soon as the call returns. A program without an
  // entry gets a default CommandResult, which reads as not started.
  QCoro::Task<CommandResult> run(QString program, QStringList arguments) override {
    calls.push_back(QStringList{program} + arguments);
    auto answer = answers.value(program);
    // For the two checking programs the output in the table is replaced: checkText before a grant,
    // grantedText after one, as long as granted is set.
    if (program == QStringLiteral("stat") || program == QStringLiteral("getcap")) {
      answer.standardOutput = afterGrant && granted ? grantedText : checkText;
    }
    // Only a prompt that exits with 0 flips the state; a cancelled one leaves later checks as they
    // were.
    if ((program == QStringLiteral("osascript") || program == QStringLiteral("pkexec")) && answer.exitCode == 0) {
      afterGrant = true;
    }
    co_return answer;
  }
  QHash<QString, CommandResult> answers;
  QByteArray checkText;
  QByteArray grantedText;
  // False plays a grant command that reports success yet leaves the rights missing.
  bool granted = true;
  bool afterGrant = false;
  // One entry per call, the program first and its arguments after it.
  std::vector<QStringList> calls;
};

TEST(CoreRightsTest, MacFormRunsStatAndOsascriptWithFixedArguments) {
  struct Case {
    QByteArray before;
    int osascriptExit;
    bool granted;
    AuthorizeCode expected;
  };
  // The rows cover the ways through authorizeCore: rights already there, granted, prompt refused,
  // and prompt accepted without effect.
  const Case cases[] = {
      {"root:admin -rwsr-xr-x", 0, true, AuthorizeCode::none},
      {"root:admin -rwxr-xr-x", 0, true, AuthorizeCode::success},  // owner right, no set-user-id bit
      {"me:staff -rwxr-xr-x", 1, true, AuthorizeCode::error},      // the user cancelled
      {"me:staff -rwxr-xr-x", 0, false, AuthorizeCode::error},     // still missing afterwards
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.answers[QStringLiteral("stat")] = CommandResult{true, 0, {}, {}};
    runner.answers[QStringLiteral("osascript")] = CommandResult{true, c.osascriptExit, {}, {}};
    runner.checkText = c.before;
    runner.grantedText = "root:admin -rwsr-xr-x\n";
    runner.granted = c.granted;
    MacCoreRights rights(runner);
    // The space and the apostrophe make this a path that would break if it were pasted unquoted
    // into a script or a shell command.
    const QString core = QStringLiteral("/Applications/Norvane.app/Contents/MacOS/Norvane Core's");
    EXPECT_EQ(QCoro::waitFor(rights.authorizeCore(core)), c.expected) << c.before.toStdString();
    ASSERT_GE(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0],
              (QStringList{QStringLiteral("stat"), QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), core}));
    // Where the rights were there from the start, no prompt is expected, so there is no second
    // call to inspect.
    if (c.expected != AuthorizeCode::none) {
      ASSERT_GE(runner.calls.size(), 2u);
      EXPECT_EQ(runner.calls[1], (QStringList{QStringLiteral("osascript"), QStringLiteral("-e"),
                                              MacCoreRights::authorizeScript(), core}));
      // The path travels as an argument, never inside the program text.
      EXPECT_FALSE(MacCoreRights::authorizeScript().contains(core));
      // Four line breaks make five lines; the command line of the script is split over two
      // literals in the source but counts as one.
      EXPECT_EQ(MacCoreRights::authorizeScript().count(QLatin1Char('\n')), 4);
    }
  }
}

TEST(CoreRightsTest, LinuxFormGrantsFileCapabilitiesThroughPkexec) {
  FakeRunner runner;
  runner.answers[QStringLiteral("getcap")] = CommandResult{true, 0, {}, {}};
  runner.answers[QStringLiteral("pkexec")] = CommandResult{true, 0, {}, {}};
  runner.checkText = "";
  // Lists the two capabilities in the opposite order to the setcap argument: the check must not
  // depend on their order.
  runner.grantedText = "/opt/norvane/NorvaneCore cap_net_bind_service,cap_net_admin=ep\n";
  LinuxCoreRights rights(runner);
  EXPECT_EQ(QCoro::waitFor(rights.authorizeCore(QStringLiteral("/opt/norvane/NorvaneCore"))), AuthorizeCode::success);
  // The three calls are getcap, pkexec and getcap again.
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[1], (QStringList{QStringLiteral("pkexec"), QStringLiteral("setcap"),
                                          QStringLiteral("cap_net_admin,cap_net_bind_service=+ep"),
                                          QStringLiteral("/opt/norvane/NorvaneCore")}));
  EXPECT_TRUE(QCoro::waitFor(rights.checkIsAdmin(QStringLiteral("/opt/norvane/NorvaneCore"))));

  // Puts the fake back to its state before the grant, so the next check reads checkText. That text
  // is marked effective but lacks cap_net_bind_service, which is not enough.
  runner.afterGrant = false;
  runner.checkText = "/opt/norvane/NorvaneCore cap_net_admin=ep\n";  // one of the two only
  EXPECT_FALSE(QCoro::waitFor(rights.checkIsAdmin(QStringLiteral("/opt/norvane/NorvaneCore"))));
}

TEST(CoreRightsTest, LinuxCheckReadsTheRealGetcap) {
  ProcessCommandRunner runner;
  LinuxCoreRights rights(runner);
  // Calls the tool once just to learn whether it can be started; a machine without it skips the
  // test instead of failing.
  if (QCoro::waitFor(runner.run(QStringLiteral("getcap"), {QStringLiteral("/bin/sh")})).started == false) {
    GTEST_SKIP() << "getcap (libcap2-bin) is needed";
  }
  EXPECT_FALSE(QCoro::waitFor(rights.checkIsAdmin(QStringLiteral("/bin/sh"))));
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

TEST(StartupSettingsTest, UnreadableFileIsSetAsideAndDefaultsApply) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("shared_preferences.json"));
  EXPECT_EQ(setAsideUnreadableSettings(path), std::nullopt);  // missing: nothing to do
  struct Case {
    QByteArray content;
    bool setAside;
  };
  // The config entry is JSON text inside a JSON string. The last row is sound at the outer level
  // but holds a text where a boolean belongs, so it is refused by the record reader and not by the
  // file parser. "[1, 2]" is valid JSON but no object.
  const Case cases[] = {
      {"{\"config\": \"{\\\"appSetting\\\": {\\\"minimizeOnExit\\\": false}}\"}", false},
      {"{not json", true},
      {"[1, 2]", true},
      {"{\"config\": \"{\\\"appSetting\\\": {\\\"minimizeOnExit\\\": \\\"sometimes\\\"}}\"}", true},
  };
  for (const Case& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.content);
    file.close();
    const auto aside = setAsideUnreadableSettings(path);
    EXPECT_EQ(aside.has_value(), c.setAside) << c.content.toStdString();
    if (!aside) continue;
    EXPECT_FALSE(QFile::exists(path));
    QFile kept(*aside);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // Setting aside must keep the user's bytes unchanged, so the old settings can still be looked
    // at.
    EXPECT_EQ(kept.readAll(), c.content);
    // The path is free now, so a store opened on it must count as initialised and yield the
    // default settings.
    Preferences fresh(path);
    EXPECT_TRUE(fresh.isInit());
    auto config = loadStartupConfig(fresh);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, Config{});
    // The name carries the time only to the second and QFile::rename does not overwrite, so a
    // leftover file could block the next row's rename within the same second.
    QFile::remove(*aside);
  }
}

// A program that never ends (an administrator prompt left open) holds its
// caller only until the caller's scope is cancelled: the wait unwinds at once
// and the program is killed, so nothing stays suspended at exit.
QCoro::Task<> runAndRecord(QString program, QStringList arguments, std::string& outcome) {
  // The outcome stays empty until the run has ended one way or the other, and the tests poll for
  // that. The string is held by reference, so it must outlive the task; the runner lives in the
  // coroutine's frame across the wait.
  try {
    ProcessCommandRunner runner;
    const CommandResult result = co_await runner.run(std::move(program), std::move(arguments));
    outcome = "exit " + std::to_string(result.exitCode) + " " + result.standardOutput.trimmed().toStdString();
  } catch (const TaskCancelled&) {
    outcome = "unwound";
  }
}

TEST(CommandRunnerTest, ACancelledScopeEndsTheWaitAndTheProgram) {
  // Takes the place of the outer spin within this test, with a fixed limit of 5 s.
  const auto spin = [](const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  };
  std::string finished;
  TaskScope quick;
  quick.spawn([&] { return runAndRecord(QStringLiteral("/bin/echo"), {QStringLiteral("done")}, finished); });
  ASSERT_TRUE(spin([&] { return !finished.empty(); }));
  EXPECT_EQ(finished, "exit 0 done");

  QTemporaryDir dir;
  const QString pidFile = dir.filePath(QStringLiteral("pid"));
  std::string outcome;
  TaskScope scope;
  scope.spawn([&] {
    // The shell writes its own process id and then exec turns it into sleep under that same id, so
    // the number in the file names the very program that must be killed.
    return runAndRecord(QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"), QStringLiteral("echo $$ > %1; exec sleep 60").arg(pidFile)}, outcome);
  });
  // A file with content shows that the program is running, so the cancellation below hits the wait
  // for its end and not the wait for its start.
  ASSERT_TRUE(spin([&] { return QFile(pidFile).size() > 0; }));
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const pid_t pid = static_cast<pid_t>(file.readAll().trimmed().toLong());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(scope.running(), 1);
  QElapsedTimer clock;
  clock.start();
  scope.cancel();
  ASSERT_TRUE(spin([&] { return !outcome.empty() && scope.running() == 0; }));
  EXPECT_EQ(outcome, "unwound");
  // Far below the 60 s of the sleep, so the wait cannot have ended by the program finishing.
  EXPECT_LT(clock.elapsed(), 3000);
  // Signal 0 sends nothing and only asks whether the process exists; the call fails once it is
  // gone. This is polled because the process may take a moment to disappear.
  EXPECT_TRUE(spin([&] { return ::kill(pid, 0) != 0; })) << "the program was killed";

  // The start is a wait of the scope too: a scope cancelled before the loop
  // has reported the program started unwinds at once, without the loop.
  std::string early;
  TaskScope starting;
  starting.spawn([&] { return runAndRecord(QStringLiteral("/bin/echo"), {QStringLiteral("early")}, early); });
  ASSERT_TRUE(early.empty()) << "the start is reported from the loop";
  // No events are processed between the spawn and the checks below, so the unwinding has to happen
  // inside cancel() itself.
  starting.cancel();
  EXPECT_EQ(early, "unwound");
  EXPECT_EQ(starting.running(), 0);
}

}  // namespace
}  // namespace norvane
