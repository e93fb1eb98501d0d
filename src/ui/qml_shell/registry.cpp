#include "registry.h"

#include "core/logging.h"
#include "core/updates/update_manager.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/choice_list_model.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "video/preview_item.h"
#include "video/video_tile.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QStringList>

#include <array>
#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.registry");
    return instance;
}

struct FontState {
    QString family_ui = QStringLiteral("Inter Variable");
    QString family_mono = QStringLiteral("JetBrains Mono");
};

FontState &font_state() {
    static FontState state;
    return state;
}

bool video_registered = false;

const fs::path &fonts_dir() {
    static const fs::path dir = assets_qml_dir() / "fonts";
    return dir;
}

bool is_mono_family(const QString &family) {
    return family.contains(QLatin1String("JetBrains"), Qt::CaseSensitive) ||
           family.contains(QLatin1String("mono"), Qt::CaseInsensitive);
}

void load_fonts() {
    static const std::array<std::pair<const char *, const char *>, 3> files{{
        {"Inter", "InterVariable.ttf"},
        {"Inter", "InterVariable-Italic.ttf"},
        {"JetBrainsMono", "JetBrainsMonoVariable.ttf"},
    }};
    FontState &state = font_state();
    for (const auto &[dir, name] : files) {
        const fs::path path = fonts_dir() / dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            logger()->warn("Font missing: {}", path);
            continue;
        }
        const int font_id = QFontDatabase::addApplicationFont(to_qstring(path));
        if (font_id == -1) {
            logger()->warn("Font load failed: {}", path);
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(font_id);
        if (families.isEmpty())
            continue;
        const QString &family = families.first();
        if (is_mono_family(family))
            state.family_mono = family;
        else
            state.family_ui = family;
        logger()->debug("Font loaded: {} -> {}", path.filename(), family);
    }
    emit registry::typography_bridge()->familyChanged();
}

void register_qml_types() {
    if (video_registered)
        return;
    qmlRegisterType<sv::video::VideoPreviewItem>("Sorvanelle", 1, 0, "VideoPreviewItem");
    qmlRegisterType<sv::video::HomeVideoTile>("Sorvanelle", 1, 0, "HomeVideoTile");
    // The objects the program hands the windows, by type, so that the windows can declare
    // typed properties for them; QML never creates one.
    const QString made_by_the_program = QStringLiteral("Created by the program only");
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

QString TypographyBridge::familyUI() const {
    return font_state().family_ui;
}

QString TypographyBridge::familyMono() const {
    return font_state().family_mono;
}

namespace registry {

void setup() {
    load_fonts();
}

void configure_engine(QQmlEngine *engine) {
    engine->addImportPath(to_qstring(assets_qml_dir()));
    register_qml_types();
    logger()->debug("QML import path added: {}", assets_qml_dir());
}

TypographyBridge *typography_bridge() {
    // Never deleted: engines may still refer to it while the process ends.
    static TypographyBridge *const instance = [] {
        auto *bridge = new TypographyBridge;
        QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
        return bridge;
    }();
    return instance;
}

bool video_types_registered() {
    return video_registered;
}

} // namespace registry

} // namespace sv::ui
