// The state objects the proxies views bind to: the page's flags, one node's
// card, one group's node in use, and the runner of a group's delay test.
// Each follows its slices of the app state for as long as it lives.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QJSValue>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

#include "app/common/task_scope.h"
#include "app/models/runtime.h"
#include "app/providers/container.h"
#include "app/widgets/emoji_segments.h"

namespace norvane::proxies {

// The groups the proxies page shows now (mode and search applied).
std::vector<Group> shownGroups();
std::optional<Group> shownGroup(const std::string& name);
// Offset of the row holding the group's node in use inside a grid of the
// page's column count and card type, without the grid's margins.
double selectedRowOffset(const std::string& groupName, const std::vector<Proxy>& nodes);
// The nodes as QML reads them: a list of { name, type }.
QVariantList nodesVariant(const std::vector<Proxy>& nodes, std::size_t from = 0, std::size_t count = SIZE_MAX);

// The page: whether the core reports providers and the proxies style.
class ProxiesPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY hasProvidersChanged)
  Q_PROPERTY(bool isTab READ isTab NOTIFY styleChanged)
  Q_PROPERTY(QString iconStyle READ iconStyle NOTIFY styleChanged)
  Q_PROPERTY(QString cardType READ cardType NOTIFY styleChanged)
  Q_PROPERTY(bool isMobileView READ isMobileView NOTIFY isMobileViewChanged)
  // The proxies style as the settings sheet shows it: each member's word
  // under its name (`type`, `sortType`, `layout`, `iconStyle`, `cardType`).
  Q_PROPERTY(QVariantMap style READ style NOTIFY styleChanged)

 public:
  explicit ProxiesPageState(QObject* parent = nullptr);
  bool hasProviders() const { return hasProviders_; }
  bool isTab() const;
  QString iconStyle() const;
  QString cardType() const;
  bool isMobileView() const;
  QVariantMap style() const;
  // Stores the style with one member replaced by the value of that word; an
  // unknown member or word changes nothing.
  Q_INVOKABLE void setStyleMember(const QString& member, const QString& value);

 signals:
  void hasProvidersChanged();
  void styleChanged();
  void isMobileViewChanged();
  // The shell's current page turned from the proxies page to another.
  void pageLeft();

 private:
  bool hasProviders_ = false;
  std::vector<Subscription> subscriptions_;
};

// One node's card: its delay under the card's test URL, whether the group
// uses it, whether it is the group's stored choice, its description; and the
// card's two actions.
class ProxyCardState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString groupName READ groupName WRITE setGroupName NOTIFY inputsChanged)
  Q_PROPERTY(QString groupType READ groupType WRITE setGroupType NOTIFY inputsChanged)
  Q_PROPERTY(QString proxyName READ proxyName WRITE setProxyName NOTIFY inputsChanged)
  Q_PROPERTY(QString proxyType READ proxyType WRITE setProxyType NOTIFY inputsChanged)
  Q_PROPERTY(QString testUrl READ testUrl WRITE setTestUrl NOTIFY inputsChanged)
  // Absent (undefined) when never tested, 0 while testing, negative on failure.
  Q_PROPERTY(QVariant delay READ delay NOTIFY delayChanged)
  // "untested", "testing", "timeout", "fast" or "slow".
  Q_PROPERTY(QString delayLook READ delayLook NOTIFY delayChanged)
  // "Timeout", or the delay and " ms" (not translated).
  Q_PROPERTY(QString delayText READ delayText NOTIFY delayChanged)
  Q_PROPERTY(bool isSelected READ isSelected NOTIFY isSelectedChanged)
  Q_PROPERTY(bool isPinned READ isPinned NOTIFY isPinnedChanged)
  Q_PROPERTY(bool showsPinMark READ showsPinMark NOTIFY isPinnedChanged)
  Q_PROPERTY(QString desc READ desc NOTIFY descChanged)
  // The name and the description as styled text with their emoji runs.
  Q_PROPERTY(QString nameMarkup READ nameMarkup NOTIFY inputsChanged)
  Q_PROPERTY(QString descMarkup READ descMarkup NOTIFY descChanged)

 public:
  explicit ProxyCardState(QObject* parent = nullptr);

  // Inputs set while the card is made subscribe once, when it is complete.
  void classBegin() override {}
  void componentComplete() override;

  QString groupName() const { return groupName_; }
  void setGroupName(const QString& name);
  QString groupType() const { return groupType_; }
  void setGroupType(const QString& type);
  QString proxyName() const { return proxyName_; }
  void setProxyName(const QString& name);
  QString proxyType() const { return proxyType_; }
  void setProxyType(const QString& type);
  QString testUrl() const { return testUrl_; }
  void setTestUrl(const QString& url);

  QVariant delay() const;
  QString delayLook() const;
  QString delayText() const;
  bool isSelected() const { return isSelected_; }
  bool isPinned() const { return isPinned_; }
  // The mark is drawn for groups whose node the core chooses.
  bool showsPinMark() const;
  QString desc() const { return desc_; }
  QString nameMarkup() const { return widgets::emojiMarkup(proxyName_); }
  QString descMarkup() const { return widgets::emojiMarkup(desc_); }

  // A tap on the card: records and sends the choice, or shows
  // `notSelectedText` for a group that cannot be chosen in.
  Q_INVOKABLE void changeProxy(const QString& notSelectedText);
  // A tap on the delay: tests this node alone.
  Q_INVOKABLE void testDelay();

 signals:
  void inputsChanged();
  void delayChanged();
  void isSelectedChanged();
  void isPinnedChanged();
  void descChanged();

 private:
  void resubscribe();
  std::optional<std::string> optionalTestUrl() const;

  QString groupName_, groupType_, proxyName_, proxyType_, testUrl_;
  std::optional<std::int64_t> delay_;
  bool isSelected_ = false;
  bool isPinned_ = false;
  QString desc_;
  bool complete_ = false;
  std::vector<Subscription> subscriptions_;
};

// The node a group uses, for its header: the line under the group's name is
// the type, then " · " and the node in use when there is one.
class ProxyGroupState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString groupName READ groupName WRITE setGroupName NOTIFY groupNameChanged)
  Q_PROPERTY(QString groupType READ groupType WRITE setGroupType NOTIFY subtitleChanged)
  Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectedNameChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY subtitleChanged)

 public:
  explicit ProxyGroupState(QObject* parent = nullptr);
  QString groupName() const { return groupName_; }
  void setGroupName(const QString& name);
  QString selectedName() const { return selectedName_; }
  QString groupType() const { return groupType_; }
  void setGroupType(const QString& type);
  QString subtitle() const;

 signals:
  void groupNameChanged();
  void selectedNameChanged();
  void subtitleChanged();

 private:
  QString groupName_;
  QString groupType_;
  QString selectedName_;
  Subscription subscription_;
};

// Runs the delay test of one shown group; a second start while it runs is
// ignored. `done` (a function, may be absent) is called when it ends.
class DelayTestRunner : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  explicit DelayTestRunner(QObject* parent = nullptr);
  bool running() const { return running_; }
  // Tests the nodes of the shown group `groupName` with its test URL; a
  // group not shown tests no nodes. Answers whether a test was started.
  Q_INVOKABLE bool runGroup(const QString& groupName, const QJSValue& done = QJSValue());

 signals:
  void runningChanged();
  void finished();

 private:
  bool running_ = false;
  // The test it runs; the runner's end cancels it.
  TaskScope tasks_;
};

}  // namespace norvane::proxies
