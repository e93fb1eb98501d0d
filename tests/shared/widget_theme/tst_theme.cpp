// The widget theme: the colours themed widgets show, the application style sheet with its icon
// paths, and the menu style sheet set on single menus.
#include "shared/widget_theme/application_dir.h"
#include "ui/ui.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// The colour the widget shows at a point of its own (grabbed as it is painted).
QString shown(QWidget &widget, QPoint at) {
    // grab() renders the widget without it being on screen, and name() gives lower-case "#rrggbb",
    // the form of the expected values.
    return widget.grab().toImage().pixelColor(at).name();
}

// A point well inside a row of an item view, clear of its text, in the view's coordinates.
QPoint inside_row(QListWidget &list, int row) {
    // The item's rectangle is in viewport coordinates, while a grab of the list includes its
    // frame, hence the mapping.
    const QRect rect = list.visualItemRect(list.item(row));
    return list.viewport()->mapTo(&list, QPoint(rect.right() - 4, rect.center().y()));
}

} // namespace

// Applies the theme to the one application object all tests share, then checks it by the pixels of
// grabbed widgets, by a polished palette or by the text of the style sheet. As the application
// sheet outlives each test, a test sets the state it depends on itself.
class TstTheme : public QObject {
    Q_OBJECT

private slots:
    void widgets_show_the_theme_colours_data();
    void widgets_show_the_theme_colours();
    void item_rows_show_the_theme_colours();
    void style_sheet_names_the_icons();
    void disabled_text_from_style_sheet();
    void second_call_replaces_style_sheet();
    void menu_style_sheet();
};

void TstTheme::widgets_show_the_theme_colours_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("colour");
    QTest::newRow("window background") << "widget"
                                       << "#0f1115";
    QTest::newRow("input field") << "line edit"
                                 << "#151a22";
    QTest::newRow("button") << "button"
                            << "#1c222d";
    QTest::newRow("list") << "list"
                          << "#11151b";
}

void TstTheme::widgets_show_the_theme_colours() {
    QFETCH(QString, kind);
    QFETCH(QString, colour);
    // Clears whatever sheet an earlier row or test left on the shared application.
    qApp->setStyleSheet(QString());
    sv::ui::apply_dark_theme(qApp);
    std::unique_ptr<QWidget> widget;
    if (kind == "line edit")
        widget = std::make_unique<QLineEdit>();
    else if (kind == "button")
        widget = std::make_unique<QPushButton>();
    else if (kind == "list")
        widget = std::make_unique<QListWidget>();
    else
        widget = std::make_unique<QWidget>();
    // The point read below, (80, 30), is the middle of this size, away from borders; the widgets
    // hold no text that could cover the background.
    widget->resize(160, 60);
    QCOMPARE(shown(*widget, QPoint(80, 30)), colour);
}

void TstTheme::item_rows_show_the_theme_colours() {
    sv::ui::apply_dark_theme(qApp);
    QListWidget list;
    list.resize(200, 160);
    list.setAlternatingRowColors(true);
    // Empty texts leave only the row backgrounds. Row 2 would have the plain colour of row 0 by
    // its position, so the selection colour there can only come from selecting it.
    list.addItems({QString(), QString(), QString()});
    QCOMPARE(shown(list, inside_row(list, 0)), "#11151b");
    QCOMPARE(shown(list, inside_row(list, 1)), "#0f131a"); // alternate row
    list.setCurrentRow(2);
    QCOMPARE(shown(list, inside_row(list, 2)), "#1e2530"); // selection
}

void TstTheme::style_sheet_names_the_icons() {
    sv::ui::apply_dark_theme(qApp);
    const QString qss = qApp->styleSheet();
    QVERIFY(!qss.contains("__CHEVRON_PATH__"));
    QVERIFY(!qss.contains("__CHECK_PATH__"));
    // Icons are expected beside the application directory: for /opt/app/bin that is
    // /opt/app/resources/icons. generic_string() gives forward slashes, as a backslash is an
    // escape character in a style sheet.
    const QString icons = QString::fromStdString(
        (sv::ui::application_dir().parent_path() / "resources" / "icons").generic_string());
    QVERIFY(QDir::isAbsolutePath(icons));
    QCOMPARE(qss.count("url(\"" + icons + "/chevron-down.svg\")"), 1);
    // The counts are exact, so a new rule using either icon has to change them here.
    QCOMPARE(qss.count("url(\"" + icons + "/check.svg\")"), 2);
}

void TstTheme::disabled_text_from_style_sheet() {
    sv::ui::apply_dark_theme(qApp);
    QLabel label("text");
    label.setEnabled(false);
    // Applies the style sheet to a label that is never shown; its palette does not carry the
    // sheet's colours before that.
    label.ensurePolished();
    QCOMPARE(label.palette().color(QPalette::Disabled, QPalette::WindowText).name(), "#6b7280");
}

void TstTheme::second_call_replaces_style_sheet() {
    qApp->setStyleSheet("QLabel { color: red; }");
    sv::ui::apply_dark_theme(qApp);
    const QString first = qApp->styleSheet();
    QVERIFY(!first.contains("color: red"));
    sv::ui::apply_dark_theme(qApp);
    // An implementation that appended to the existing sheet would keep the red rule after the
    // first call and lengthen the text on the second.
    QCOMPARE(qApp->styleSheet(), first);
}

void TstTheme::menu_style_sheet() {
    QMenu menu;
    menu.setStyleSheet("QMenu { background: red; }");
    sv::ui::style_menu(&menu);
    const QString qss = menu.styleSheet();
    QVERIFY(!qss.contains("red"));
    // The menu shows the raised surface with a border-coloured line between its groups.
    QAction *first = menu.addAction("First");
    QAction *separator = menu.addSeparator();
    menu.addAction("Second");
    // Polishing comes first so that the size hint takes in the style sheet's padding; the resize
    // then makes the grab cover all the actions.
    menu.ensurePolished();
    menu.resize(menu.sizeHint());
    const QImage grab = menu.grab().toImage();
    QCOMPARE(grab.pixelColor(menu.actionGeometry(first).right() - 4,
                             menu.actionGeometry(first).center().y())
                 .name(),
             "#11151b");
    const QRect line = menu.actionGeometry(separator);
    QStringList colours;
    // The line may fill only part of the separator's height because of margins, so one pixel
    // column is read from top to bottom and a single match is enough.
    for (int y = line.top(); y <= line.bottom(); ++y)
        colours << grab.pixelColor(line.center().x(), y).name();
    QVERIFY2(colours.contains("#2a2f3a"), qPrintable(colours.join(' ')));
    // The application style sheet has no separator rule of its own.
    sv::ui::apply_dark_theme(qApp);
    QVERIFY(!qApp->styleSheet().contains("QMenu::separator"));
}

// Widgets and the application style sheet need a full QApplication, which this macro creates.
QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
