#include "update_center_host.h"

#include "core/display_text.h"
#include "core/updates/update_manager.h"

namespace sv::ui {

QmlUpdateCenterHost::QmlUpdateCenterHost(UpdateManager *manager, Options options)
    : QmlQuickWindowHost(std::nullopt, {}, std::move(options))
    , _manager(manager) {
    load_window(
        QStringLiteral("UpdateCenterWindow.qml"),
        {ContextProperty(QStringLiteral("updateCenterHost"), static_cast<QObject *>(this)),
         ContextProperty(QStringLiteral("updateManager"), static_cast<QObject *>(manager))});
}

void QmlUpdateCenterHost::show_center() {
    show();
    raise_();
    activateWindow();
}

QString QmlUpdateCenterHost::reportText(const QString &message) const {
    return display_text(message, kMaxShownLine);
}

void QmlUpdateCenterHost::closeWindow() {
    reject();
}

} // namespace sv::ui
