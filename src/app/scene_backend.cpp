#include "scene_backend.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <optional>

namespace sv::app {

namespace {

const char *const kUserVariables[] = {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"};

} // namespace

bool is_software_rasteriser(const QByteArray &gl_renderer) {
    const QByteArray lower = gl_renderer.toLower();
    return lower.contains("llvmpipe") || lower.contains("softpipe") || lower.contains("swrast") ||
           lower.contains("software rasterizer");
}

bool user_chose_scene_backend() {
    for (const char *variable : kUserVariables) {
        if (!qEnvironmentVariableIsEmpty(variable))
            return true;
    }
    return false;
}

SceneBackendChoice choose_scene_backend(RendererProbe *probe) {
    SceneBackendChoice choice;
    for (const char *variable : kUserVariables) {
        if (!qEnvironmentVariableIsEmpty(variable)) {
            choice.reason = QStringLiteral("as %1 asks").arg(QLatin1String(variable));
            return choice;
        }
    }
    const RendererAnswer answer =
        probe != nullptr
            ? probe->answer()
            : RendererAnswer{RendererAnswer::Kind::Failed, {}, QStringLiteral("none was made"), {}};
    switch (answer.kind) {
    case RendererAnswer::Kind::NoOpenGL:
        choice.kind = SceneBackendChoice::Kind::Software;
        choice.reason = QStringLiteral("software renderer: no OpenGL");
        break;
    case RendererAnswer::Kind::Failed:
        choice.kind = SceneBackendChoice::Kind::Software;
        choice.probe_failed = true;
        choice.helper_errors = answer.helper_errors;
        choice.reason =
            QStringLiteral("software renderer: the OpenGL probe failed: %1").arg(answer.problem);
        break;
    case RendererAnswer::Kind::Renderer:
        choice.renderer = QString::fromLatin1(answer.renderer);
        if (is_software_rasteriser(answer.renderer)) {
            choice.kind = SceneBackendChoice::Kind::Software;
            choice.reason =
                QStringLiteral("software renderer: OpenGL is a software rasteriser (%1)")
                    .arg(choice.renderer);
        } else {
            choice.kind = SceneBackendChoice::Kind::OpenGL;
            choice.reason = QStringLiteral("OpenGL (%1)").arg(choice.renderer);
        }
        break;
    }
    if (choice.kind == SceneBackendChoice::Kind::Software) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else {
        // Naming OpenGL leaves a backend named before in place: the default one is named again.
        QQuickWindow::setSceneGraphBackend(QString());
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    }
    return choice;
}

SceneBackendChoice choose_scene_backend(const RendererProbe::Settings &settings) {
    if (user_chose_scene_backend())
        return choose_scene_backend(nullptr);
    RendererProbe probe(settings);
    return choose_scene_backend(&probe);
}

} // namespace sv::app
