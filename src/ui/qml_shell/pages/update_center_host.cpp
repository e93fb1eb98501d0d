/*
 * Loads the update page with the host and the manager in reach, then leaves showing, closing and
 * the result signals to the base host.
 */
#include "update_center_host.h"

#include "core/display_text.h"
#include "core/updates/update_manager.h"
#include "ui/qml_shell/typography.h"

namespace sv::ui {

// The base gets no file name, so nothing loads until the constructor body, where `this` is already
// a QmlUpdateCenterHost and can be handed to the page as one.
QmlUpdateCenterHost::QmlUpdateCenterHost(UpdateManager *manager, Options options)
    : QmlQuickWindowHost(std::nullopt, {}, std::move(options))
    , _manager(manager) {
    const ContextProperties window_objects{
        ContextProperty(QStringLiteral("updateCenterHost"), static_cast<QObject *>(this)),
        ContextProperty(QStringLiteral("updateManager"), static_cast<QObject *>(manager))};
    // The window also takes them, and the typography, as typed properties of its own.
    ContextProperties root_props = window_objects;
    root_props.append(ContextProperty(QStringLiteral("uiTypography"),
                                      static_cast<QObject *>(registry::typography_bridge())));
    load_window(QStringLiteral("UpdateCenterWindow.qml"), window_objects, root_props);
}

void QmlUpdateCenterHost::show_center() {
    show();
    raise_();
    activateWindow();
}

QString QmlUpdateCenterHost::reportText(const QString &message) const {
    return display_text(message, kMaxShownLine);
}

// Closing counts as a rejection, so the showing ends through the base's dialog protocol.
void QmlUpdateCenterHost::closeWindow() {
    reject();
}

} // namespace sv::ui
