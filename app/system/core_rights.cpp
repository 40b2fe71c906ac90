/*
 * Reads the core's rights from the output of system tools and grants them through the platform's
 * administrator prompt. Both authorizeCore versions take the same path: check first and answer
 * none if the rights are there, otherwise run the prompting command, then check again. The
 * commands go through the runner passed in, so the logic here never starts a process itself.
 */
#include "app/system/core_rights.h"

namespace norvane {

// "quoted form of" keeps a path with spaces or apostrophes one shell word, and && leaves the
// set-user-id bit alone when chown fails.
QString MacCoreRights::authorizeScript() {
  return QStringLiteral(
      "on run argv\n"
      "set corePath to item 1 of argv\n"
      "set command to \"chown root:admin \" & quoted form of corePath & \" && chmod u+s \" & quoted form of "
      "corePath\n"
      "do shell script command with administrator privileges\n"
      "end run");
}

QCoro::Task<bool> MacCoreRights::checkIsAdmin(QString corePath) {
  auto running = runner_.run(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath});
  const CommandResult result = co_await running;
  if (!result.started || result.exitCode != 0) co_return false;
  const QString text = QString::fromUtf8(result.standardOutput).trimmed();
  // A fitting answer is "root:admin -rwsr-xr-x"; with "-rwxr-xr-x" the owner is right but the bit
  // is missing, so the check fails.
  co_return text.startsWith(QStringLiteral("root:admin")) && text.contains(QStringLiteral("rws"));
}

QCoro::Task<AuthorizeCode> MacCoreRights::authorizeCore(QString corePath) {
  if (co_await checkIsAdmin(corePath)) co_return AuthorizeCode::none;
  auto running = runner_.run(QStringLiteral("osascript"), {QStringLiteral("-e"), authorizeScript(), corePath});
  const CommandResult result = co_await running;
  if (!result.started || result.exitCode != 0) co_return AuthorizeCode::error;
  // An exit code of 0 is not taken as proof: success needs the rights to show up in a second
  // check.
  co_return (co_await checkIsAdmin(corePath)) ? AuthorizeCode::success : AuthorizeCode::error;
}

QCoro::Task<bool> LinuxCoreRights::checkIsAdmin(QString corePath) {
  auto running = runner_.run(QStringLiteral("getcap"), {corePath});
  const CommandResult result = co_await running;
  if (!result.started || result.exitCode != 0) co_return false;
  // "<path> cap_net_admin,cap_net_bind_service=ep" (older forms: "= ... +ep").
  const QString text = QString::fromUtf8(result.standardOutput).trimmed();
  // Cutting at the last space copes with spaces in the path. A file without capabilities gives
  // empty output, which ends as false.
  const qsizetype split = text.lastIndexOf(QLatin1Char(' '));
  const QString caps = split < 0 ? text : text.mid(split + 1);
  const bool effective = caps.contains(QStringLiteral("=ep")) || caps.contains(QStringLiteral("+ep")) ||
                         caps.contains(QStringLiteral("=eip")) || caps.contains(QStringLiteral("+eip"));
  co_return effective&& caps.contains(QStringLiteral("cap_net_admin")) &&
      caps.contains(QStringLiteral("cap_net_bind_service"));
}

QCoro::Task<AuthorizeCode> LinuxCoreRights::authorizeCore(QString corePath) {
  if (co_await checkIsAdmin(corePath)) co_return AuthorizeCode::none;
  auto running =
      runner_.run(QStringLiteral("pkexec"),
                  {QStringLiteral("setcap"), QStringLiteral("cap_net_admin,cap_net_bind_service=+ep"), corePath});
  const CommandResult result = co_await running;
  if (!result.started || result.exitCode != 0) co_return AuthorizeCode::error;
  co_return (co_await checkIsAdmin(corePath)) ? AuthorizeCode::success : AuthorizeCode::error;
}

}  // namespace norvane
