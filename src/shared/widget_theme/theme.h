#pragma once
// The dark look of widget-based windows: an application palette and style sheet, and a menu
// style sheet set on single menus (the form of menu styling that is safe on macOS). Stateless;
// GUI thread only.

class QApplication;
class QMenu;
class QString;

namespace sv::ui {

// Sets the dark palette and then the application style sheet, whose two icon placeholders name
// the absolute paths of <application dir>/../resources/icons/{chevron-down,check}.svg.
void apply_dark_theme(QApplication *app);

// Replaces the menu's own style sheet with the dark menu style sheet.
void style_menu(QMenu *menu);

namespace theme_detail {
// The application style sheet before its placeholders are replaced, and the menu style sheet.
const QString &app_qss_template();
const QString &menu_qss();
} // namespace theme_detail

} // namespace sv::ui
