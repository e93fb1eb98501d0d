#pragma once
// The Qt Quick scene-graph backend of the client's windows, chosen once at start-up, after the
// application object exists and before the first Quick window is made. GUI thread.
//
// The client paints one video picture that changes every frame. On a real GPU, OpenGL uploads
// and scales it cheaply. Where the only OpenGL is a software rasteriser (Mesa's llvmpipe,
// softpipe or swrast: virtual machines, remote desktops, Xvfb), every frame would go through an
// emulated GPU pipeline: about four times the CPU of Qt Quick's own software renderer, and frames
// left unpainted. The client then takes the software renderer.

#include <QByteArray>
#include <QString>

namespace sv::app {

struct SceneBackendChoice {
    enum class Kind { UserChoice, Software, OpenGL };
    Kind kind = Kind::UserChoice;
    QString renderer; // the OpenGL renderer found, empty when none was asked
    QString reason;   // one line for the log
};

// True for the renderer string (GL_RENDERER) of a software rasteriser.
bool is_software_rasteriser(const QByteArray &gl_renderer);

// QT_QUICK_BACKEND or QSG_RHI_BACKEND set by the user wins and nothing is probed. Otherwise a
// throwaway OpenGL context says which renderer the system offers: a software rasteriser, or no
// OpenGL at all, gives the software renderer; anything else hardware OpenGL. Sets the choice on
// QQuickWindow.
SceneBackendChoice choose_scene_backend();

} // namespace sv::app
