/*
 * Loads one ProxyCard at a time into a test window and checks what it shows and what its taps do.
 * Most tests build QML source with card(), load it, then change delays, selections or groups and
 * read the card's items back by object name. Taps are judged by actions_.log, which holds entries
 * such as "select:Proxy=Seoul" in the order they were made. A change can reach the card late, so
 * checks wait with waitFor() unless the point is that it shows at once. The emoji test asks
 * ProxyCardState directly and loads no card.
 */
#include <QColor>
#include <utility>
#include <vector>

#include "app/views/proxies/proxies_fixture.h"
#include "app/views/proxies/proxies_state.h"
#include "app/widgets/kit.h"

namespace norvane::proxies {
namespace {

// The arguments are pasted into the QML source unescaped, so none may hold a quote or a backslash.
// cardType goes in twice, which keeps the height in step with the type. Width and node type are
// fixed; tests that need others write their own source.
QByteArray card(const char* group, const char* type, const char* node, const char* cardType = "expand") {
  return QByteArray("ProxyCard { objectName: \"card\"; width: 220; height: ProxiesMetrics.itemHeight(\"") + cardType +
         "\"); groupName: \"" + group + "\"; groupType: \"" + type + "\"; proxy: ({ name: \"" + node +
         "\", type: \"Shadowsocks\" }); cardType: \"" + cardType + "\" }";
}

using ProxyCardTest = ProxiesTest;

TEST_F(ProxyCardTest, ShowsTheDelayStateOfItsNode) {
  struct Case {
    std::optional<std::int64_t> delay;
    const char* shown;  // the object shown in the delay slot
    QString text;
    QColor color;
  };
  // No delay gives the test button, 0 the progress mark and -1 the timeout text. 599 and 600 stand
  // on either side of the colour change, so moving that limit by one breaks a case.
  const std::vector<Case> cases{
      {std::nullopt, "delayTestButton", {}, {}},       {0, "delayProgress", {}, {}},
      {-1, "delayText", "Timeout", QColor("#F44336")}, {599, "delayText", "599 ms", QColor("#4CAF50")},
      {600, "delayText", "600 ms", QColor("#C57F0A")},
  };
  for (const auto& c : cases) {
    setDelay("Seoul", c.delay);
    loadProxies(card("Proxy", "Selector", "Seoul"));
    ASSERT_TRUE(waitFor([&] { return all(c.shown).size() == 1; })) << c.shown;
    // The first two cases carry no text, so for them the presence of the right item is the whole
    // check.
    if (!c.text.isEmpty()) {
      QQuickItem* text = all("delayText").front();
      EXPECT_EQ(text->property("text").toString(), c.text);
      EXPECT_EQ(text->property("color").value<QColor>(), c.color);
    }
  }
}

TEST_F(ProxyCardTest, ATapOnTheBoltOrTheDelayTestsThisNodeAlone) {
  loadProxies(card("Proxy", "Selector", "Seoul"));
  ASSERT_TRUE(waitFor([&] { return all("delayTestButton").size() == 1; }));
  click(all("delayTestButton").front());
  // Comparing the whole log also shows that the tap did not reach the card beneath, which would
  // have added "select:" and "change:" entries.
  EXPECT_EQ(actions_.log, std::vector<std::string>{"one:Seoul@"});
  setDelay("Seoul", 120);
  ASSERT_TRUE(waitFor([&] { return all("delayText").size() == 1; }));
  click(all("delayText").front());
  // The count and the last entry together prove that the second tap added exactly one more test of
  // the same node.
  EXPECT_EQ(actions_.log.size(), 2u);
  EXPECT_EQ(actions_.log.back(), "one:Seoul@");
}

TEST_F(ProxyCardTest, ATapChoosesTheNodeAsTheGroupTypeAllows) {
  struct Case {
    const char* group;
    const char* type;
    std::optional<std::string> stored;
    std::vector<std::string> log;
  };
  const std::string notice = "notice:The current proxy group cannot be selected.";
  // With nothing stored, Selector and URLTest both take the tapped node. With Seoul already
  // stored, URLTest sends an empty name instead. LoadBalance gives the notice alone, with no
  // select or change.
  const std::vector<Case> cases{
      {"Proxy", "Selector", std::nullopt, {"select:Proxy=Seoul", "change:Proxy=Seoul"}},
      {"Auto", "URLTest", std::nullopt, {"select:Auto=Seoul", "change:Auto=Seoul"}},
      // A second tap on the pinned node lets the core choose again.
      {"Auto", "URLTest", "Seoul", {"select:Auto=", "change:Auto="}},
      {"Balance", "LoadBalance", std::nullopt, {notice}},
  };
  for (const auto& c : cases) {
    // The log and the profile outlive a case, so both are reset. A leftover "Auto" choice would
    // turn the plain URLTest case into an un-pin.
    actions_.log.clear();
    RecordingActions::change([&](Profile& p) {
      p.selectedMap.clear();
      if (c.stored) p.selectedMap[c.group] = *c.stored;
    });
    loadProxies(card(c.group, c.type, "Seoul"));
    click(root_.get());
    EXPECT_EQ(actions_.log, c.log) << c.group << " " << c.type;
  }
}

TEST_F(ProxyCardTest, ThePinMarkShowsWhileTheNodeIsPinnedInAComputedGroup) {
  RecordingActions::change([](Profile& p) { p.selectedMap["Auto"] = "Seoul"; });
  loadProxies(card("Auto", "URLTest", "Seoul"));
  ASSERT_TRUE(waitFor([&] { return all("computedMark").size() == 1; }));
  click(root_.get());  // un-pins
  EXPECT_TRUE(waitFor([&] { return all("computedMark").isEmpty(); }));

  // A selector's choice is no pin.
  RecordingActions::change([](Profile& p) { p.selectedMap["Proxy"] = "Seoul"; });
  loadProxies(card("Proxy", "Selector", "Seoul"));
  // An absent mark would satisfy waitFor() at the first look, so a fixed pause gives a wrong mark
  // time to appear.
  QTest::qWait(50);
  EXPECT_TRUE(all("computedMark").isEmpty());
}

TEST_F(ProxyCardTest, SelectedWhileTheGroupUsesTheNode) {
  loadProxies(card("Proxy", "Selector", "Osaka"));
  ASSERT_TRUE(waitFor([&] { return root_.get()->property("isSelected").toBool(); }));
  // The card stays loaded while the group's choice moves from Osaka to Seoul, so its selected
  // state has to follow the profile by itself.
  RecordingActions::change([](Profile& p) { p.selectedMap["Proxy"] = "Seoul"; });
  EXPECT_TRUE(waitFor([&] { return !root_.get()->property("isSelected").toBool(); }));
}

TEST_F(ProxyCardTest, NestedGroupsShowTheirNodeInUse) {
  auto groups = appContainer().read(groupsProvider());
  // Both members have the type URLTest, but only "Auto" names a real group. It must read
  // "URLTest(Seoul)" and "Fake" plain "URLTest", so the type alone cannot decide.
  groups[0].all.push_back({"Auto", "URLTest", std::nullopt});
  groups[0].all.push_back({"Fake", "URLTest", std::nullopt});  // reads like a group, is none
  setGroups(groups);
  for (const auto& [node, desc] :
       std::vector<std::pair<const char*, QString>>{{"Auto", "URLTest(Seoul)"}, {"Fake", "URLTest"}}) {
    loadProxies(QByteArray("ProxyCard { width: 220; height: 110; groupName: \"Proxy\"; groupType: \"Selector\"; "
                           "proxy: ({ name: \"") +
                node + "\", type: \"URLTest\" }); cardType: \"expand\" }");
    ASSERT_TRUE(waitFor([&] { return all("proxyDesc").size() == 1; }));
    EXPECT_TRUE(waitFor([&] { return all("proxyDesc").front()->property("source").toString() == desc; }))
        << node << ": " << all("proxyDesc").front()->property("source").toString().toStdString();
  }
}

TEST_F(ProxyCardTest, ADelayChangeFadesThroughWhileTheFirstDelayShowsAtOnce) {
  setDelay("Seoul", 120);
  loadProxies(card("Proxy", "Selector", "Seoul"));
  QQuickItem* box = find("delayBox");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->opacity(), 1);  // no entrance fade
  EXPECT_EQ(all("delayText").front()->property("text").toString(), "120 ms");
  // The old time fades out first, then the new one fades in and grows. Each
  // step of the fade is noted as it is made (a loaded machine may skip frames).
  QQuickItem* delayText = all("delayText").front();
  // Pairs the text with the opacity at each change, so the order of fading and swapping can be
  // checked afterwards.
  std::vector<std::pair<QString, double>> steps;
  const auto noting = QObject::connect(box, &QQuickItem::opacityChanged, box, [&] {
    steps.emplace_back(delayText->property("text").toString(), box->opacity());
  });
  setDelay("Seoul", 640);
  ASSERT_TRUE(waitFor([&] { return delayText->property("text").toString() == "640 ms"; }));
  // Scale is awaited as well as opacity, since the new text also grows.
  EXPECT_TRUE(waitFor([&] { return box->opacity() == 1 && box->scale() == 1; }));
  ASSERT_FALSE(steps.empty());
  // The first step must still hold "120 ms" below full opacity: swapping the text before the fade
  // would put "640 ms" here.
  EXPECT_EQ(steps.front().first, "120 ms");
  EXPECT_LT(steps.front().second, 1);
  EXPECT_EQ(steps.back(), std::make_pair(QString("640 ms"), 1.0));
  QObject::disconnect(noting);
  // Another node given to the card shows its delay at once.
  setDelay("Osaka", 87);
  // Replaces the node inside the same card. The text is read without waiting, so "87 ms" must be
  // there as soon as the property is set.
  root_->setProperty("proxy", QVariantMap{{"name", "Osaka"}, {"type", "Shadowsocks"}});
  EXPECT_EQ(all("delayText").front()->property("text").toString(), "87 ms");
  EXPECT_EQ(box->opacity(), 1);
  // With reduced motion the change shows at once.
  widgets::Kit::instance()->setReducedMotion(true);
  setDelay("Osaka", -1);
  EXPECT_EQ(all("delayText").front()->property("text").toString(), "Timeout");
  EXPECT_EQ(box->opacity(), 1);
  // Kit is one shared instance, so the setting is put back for later tests. The checks above are
  // EXPECTs, so a failing one still reaches this line.
  widgets::Kit::instance()->setReducedMotion(false);
}

TEST_F(ProxyCardTest, NamesShowAsWrittenWithTheirEmojiInTheEmojiFont) {
  // A name is plain text: its "<" is escaped, and an "&amp;" already in it becomes "&amp;amp;" so
  // that it shows literally. The flag's two code points share one font tag, with the space and
  // "Tokyo" outside.
  const std::vector<std::pair<QString, QString>> cases{
      {"a<b>&amp;c</b>", "a&lt;b&gt;&amp;amp;c&lt;/b&gt;"},
      {QString::fromUtf8("\U0001F1EF\U0001F1F5 Tokyo"),
       QString::fromUtf8("<font face=\"Twemoji\">\U0001F1EF\U0001F1F5</font> Tokyo")},
  };
  for (const auto& [name, markup] : cases) {
    ProxyCardState state;
    state.setProxyName(name);
    EXPECT_EQ(state.nameMarkup(), markup) << name.toStdString();
  }
}

TEST_F(ProxyCardTest, ALongPressOnACutTypeDoesNotChooseTheNode) {
  loadProxies(QByteArray("ProxyCard { width: 150; height: ProxiesMetrics.itemHeight(\"shrink\"); groupName: "
                         "\"Proxy\"; groupType: \"Selector\"; proxy: ({ name: \"Seoul\", type: \"A very long "
                         "type that is cut\" }); cardType: \"shrink\" }"),
              {150, 120});
  QQuickItem* type = find("proxyType");
  ASSERT_TRUE(type);
  // Rendering a frame lays the text out, so "truncated" is read from a finished layout.
  view_->grabWindow();
  ASSERT_TRUE(type->property("truncated").toBool());
  // The point lies just inside the type's left edge, in scene coordinates because the mouse events
  // go to the window.
  const QPoint at = type->mapToScene(QPointF(4, type->height() / 2)).toPoint();
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, at);
  QTest::qWait(1000);  // past the press-and-hold time
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, at);
  EXPECT_TRUE(actions_.log.empty());
  // A plain tap there chooses it.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, at);
  EXPECT_EQ(actions_.log, (std::vector<std::string>{"select:Proxy=Seoul", "change:Proxy=Seoul"}));
}

TEST_F(ProxyCardTest, LongNamesAreCutAfterTheLinesOfTheCardType) {
  const char* longName = "A very long node name that cannot fit into one line of a small card at all";
  for (const auto& [type, lines] : std::vector<std::pair<const char*, int>>{{"min", 1}, {"shrink", 2}, {"expand", 2}}) {
    loadProxies(QByteArray("ProxyCard { width: 150; height: ProxiesMetrics.itemHeight(\"") + type +
                "\"); groupName: \"Proxy\"; groupType: \"Selector\"; proxy: ({ name: \"" + longName +
                "\", type: \"ss\" }); cardType: \"" + type + "\" }");
    QQuickItem* name = find("proxyName");
    ASSERT_TRUE(name);
    // The name needs more lines than any type allows, so the count must equal the limit: 1 for
    // "min", 2 for the others.
    EXPECT_EQ(name->property("lineCount").toInt(), lines) << type;
    // The cut text fits the name's box of that many lines (the text rounds
    // each line to whole pixels).
    EXPECT_LE(name->height(), lines * (ProxiesMetrics::instance()->bodyMediumHeight() + 1)) << type;
  }
}

}  // namespace
}  // namespace norvane::proxies
