// The widget theme: palette roles, the application style sheet with its icon paths, and the menu
// style sheet set on single menus.
#include "ui/app_dir.h"
#include "ui/ui.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>

// Applies the dark theme to the running application, or the menu style to one menu, and reads back
// the resulting colours and style sheet text. The application object is shared by all cases and
// keeps its palette and sheet from one to the next, so each case applies the theme itself before
// it looks at the application. Several checks compare exact text or counts, so an edit to the
// style sheets can call for new numbers here.
class TstTheme : public QObject {
    Q_OBJECT

private slots:
    void palette_roles_data();
    void palette_roles();
    void style_sheet_names_the_icons();
    void disabled_text_from_style_sheet();
    void second_call_replaces_style_sheet();
    void menu_style_sheet();
};

// Thirteen roles in three groups give 39 rows. Enums are stored as int and cast back in the test,
// which spares registering them as column types.
void TstTheme::palette_roles_data() {
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("colour");
    const int all[] = {QPalette::Active, QPalette::Inactive, QPalette::Disabled};
    const struct {
        QPalette::ColorRole role;
        const char *name;
        const char *colour;
    } rows[] = {{QPalette::Window, "Window", "#0f1115"},
                {QPalette::WindowText, "WindowText", "#e5e7eb"},
                {QPalette::Base, "Base", "#11151b"},
                {QPalette::AlternateBase, "AlternateBase", "#0f131a"},
                {QPalette::ToolTipBase, "ToolTipBase", "#11151b"},
                {QPalette::ToolTipText, "ToolTipText", "#e5e7eb"},
                {QPalette::Text, "Text", "#e5e7eb"},
                {QPalette::Button, "Button", "#1c222d"},
                {QPalette::ButtonText, "ButtonText", "#e5e7eb"},
                {QPalette::BrightText, "BrightText", "#ffffff"},
                {QPalette::Highlight, "Highlight", "#1e2530"},
                {QPalette::HighlightedText, "HighlightedText", "#ffffff"},
                {QPalette::PlaceholderText, "PlaceholderText", "#9ca3af"}};
    for (const auto &row : rows) {
        for (int group : all) {
            // Three text roles turn grey when disabled. The others keep one colour in all groups,
            // PlaceholderText included, which stays #9ca3af.
            const bool disabled_override =
                group == QPalette::Disabled &&
                (row.role == QPalette::Text || row.role == QPalette::ButtonText ||
                 row.role == QPalette::WindowText);
            QTest::addRow("%s, group %d", row.name, group)
                << group << int(row.role) << (disabled_override ? "#6b7280" : row.colour);
        }
    }
}

void TstTheme::palette_roles() {
    QFETCH(int, group);
    QFETCH(int, role);
    QFETCH(QString, colour);
    // Clears the sheet left by the row before, so each row starts from the same state.
    qApp->setStyleSheet(QString());
    sv::ui::apply_dark_theme(qApp);
    const QPalette palette = QApplication::palette();
    // name() gives lower-case #rrggbb, so the table's colours must be written that way.
    QCOMPARE(palette.color(QPalette::ColorGroup(group), QPalette::ColorRole(role)).name(), colour);
}

void TstTheme::style_sheet_names_the_icons() {
    sv::ui::apply_dark_theme(qApp);
    const QString qss = qApp->styleSheet();
    QVERIFY(!qss.contains("__CHEVRON_PATH__"));
    QVERIFY(!qss.contains("__CHECK_PATH__"));
    // generic_string() gives forward slashes on each platform, as the url() entries in the sheet
    // have them.
    const QString icons = QString::fromStdString(
        (sv::ui::application_dir().parent_path() / "resources" / "icons").generic_string());
    QVERIFY(QDir::isAbsolutePath(icons));
    QCOMPARE(qss.count("url(\"" + icons + "/chevron-down.svg\")"), 1);
    QCOMPARE(qss.count("url(\"" + icons + "/check.svg\")"), 2);
    // Counts opening braces, one for each rule block, so a rule lost or added shows up even if no
    // other check names it.
    QCOMPARE(qss.count(QRegularExpression("\\{")), 82);
    QVERIFY(qss.startsWith("QWidget {"));
}

void TstTheme::disabled_text_from_style_sheet() {
    sv::ui::apply_dark_theme(qApp);
    QLabel label("text");
    label.setEnabled(false);
    // The label is never shown, and a widget otherwise gets its style on first show; this call
    // applies it now, before the palette is read.
    label.ensurePolished();
    QCOMPARE(label.palette().color(QPalette::Disabled, QPalette::WindowText).name(), "#6b7280");
}

void TstTheme::second_call_replaces_style_sheet() {
    qApp->setStyleSheet("QLabel { color: red; }");
    sv::ui::apply_dark_theme(qApp);
    const QString first = qApp->styleSheet();
    QVERIFY(!first.contains("color: red"));
    sv::ui::apply_dark_theme(qApp);
    // Equal text after a second call shows that the sheet is set anew rather than appended to, and
    // that the icon paths come out the same.
    QCOMPARE(qApp->styleSheet(), first);
}

void TstTheme::menu_style_sheet() {
    QMenu menu;
    menu.setStyleSheet("QMenu { background: red; }");
    sv::ui::style_menu(&menu);
    const QString qss = menu.styleSheet();
    QVERIFY(!qss.contains("red"));
    // The match includes line breaks and the four-space indent, so reformatting this rule in the
    // sheet breaks it.
    QVERIFY(qss.contains("QMenu::separator {\n    height: 1px;\n    background: #2a2f3a;\n    "
                         "margin: 4px 8px;\n}"));
    QCOMPARE(qss.count(QRegularExpression("\\{")), 4);
    // The application style sheet has no separator rule of its own.
    sv::ui::apply_dark_theme(qApp);
    // The separator look thus comes from style_menu() alone, and a menu that does not go through
    // it has no such rule.
    QVERIFY(!qApp->styleSheet().contains("QMenu::separator"));
}

QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
