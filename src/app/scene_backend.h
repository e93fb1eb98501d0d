#pragma once
// The Qt Quick scene-graph backend of the client's windows, chosen once at start-up, after the
// application object exists and before the first Quick window is made. GUI thread.
//
// The client paints one video picture that changes every frame. On a real GPU, OpenGL uploads
// and scales it cheaply. Where the only OpenGL is a software rasteriser (Mesa's llvmpipe,
// softpipe or swrast: virtual machines, remote desktops, Xvfb), every frame would go through an
// emulated GPU pipeline: about four times the CPU of Qt Quick's own software renderer, and frames
// left unpainted. The client then takes the software renderer. Which OpenGL the system offers is
// asked in a helper process (RendererProbe), so that the client never holds a driver it does not
// use.

#include "renderer_probe.h"

#include <QByteArray>
#include <QString>

namespace sv::app {

struct SceneBackendChoice {
    enum class Kind { UserChoice, Software, OpenGL };
    Kind kind = Kind::UserChoice;
    QString renderer;          // the OpenGL renderer found, empty when none was asked
    QString reason;            // one line for the log
    bool probe_failed = false; // the probe could not tell: software, to be safe
    QByteArray helper_errors;  // what the probe's helper wrote to stderr, when it failed
};

// True for the renderer string (GL_RENDERER) of a software rasteriser.
bool is_software_rasteriser(const QByteArray &gl_renderer);

// QT_QUICK_BACKEND or QSG_RHI_BACKEND set by the user wins: nothing is probed.
bool user_chose_scene_backend();

// The user's choice when there is one; otherwise the probe's answer (a software rasteriser or no
// OpenGL gives the software renderer, another renderer OpenGL; a probe that fails, times out or
// cannot start gives the software renderer, which paints everywhere and never touches a driver
// that may have hung or crashed the helper). Sets the choice on QQuickWindow. `probe` may be null
// only when the user chose.
SceneBackendChoice choose_scene_backend(RendererProbe *probe);
// The same with a probe of its own, started and awaited here.
SceneBackendChoice choose_scene_backend(const RendererProbe::Settings &settings = {});

} // namespace sv::app
