// The list models of the two layouts of the proxies page.
//
// ProxiesTabModel: one row per shown group, for the tab strip and its pages;
// it keeps the strip in step with the profile's current group (the strip is
// rebuilt only when the list of names changes, and tab changes within one
// frame store one current group).
//
// ProxiesListModel: the sectioned list. It lays out every item (header, gap,
// row of cards) at its computed height and gives the view one entry per
// header and per card near the viewport, each with its exact position, so
// scroll positions follow from the computed offsets alone. What the viewport
// shows is made at once; a screen ahead of it (in the direction of the last
// scroll) and half a screen behind are filled a delegate per step, so
// scrolling spreads the cost of new cards over the frames.
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QHash>
#include <QStringList>
#include <QTimer>
#include <vector>

#include "app/providers/container.h"
#include "app/views/proxies/proxies_layout.h"

namespace norvane::proxies {

// Describes the list models' base class to the QML tools, which find no
// description of it in the modules this one imports.
struct AbstractItemModelForeign {
  Q_GADGET
  QML_FOREIGN(QAbstractItemModel)
  QML_ANONYMOUS
};

// The scroll positions of the page's lists, kept for the life of the process
// by key (per profile and group for the tab pages, "proxies_list" for the list).
class PageStorage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE double read(const QString& key) const { return offsets_.value(key, 0); }
  Q_INVOKABLE bool contains(const QString& key) const { return offsets_.contains(key); }
  Q_INVOKABLE void write(const QString& key, double offset) { offsets_.insert(key, offset); }
  // Forgets every position (a fresh start, as in tests).
  static void forgetAll() { offsets_.clear(); }

 private:
  static inline QHash<QString, double> offsets_;
};

class ProxiesTabModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ rowCount NOTIFY namesChanged)
  Q_PROPERTY(QStringList names READ names NOTIFY namesChanged)
  // The tab the strip is built on (changes only with the list of names).
  Q_PROPERTY(int startIndex READ startIndex NOTIFY namesChanged)
  Q_PROPERTY(QString currentGroupName READ currentGroupName NOTIFY currentGroupNameChanged)
  Q_PROPERTY(QString cardType READ cardType NOTIFY layoutChanged)
  // The column count given by an owner; 0 takes the page's.
  Q_PROPERTY(int columnsInput READ columnsInput WRITE setColumnsInput NOTIFY layoutChanged)
  Q_PROPERTY(int columns READ columns NOTIFY layoutChanged)
  Q_PROPERTY(QString profileId READ profileId NOTIFY profileIdChanged)
  // Grows at every change of the groups, so bindings over groupAt() refresh.
  Q_PROPERTY(int revision READ revision NOTIFY groupsChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, GroupTypeRole, TestUrlRole, IconRole, NodesRole };

  explicit ProxiesTabModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QStringList names() const { return names_; }
  int startIndex() const { return startIndex_; }
  QString currentGroupName() const;
  QString cardType() const;
  int columnsInput() const { return columnsInput_; }
  void setColumnsInput(int columns);
  int columns() const;
  QString profileId() const;

  int revision() const { return revision_; }
  Q_INVOKABLE int indexOf(const QString& name) const;
  // The group at `index` as { name, groupType, testUrl, icon, nodes }; empty
  // when there is none.
  Q_INVOKABLE QVariantMap groupAt(int index) const;
  // The strip's tab changed (or was built on `index`): stores that group as
  // the current group after the frame, the last of several changes only.
  Q_INVOKABLE void setTabIndex(int index);
  // A choice from the group menu: stores it now.
  Q_INVOKABLE void selectGroup(const QString& name);
  // The scroll offset of the row holding the group's node in use: the
  // computed row offset + 16 (to be clamped by the caller).
  Q_INVOKABLE double scrollToSelectedOffset(const QString& name) const;

 signals:
  void namesChanged();
  void currentGroupNameChanged();
  void layoutChanged();
  void profileIdChanged();
  void groupsChanged();

 private:
  void apply(const ProxiesTabState& state);
  void storePending();

  std::vector<Group> groups_;
  QStringList names_;
  int startIndex_ = 0;
  int columnsInput_ = 0;
  int revision_ = 0;
  bool built_ = false;
  std::optional<int> pending_;
  bool scheduled_ = false;
  std::vector<Subscription> subscriptions_;
};

class ProxiesListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int groupCount READ groupCount NOTIFY layoutRebuilt)
  // The items' total height, without the list's margins.
  Q_PROPERTY(double contentHeight READ contentHeight NOTIFY layoutRebuilt)
  Q_PROPERTY(double headerHeight READ headerHeight NOTIFY layoutRebuilt)
  Q_PROPERTY(double rowHeight READ rowHeight NOTIFY layoutRebuilt)
  Q_PROPERTY(int columns READ columns NOTIFY layoutRebuilt)
  Q_PROPERTY(QString cardType READ cardType NOTIFY layoutRebuilt)
  // The screens around the viewport are still being made.
  Q_PROPERTY(bool filling READ filling NOTIFY fillingChanged)
  // The pinned header: index −1 shows none.
  Q_PROPERTY(bool hasPinned READ hasPinned NOTIFY pinnedChanged)
  Q_PROPERTY(int pinnedIndex READ pinnedIndex NOTIFY pinnedChanged)
  Q_PROPERTY(double pinnedOffset READ pinnedOffset NOTIFY pinnedChanged)
  // The pinned group's fields (empty while none is pinned).
  Q_PROPERTY(QString pinnedName READ pinnedName NOTIFY pinnedChanged)
  Q_PROPERTY(QString pinnedType READ pinnedType NOTIFY pinnedChanged)
  Q_PROPERTY(QString pinnedTestUrl READ pinnedTestUrl NOTIFY pinnedChanged)
  Q_PROPERTY(QString pinnedIcon READ pinnedIcon NOTIFY pinnedChanged)
  Q_PROPERTY(bool pinnedExpand READ pinnedExpand NOTIFY pinnedChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    ItemYRole,
    ItemHeightRole,
    GroupNameRole,
    GroupTypeRole,
    TestUrlRole,
    IconRole,
    IsExpandRole,
    // A card's place in its row and its node ({ name, type }).
    ColumnRole,
    ProxyRole,
  };

  explicit ProxiesListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int groupCount() const { return static_cast<int>(groups_.size()); }
  double contentHeight() const;
  double headerHeight() const { return headerHeight_; }
  double rowHeight() const { return rowHeight_; }
  int columns() const { return static_cast<int>(columns_); }
  QString cardType() const;
  bool filling() const { return filling_; }
  bool hasPinned() const { return pinned_.has_value(); }
  int pinnedIndex() const;
  double pinnedOffset() const { return pinned_ ? pinned_->offset : 0; }
  QString pinnedName() const { return pinnedField(GroupNameRole).toString(); }
  QString pinnedType() const { return pinnedField(GroupTypeRole).toString(); }
  QString pinnedTestUrl() const { return pinnedField(TestUrlRole).toString(); }
  QString pinnedIcon() const { return pinnedField(IconRole).toString(); }
  bool pinnedExpand() const { return pinnedField(IsExpandRole).toBool(); }
  const std::vector<double>& headerOffsets() const { return layout_.headerOffsets; }

  // The part of the content the view shows (list coordinates, margins
  // excluded); the model then holds the entries within it, a screen more
  // ahead in the direction of the scroll and half a screen behind.
  Q_INVOKABLE void setViewport(double top, double height);
  // Computes the pinned header for scroll offset `p`.
  Q_INVOKABLE void updatePinned(double p);
  // Where to jump before a group opens or closes so that its header is in
  // view (NaN when it is already), clamped to [0, maxScrollExtent].
  Q_INVOKABLE double revealTarget(const QString& name, double p, double viewport, double maxScrollExtent) const;
  // Opens or closes a group of the current profile.
  Q_INVOKABLE void toggle(const QString& name);
  // The target of the locate action of a group, clamped to [0, maxScrollExtent].
  Q_INVOKABLE double selectedTarget(const QString& name, double maxScrollExtent) const;
  Q_INVOKABLE double groupOffset(const QString& name, double maxScrollExtent) const;

 signals:
  void layoutRebuilt();
  void pinnedChanged();
  void fillingChanged();

 private:
  // A delegate of the view: a group's header (slot 0) or the card in slot
  // `slot` of a row, by position in the layout.
  struct Entry {
    std::size_t item = 0;
    std::size_t slot = 0;
  };
  // The layout a change replaced, to tell the view what changed.
  struct Snapshot {
    std::vector<Group> groups;
    ListLayout layout;
    std::vector<double> tops;
    std::vector<Entry> entries;
    std::set<std::string> unfold;
    std::int64_t columns = 1;
  };
  void apply(const ProxiesListState& state);
  // Brings the entries the view holds to those near the viewport in the
  // current layout through removals and insertions (the view keeps the
  // delegates of kept entries); `before` (after a change of the layout) also
  // reports the kept entries' changed values.
  void updateWindow(const Snapshot* before);
  // The entries the view is to hold now; starts the next fill step while
  // the screen around the viewport is not complete.
  std::pair<std::size_t, std::size_t> windowRange();
  // The entries overlapping [top, bottom) of the content.
  std::pair<std::size_t, std::size_t> entriesWithin(double top, double bottom) const;
  static std::string entryKey(const std::vector<Group>& groups, const ListLayout& layout, const Entry& entry);
  static const Proxy* nodeOf(const std::vector<Group>& groups, const ListLayout& layout, std::int64_t columns,
                             const Entry& entry);
  QList<int> changedRoles(const Snapshot& before, std::size_t oldAt, std::size_t newAt) const;
  QVariant groupField(std::size_t index, int role) const;
  QVariant pinnedField(int role) const;

  std::vector<Group> groups_;
  std::set<std::string> unfold_;
  ProxyCardType cardType_ = ProxyCardType::expand;
  std::int64_t columns_ = 1;
  double headerHeight_ = 0;
  double rowHeight_ = 0;
  ListLayout layout_;
  std::vector<double> itemTops_;
  std::vector<Entry> entries_;
  // The entries the view holds, as positions in entries_, and their keys.
  std::vector<std::size_t> window_;
  std::vector<std::string> windowKeys_;
  double viewTop_ = 0;
  double viewHeight_ = 0;
  bool scrollingUp_ = false;
  std::optional<ProxiesListHeaderSelectorState> pinned_;
  QTimer fillTimer_;
  bool filling_ = false;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::proxies
