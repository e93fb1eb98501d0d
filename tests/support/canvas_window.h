#pragma once
// The client window on the canvas page, driven without the whole application: the page model is
// fixed on the canvas page, and the connection and canvas bridges are the caller's.
// Header-only; its users link sv_ui.

#include "support/window_models.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/typography.h"

#include <QGuiApplication>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace sv::test {

class CanvasWindow {
public:
    // Loads ClientWindow.qml; `window` stays null when it does not load.
    CanvasWindow(QGuiApplication *app, ui::ClientConnectionBridge *connection_bridge,
                 ui::ClientCanvasBridge *canvas_bridge)
        : engine(app) {
        const ui::ContextProperties objects{
            {QStringLiteral("clientWorkspaceBridge"), &model},
            {QStringLiteral("clientConnectionBridge"), connection_bridge},
            {QStringLiteral("clientCanvasBridge"), canvas_bridge}};
        engine.set_context_properties(objects);
        ui::ContextProperties root_props = objects;
        root_props.append({QStringLiteral("uiTypography"), ui::registry::typography_bridge()});
        engine.set_initial_properties(root_props);
        if (engine.load_page(QStringLiteral("ClientWindow.qml")) &&
            !engine.engine()->rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.engine()->rootObjects().first());
    }

    CanvasPageModel model;
    ui::QmlAppEngine engine;
    QQuickWindow *window = nullptr;
};

} // namespace sv::test
