/*
 * Checks the Qt tray front end on live Qt objects: the menu as built, the setters and click
 * callbacks, and the error path of opening a browser. Each test builds its own QtTrayUi, inspects
 * it through the const menu() and icon() accessors, and triggers actions in code in place of mouse
 * clicks.
 */
#include "server/cmd/tray/qt_tray_ui.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "server/cmd/tray/icon.h"

namespace tray {
namespace {

TEST(QtTrayUi, MenuHasTheItemsInOrderWithTheirTooltips) {
  QtTrayUi ui;
  const QList<QAction*> items = ui.menu().actions();
  // Fatal on purpose: the loop below indexes items 0 to 4.
  ASSERT_EQ(items.size(), 5);
  struct Case {
    const char* name;
    bool separator;
    QString text, toolTip;
    bool enabled;
  };
  const Case cases[] = {
      {"open", false, "Open Admin UI", "Open admin panel in browser", true},
      {"first separator", true, "", "", true},
      {"status", false, "Status: checking...", "", false},
      {"second separator", true, "", "", true},
      {"quit", false, "Quit", "Quit tray agent", true},
  };
  for (int i = 0; i < 5; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const QAction* item = items[i];
    EXPECT_EQ(item->isSeparator(), c.separator);
    if (c.separator) continue;
    EXPECT_EQ(item->text(), c.text);
    // Without one of its own an item reports a tooltip made from its text,
    // which the menu does not show.
    if (!c.toolTip.isEmpty()) {
      EXPECT_EQ(item->toolTip(), c.toolTip);
    }
    EXPECT_EQ(item->isEnabled(), c.enabled);
  }
  EXPECT_TRUE(ui.menu().toolTipsVisible());
  EXPECT_EQ(ui.icon().contextMenu(), &ui.menu());
}

TEST(QtTrayUi, SetsIconTooltipAndStatusAndPassesClicksOn) {
  QtTrayUi ui;
  int opens = 0, quits = 0;
  ui.OnClicks([&] { ++opens; }, [&] { ++quits; });

  auto ico = generateIcon(colorOnline);
  ASSERT_TRUE(ico);
  ui.SetIcon(*ico);
  EXPECT_FALSE(ui.icon().icon().isNull());
  ui.SetToolTip(QStringLiteral("QVL Security NVR — Online"));
  EXPECT_EQ(ui.icon().toolTip(), QString::fromUtf8("QVL Security NVR \u2014 Online"));
  ui.SetStatusTitle(QStringLiteral("Online"));
  EXPECT_EQ(ui.menu().actions()[2]->text(), "Online");
  EXPECT_FALSE(ui.menu().actions()[2]->isEnabled());

  // Separators count as actions, so "Open Admin UI" is 0 and "Quit" is 4. Two clicks against one
  // also reveal swapped callbacks, which would give 1 and 2.
  ui.menu().actions()[0]->trigger();
  ui.menu().actions()[0]->trigger();
  ui.menu().actions()[4]->trigger();
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(quits, 1);
}

TEST(QtTrayUi, OpenBrowserGivesTheReasonWhenXdgOpenCannotStart) {
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  const QByteArray path = qgetenv("PATH");
  // With an empty directory as the whole PATH, xdg-open cannot be found. PATH is restored before
  // the assertions, because a failed ASSERT returns at once and would leave it changed for later
  // tests.
  qputenv("PATH", empty.path().toUtf8());
  QtTrayUi ui;
  const std::optional<QString> err = ui.OpenBrowser(QStringLiteral("http://127.0.0.1:9"));
  qputenv("PATH", path);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->isEmpty());
}

}  // namespace
}  // namespace tray
