/*
 * Prepares a QML engine to load the application's documents. Each call of configure_engine adds
 * the import path to the engine it is given, while the type registration behind it takes effect
 * once per process, guarded by one flag. That flag is a plain bool without locking, so the calls
 * belong on one thread.
 */
#include "registry.h"

#include "core/logging.h"
#include "core/updates/update_manager.h"
#include "shared/video_tile/video_tile.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/choice_list_model.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "video/preview_item.h"

#include <QQmlEngine>

namespace sv::ui {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.registry");
    return instance;
}

// Covers the whole set registered below, not just the video items, since it is set after the last
// of them.
bool video_registered = false;

void register_qml_types() {
    // QML type registrations belong to the process rather than to an engine, so a second engine
    // finds them in place.
    if (video_registered)
        return;
    // These two are creatable: a document can declare them as elements, which needs a default
    // constructor.
    qmlRegisterType<sv::video::VideoPreviewItem>("Sorvanelle", 1, 0, "VideoPreviewItem");
    qmlRegisterType<sv::video::HomeVideoTile>("Sorvanelle", 1, 0, "HomeVideoTile");
    // The objects the program hands the windows, by type, so that the windows can declare
    // typed properties for them; QML never creates one.
    const QString made_by_the_program = QStringLiteral("Created by the program only");
    // Uncreatable types can be named in property declarations, but a document that tries to
    // instantiate one gets the given text as its error.
    qmlRegisterUncreatableType<ClientWorkspaceBridge>("Sorvanelle", 1, 0, "ClientWorkspaceBridge",
                                                      made_by_the_program);
    qmlRegisterUncreatableType<ClientWorkspace>("Sorvanelle", 1, 0, "ClientWorkspace",
                                                made_by_the_program);
    qmlRegisterUncreatableType<ClientConnectionBridge>("Sorvanelle", 1, 0, "ClientConnectionBridge",
                                                       made_by_the_program);
    qmlRegisterUncreatableType<ClientCanvasBridge>("Sorvanelle", 1, 0, "ClientCanvasBridge",
                                                   made_by_the_program);
    qmlRegisterUncreatableType<ChoiceListModel>("Sorvanelle", 1, 0, "ChoiceListModel",
                                                made_by_the_program);
    qmlRegisterUncreatableType<TypographyBridge>("Sorvanelle", 1, 0, "TypographyBridge",
                                                 made_by_the_program);
    qmlRegisterUncreatableType<sv::UpdateManager>("Sorvanelle", 1, 0, "UpdateManager",
                                                  made_by_the_program);
    qmlRegisterUncreatableType<QmlUpdateCenterHost>("Sorvanelle", 1, 0, "QmlUpdateCenterHost",
                                                    made_by_the_program);
    video_registered = true;
}

} // namespace

namespace registry {

// The engine must not be null. Import paths are kept per engine, so this part is repeated for each
// one.
void configure_engine(QQmlEngine *engine) {
    engine->addImportPath(to_qstring(assets_qml_dir()));
    register_qml_types();
    logger()->debug("QML import path added: {}", assets_qml_dir());
}

bool video_types_registered() {
    return video_registered;
}

} // namespace registry

} // namespace sv::ui
