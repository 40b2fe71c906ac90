#include "app/applog/diagnostic_log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/applog/mask.h"

namespace norvane {
namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeRaw(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

template <class T>
T wait(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

class DiagnosticLog : public ::testing::Test {
 protected:
  QString dir() const { return root_.path() + "/logs"; }
  QString file(const QString& name) const { return dir() + "/" + name; }
  QTemporaryDir root_;
  DiagnosticLogService service_{[this] { return dir(); }};
};

TEST_F(DiagnosticLog, KeepsTheLast2000PendingLines) {
  for (int i = 0; i < 2500; ++i) service_.append(Log{LogLevel::info, "line " + std::to_string(i), "t"});
  EXPECT_EQ(service_.pendingCount(), 2000);
  ASSERT_FALSE(wait(service_.flush()).has_value());
  const QString text = QString::fromUtf8(readAll(file("app.log")));
  EXPECT_FALSE(text.contains("] line 499\n"));
  EXPECT_TRUE(text.contains("[t] [info] line 500\n"));
  EXPECT_TRUE(text.endsWith("[t] [info] line 2499\n"));
  EXPECT_TRUE(text.startsWith("===== session Norvane | "));
  EXPECT_EQ(text.count("===== session"), 1);
}

TEST_F(DiagnosticLog, WarningWritesTheBatchPromptly) {
  service_.append(Log::app("first"));
  QTest::qWait(1000);
  EXPECT_FALSE(QFile::exists(file("app.log")));  // an ordinary line waits up to 2 s
  QElapsedTimer clock;
  clock.start();
  service_.append(Log::make(LogLevel::warning, "second"));
  QTRY_VERIFY_WITH_TIMEOUT(readAll(file("app.log")).contains("second"), 1000);
  EXPECT_LT(clock.elapsed(), 600);
  const QStringList lines = QString::fromUtf8(readAll(file("app.log"))).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3);  // header and both lines, in one batch
  EXPECT_TRUE(lines[1].endsWith("] [info] first"));
  EXPECT_TRUE(lines[2].endsWith("] [warning] second"));
  // The 2 s timer of the first line was replaced: nothing is written twice.
  QTest::qWait(1200);
  EXPECT_EQ(QString::fromUtf8(readAll(file("app.log"))).split('\n', Qt::SkipEmptyParts).size(), 3);
}

TEST_F(DiagnosticLog, RotatesAboveOneMebibyte) {
  QDir().mkpath(dir());
  writeRaw(file("app.log"), QByteArray(DiagnosticLogService::kRotateBytes, 'x'));
  writeRaw(file("app.1.log"), "previous\n");
  writeRaw(file("app.2.log"), "oldest\n");
  service_.append(Log::app("tips it over"));
  ASSERT_FALSE(wait(service_.flush()).has_value());
  EXPECT_EQ(readAll(file("app.2.log")), "previous\n");
  const QByteArray rotated = readAll(file("app.1.log"));
  EXPECT_TRUE(rotated.startsWith(QByteArray(100, 'x')));
  EXPECT_TRUE(rotated.endsWith("tips it over\n"));
  EXPECT_FALSE(QFile::exists(file("app.log")));
  service_.append(Log::app("next"));
  ASSERT_FALSE(wait(service_.flush()).has_value());
  EXPECT_TRUE(readAll(file("app.log")).endsWith("[info] next\n"));
}

TEST_F(DiagnosticLog, FailedWriteReachesFlushAndTheNextBatchTriesAgain) {
  writeRaw(root_.path() + "/logs", "a file where the folder should be");
  service_.append(Log::app("lost"));
  EXPECT_TRUE(wait(service_.flush()).has_value());
  QFile::remove(root_.path() + "/logs");
  service_.append(Log::app("kept"));
  EXPECT_FALSE(wait(service_.flush()).has_value());
  EXPECT_TRUE(readAll(file("app.log")).endsWith("[info] kept\n"));
  EXPECT_FALSE(readAll(file("app.log")).contains("lost"));
}

// Lists and reads entries of a zip with the unzip program.
QByteArray unzip(const QString& zip, const QStringList& args, const QString& entry = {}) {
  QProcess process;
  process.start("unzip", QStringList{} << args << zip << (entry.isEmpty() ? QStringList{} : QStringList{entry}));
  process.waitForFinished(10000);
  return process.readAllStandardOutput();
}

TEST_F(DiagnosticLog, ExportArchiveHoldsTheLogsAndNoCredential) {
  if (QProcess::execute("unzip", {"-v"}) != 0) GTEST_SKIP() << "unzip is not installed";
  const std::string url = "https://panel.example.com/api/v1/client/subscribe?token=9f8e7d6c5b4a";
  const std::string encodedUrl = QUrl::toPercentEncoding(QString::fromStdString(url)).toStdString();
  const std::vector<std::string> seeded = {
      "GET " + url,
      "redirect to https://other.example/?from=" + encodedUrl,
      "headers: Authorization: Bearer eyJhbGciOi.JIUzI1NiJ9+abc/def==",
      "user alice.smith+vpn@mail.example.org signed in",
      "POST /login?email=x&password=hunter22&next=/",
      R"(reply {"token":"tok_12345","ok":true})",
      "X-Auth-Data: zzz999",
  };
  QDir().mkpath(dir());
  writeRaw(file("app.1.log"), "older line with Bearer abcdefghijk\n");
  for (const auto& line : seeded) service_.append(Log::app(line));
  std::vector<Log> run;
  for (const auto& line : seeded) run.push_back(Log{LogLevel::info, line, "2024-01-02 03:04:05"});

  auto archive = wait(service_.buildExportArchive(
      "1.2.3", {" " + QString::fromStdString(url) + " ", "abc", QString::fromStdString(url)}, run));
  ASSERT_TRUE(archive.has_value()) << archive.error().describe().toStdString();
  const QString zip = root_.path() + "/" + DiagnosticLogService::exportFileName();
  EXPECT_FALSE(DiagnosticLogService::exportFileName().contains(':'));
  writeRaw(zip, *archive);

  const QByteArray listing = unzip(zip, {"-Z1"});
  EXPECT_EQ(listing, "logs/app.1.log\nlogs/app.log\ncurrent_session.log\nREADME.txt\n");
  const QByteArray logs = unzip(zip, {"-p"});
  ASSERT_TRUE(logs.contains("older line with Bearer <masked>"));
  for (const char* secret : {"panel.example.com", "9f8e7d6c5b4a", "eyJhbGciOi", "JIUzI1NiJ9", "abc/def", "alice.smith",
                             "mail.example.org", "hunter22", "tok_12345", "zzz999", "abcdefghijk"}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
  }
  for (const char* kept : {"Authorization: <masked>", "<masked-email> signed in", "password=<masked>&next=/",
                           R"("token":"<masked>","ok":true)", "Auth-Data: <masked>", "from=<masked>"}) {
    EXPECT_TRUE(logs.contains(kept)) << kept;
  }
  const QByteArray readmeText = unzip(zip, {"-p"}, "README.txt");
  EXPECT_TRUE(
      readmeText.startsWith("Norvane 诊断日志导出 (v1.2.3)\n============================\n\n导出时间 (UTC):  "));
  EXPECT_TRUE(readmeText.contains(
      "  logs/app.log       当前最新的运行日志（持久化滚动写盘）\n  logs/app.1.log     上一份历史\n  "
      "current_session.log  本次启动 in-memory 缓冲（7 条）\n"));
  EXPECT_FALSE(readmeText.contains("app.2.log"));
  EXPECT_TRUE(readmeText.endsWith("客服 grep 示例:\n  grep \"关键字\" logs/*.log\n"));
}

TEST_F(DiagnosticLog, ExportWithoutLogFiles) {
  if (QProcess::execute("unzip", {"-v"}) != 0) GTEST_SKIP() << "unzip is not installed";
  auto archive = wait(service_.buildExportArchive("1", {}, {Log{LogLevel::error, "boom", "2024-01-02 03:04:05"}}));
  ASSERT_TRUE(archive.has_value());
  const QString zip = root_.path() + "/x.zip";
  writeRaw(zip, *archive);
  EXPECT_EQ(unzip(zip, {"-Z1"}), "current_session.log\nREADME.txt\n");
  EXPECT_EQ(unzip(zip, {"-p"}, "current_session.log"),
            "Log(logLevel: LogLevel.error, payload: boom, dateTime: 2024-01-02 03:04:05)");
  const QByteArray readmeText = unzip(zip, {"-p"}, "README.txt");
  EXPECT_TRUE(readmeText.contains("文件说明:\n  current_session.log  本次启动 in-memory 缓冲（1 条）\n"));
}

TEST(Mask, Rules) {
  const QStringList values =
      cleanMaskValues({"  abc  ", "secretvalue", "secretvalue", "a b", "https://p.example/s?x=1"});
  EXPECT_EQ(values, (QStringList{"secretvalue", "https://p.example/s?x=1"}));
  struct Case {
    QString in;
    QString out;
  };
  const std::vector<Case> cases = {
      {"abc secretvalue", "abc <masked>"},
      {"u=https%3A%2F%2Fp.example%2Fs%3Fx%3D1", "u=<masked>"},
      {"mail Bob_1@a-b.co.uk now", "mail <masked-email> now"},
      {"bearer   AbC.def-ghi", "Bearer <masked>"},
      {"Authorization: Bearer abc.def", "Authorization: <masked>"},
      // The whole header value, whatever the scheme; the whole quoted value.
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: <masked>"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\nnext line", "Proxy-Authorization: <masked>\nnext line"},
      {R"({"password": "my pass phrase", "n": 1})", R"({"password": "<masked>", "n": 1})"},
      {R"({"token": "a \" b", "n": 1})", R"({"token": "<masked>", "n": 1})"},
      // A masked value or an address inside a credential does not leave its tail behind.
      {"Bearer xxsecretvalueyy.zz", "Bearer <masked>"},
      {"Bearer a.b@c.de/rest==", "Bearer <masked>"},
      {"?password=p4ss&x=1", "?password=<masked>&x=1"},
      {R"({"access_token": "t0k", "n": 1})", R"({"access_token": "<masked>", "n": 1})"},
      {"SECRET=abc, next", "SECRET=<masked>, next"},
      // A bearer credential behind a key word: the bearer rule runs first,
      // else the key word's rule takes "Bearer" as the value and leaves the credential.
      {"x-access-token: Bearer s3cr3tcredential", "x-access-token: <masked> <masked>"},
      {"no credentials here", "no credentials here"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskText(c.in, values), c.out) << c.in.toStdString();
}

TEST(CommonPrint, PrefixesAndHandsLinesToTheSink) {
  std::vector<Log> seen;
  CommonPrint print;
  print.log("before the sink");
  print.setSink([&](const Log& log) { seen.push_back(log); });
  print.log("hello", LogLevel::warning);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "[APP] hello");
  EXPECT_EQ(seen[0].logLevel, LogLevel::warning);
}

}  // namespace
}  // namespace norvane
