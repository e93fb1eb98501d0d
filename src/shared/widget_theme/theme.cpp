#include "theme.h"

#include "application_dir.h"

#include <QApplication>
#include <QColor>
#include <QMenu>
#include <QPalette>
#include <QString>

#include <system_error>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

// 82 rules; later rules win over earlier ones of equal specificity.
const char kAppQss[] = R"QSS(QWidget {
    background-color: #0f1115;
    color: #e5e7eb;
    font-size: 13px;
}
QLabel {
    background: transparent;
}
*:disabled {
    color: #6b7280;
}
QMainWindow::separator {
    background: #232833;
}
QMenuBar {
    background: #0f1115;
    color: #e5e7eb;
}
QMenuBar::item {
    padding: 6px 10px;
}
QMenuBar::item:selected {
    background: #1e2530;
}
QMenu {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px;
}
QMenu::item {
    padding: 6px 18px;
}
QMenu::item:selected {
    background: #1e2530;
}
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {
    background-color: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 3px;
    padding: 5px 8px;
    selection-background-color: #1e2530;
}
QLineEdit:hover, QTextEdit:hover, QPlainTextEdit:hover, QSpinBox:hover, QDoubleSpinBox:hover, QComboBox:hover {
    border: 1px solid #3a4252;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus {
    border: 1px solid #3b82f6;
}
QComboBox {
    padding-right: 30px;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 26px;
    border-left: 1px solid #2a2f3a;
    background-color: #151a22;
}
QComboBox::down-arrow {
    image: url("__CHEVRON_PATH__");
    width: 10px;
    height: 10px;
}
QComboBox:on {
    background-color: #151a22;
}
QComboBox QAbstractItemView {
    background: #11151b;
    border: 1px solid #2a2f3a;
    selection-background-color: #1e2530;
    outline: 0;
}
QComboBox QAbstractItemView::item {
    background: transparent;
}
QCheckBox {
    color: #e5e7eb;
    spacing: 6px;
    background: transparent;
}
QCheckBox::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid #4a5568;
    border-radius: 3px;
    background: #1c222d;
}
QCheckBox::indicator:hover {
    border: 1px solid #6b7280;
}
QCheckBox::indicator:checked {
    background: #3b82f6;
    border: 1px solid #3b82f6;
    image: url("__CHECK_PATH__");
}
QCheckBox::indicator:checked:hover {
    background: #4f8ff7;
    border: 1px solid #4f8ff7;
    image: url("__CHECK_PATH__");
}
QRadioButton {
    color: #e5e7eb;
    spacing: 6px;
    background: transparent;
}
QRadioButton::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid #4a5568;
    border-radius: 7px;
    background: #1c222d;
}
QRadioButton::indicator:hover {
    border: 1px solid #6b7280;
}
QRadioButton::indicator:checked {
    border: 1px solid #3b82f6;
    background: qradialgradient(cx: 0.5, cy: 0.5, fx: 0.5, fy: 0.5, radius: 0.5, stop: 0 #f8fafc, stop: 0.35 #f8fafc, stop: 0.36 #3b82f6, stop: 1 #3b82f6);
}
QPushButton {
    background: #1c222d;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 3px;
    padding: 6px 12px;
}
QPushButton:hover {
    background: #242c3a;
    border: 1px solid #3a4252;
}
QPushButton:pressed {
    background: #141923;
}
QPushButton:default {
    border: 1px solid #3b82f6;
}
QPushButton:disabled {
    background: #141923;
    border: 1px solid #202534;
}
QFrame {
    border: none;
    background: transparent;
}
QFrame#homePanel {
    background: #0f131a;
    border: 1px solid #1b202a;
    border-radius: 0px;
}
QFrame#homePanel > QWidget {
    background: transparent;
}
QLabel#panelTitle {
    font-weight: 700;
    font-size: 13px;
    color: #f8fafc;
}
QGroupBox {
    background: #11151b;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    margin-top: 14px;
    padding: 10px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 12px;
    padding: 0 6px;
    color: #cbd5e1;
    font-weight: 600;
}
QListWidget, QTreeWidget, QTableWidget, QTableView, QListView {
    background: #11151b;
    alternate-background-color: #0f131a;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    gridline-color: #1f2530;
}
QAbstractScrollArea::viewport {
    background: #11151b;
}
QAbstractItemView {
    background: #11151b;
    color: #e5e7eb;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
    outline: 0;
}
QAbstractItemView::item:focus {
    outline: 0;
}
QAbstractItemView::item {
    padding: 4px;
}
QAbstractItemView::item:selected {
    background: #1e2530;
    color: #ffffff;
}
QFocusFrame {
    border: 1px solid #3b82f6;
}
QHeaderView::section {
    background: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 6px 8px;
    font-weight: 600;
}
QComboBoxPrivateContainer {
    background: #11151b;
    border: 1px solid #2a2f3a;
}
QComboBoxPrivateContainer QListView, QComboBoxPrivateContainer QAbstractItemView {
    background: #11151b;
    border: none;
    outline: 0;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
}
QComboBoxPrivateContainer QListView::item, QComboBoxPrivateContainer QAbstractItemView::item {
    padding: 6px 10px;
    background: transparent;
    color: #e5e7eb;
}
QComboBoxPrivateContainer QWidget#qt_scrollarea_viewport {
    background: #11151b;
    color: #e5e7eb;
}
QComboBoxPrivateContainer QListView::item:selected, QComboBoxPrivateContainer QAbstractItemView::item:selected {
    background: #1e2530;
    color: #ffffff;
}
QListView#comboPopupView {
    background: #11151b;
    color: #e5e7eb;
    border: none;
    outline: 0;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
}
QListView#comboPopupView::item {
    padding: 6px 10px;
    color: #e5e7eb;
}
QListWidget#homePresetsList, QListWidget#homeTrackersList, QTableWidget#homeTopologyTable {
    border-radius: 0px;
    border: 1px solid #1b202a;
    background: #0f131a;
    gridline-color: #1b202a;
}
QFrame#homePanel QLabel {
    color: #dbe2ea;
}
QFrame#homePanel QLabel#panelTitle {
    color: #f8fafc;
}
QTableWidget#homeTopologyTable QHeaderView::section {
    border: 1px solid #1b202a;
    background: #111722;
}
QTableWidget#homeTopologyTable::item {
    border: none;
}
QComboBox#topologyTrackerCombo, QComboBox#topologyTrackerCombo:hover, QComboBox#topologyTrackerCombo:focus, QComboBox#topologyTrackerCombo:on {
    background: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 0px;
}
QComboBox#topologyTrackerCombo::drop-down {
    border-left: 1px solid #2a2f3a;
    background: #151a22;
}
QTableWidget#homeTopologyTable, QTableView#homeTopologyTable {
    outline: 0;
}
QLabel#videoFeedLabel {
    font-size: 36px;
    font-weight: 800;
    color: #dcdcdc;
}
QLabel#errorLabel {
    color: #b00020;
}
QLabel#semiBoldLabel {
    font-weight: 600;
}
QSplitter::handle {
    background: #0f1115;
}
QSplitter::handle:hover {
    background: #1e2530;
}
QSplitter::handle:pressed {
    background: #2a2f3a;
}
QSplitter::handle:horizontal {
    width: 6px;
}
QSplitter::handle:vertical {
    height: 6px;
}
QScrollBar:vertical {
    background: transparent;
    width: 12px;
    margin: 2px;
}
QScrollBar::handle:vertical {
    background: #2a2f3a;
    border-radius: 6px;
    min-height: 24px;
}
QScrollBar::handle:vertical:hover {
    background: #3a4252;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
QScrollBar:horizontal {
    background: transparent;
    height: 12px;
    margin: 2px;
}
QScrollBar::handle:horizontal {
    background: #2a2f3a;
    border-radius: 6px;
    min-width: 24px;
}
QScrollBar::handle:horizontal:hover {
    background: #3a4252;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
}
QToolTip {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px 6px;
}
QDialog, QMessageBox {
    background: #0f1115;
    color: #e5e7eb;
}
QMessageBox QFrame, QMessageBox QLabel {
    background: transparent;
    border: none;
}
QMessageBox QLabel {
    color: #e5e7eb;
}
)QSS";

const char kMenuQss[] = R"QSS(QMenu {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px;
}
QMenu::item {
    padding: 6px 18px;
}
QMenu::item:selected {
    background: #1e2530;
}
QMenu::separator {
    height: 1px;
    background: #2a2f3a;
    margin: 4px 8px;
}
)QSS";

// Absolute, links resolved, forward slashes, no URL scheme. The file need not exist.
QString icon_path(const char *file_name) {
    const fs::path icons = application_dir().parent_path() / "resources" / "icons";
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(icons / file_name, ec);
    if (ec)
        resolved = icons / file_name;
    return QString::fromStdString(resolved.generic_string());
}

} // namespace

namespace theme_detail {

const QString &app_qss_template() {
    static const QString text = QString::fromUtf8(kAppQss);
    return text;
}

const QString &menu_qss() {
    static const QString text = QString::fromUtf8(kMenuQss);
    return text;
}

} // namespace theme_detail

void apply_dark_theme(QApplication *app) {
    const QString chevron = icon_path("chevron-down.svg");
    const QString check = icon_path("check.svg");

    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x0f, 0x11, 0x15));
    palette.setColor(QPalette::WindowText, QColor(0xe5, 0xe7, 0xeb));
    palette.setColor(QPalette::Base, QColor(0x11, 0x15, 0x1b));
    palette.setColor(QPalette::AlternateBase, QColor(0x0f, 0x13, 0x1a));
    palette.setColor(QPalette::ToolTipBase, QColor(0x11, 0x15, 0x1b));
    palette.setColor(QPalette::ToolTipText, QColor(0xe5, 0xe7, 0xeb));
    palette.setColor(QPalette::Text, QColor(0xe5, 0xe7, 0xeb));
    palette.setColor(QPalette::Button, QColor(0x1c, 0x22, 0x2d));
    palette.setColor(QPalette::ButtonText, QColor(0xe5, 0xe7, 0xeb));
    palette.setColor(QPalette::BrightText, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::Highlight, QColor(0x1e, 0x25, 0x30));
    palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::PlaceholderText, QColor(0x9c, 0xa3, 0xaf));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6b, 0x72, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6b, 0x72, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6b, 0x72, 0x80));
    app->setPalette(palette);

    QString qss = theme_detail::app_qss_template();
    qss.replace(QStringLiteral("__CHEVRON_PATH__"), chevron);
    qss.replace(QStringLiteral("__CHECK_PATH__"), check);
    app->setStyleSheet(qss);
}

void style_menu(QMenu *menu) {
    menu->setStyleSheet(theme_detail::menu_qss());
}

} // namespace sv::ui
