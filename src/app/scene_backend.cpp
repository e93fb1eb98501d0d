#include "scene_backend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <optional>

namespace sv::app {

namespace {

// The renderer string of the system's default OpenGL, or nothing when no context can be made.
std::optional<QByteArray> probe_gl_renderer() {
    QOpenGLContext context;
    if (!context.create())
        return std::nullopt;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return std::nullopt;
    const auto *text =
        reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    QByteArray renderer(text != nullptr ? text : "");
    context.doneCurrent();
    return renderer;
}

} // namespace

bool is_software_rasteriser(const QByteArray &gl_renderer) {
    const QByteArray lower = gl_renderer.toLower();
    return lower.contains("llvmpipe") || lower.contains("softpipe") || lower.contains("swrast") ||
           lower.contains("software rasterizer");
}

SceneBackendChoice choose_scene_backend() {
    SceneBackendChoice choice;
    for (const char *variable : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
        if (!qEnvironmentVariableIsEmpty(variable)) {
            choice.reason = QStringLiteral("as %1 asks").arg(QLatin1String(variable));
            return choice;
        }
    }
    const std::optional<QByteArray> renderer = probe_gl_renderer();
    if (!renderer) {
        choice.kind = SceneBackendChoice::Kind::Software;
        choice.reason = QStringLiteral("software renderer: no OpenGL");
    } else if (is_software_rasteriser(*renderer)) {
        choice.kind = SceneBackendChoice::Kind::Software;
        choice.renderer = QString::fromLatin1(*renderer);
        choice.reason = QStringLiteral("software renderer: OpenGL is a software rasteriser (%1)")
                            .arg(choice.renderer);
    } else {
        choice.kind = SceneBackendChoice::Kind::OpenGL;
        choice.renderer = QString::fromLatin1(*renderer);
        choice.reason = QStringLiteral("OpenGL (%1)").arg(choice.renderer);
    }
    QQuickWindow::setGraphicsApi(choice.kind == SceneBackendChoice::Kind::Software
                                     ? QSGRendererInterface::Software
                                     : QSGRendererInterface::OpenGL);
    return choice;
}

} // namespace sv::app
