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
// use. A start never waits for that helper: it takes the answer an earlier start kept
// (RendererAnswerCache) or, while none is known, the software renderer, and asks in the
// background (BackgroundRendererProbe) for the next start.

#include "renderer_cache.h"
#include "renderer_probe.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

namespace sv::app {

struct SceneBackendChoice {
    enum class Kind { UserChoice, Software, OpenGL };
    Kind kind = Kind::UserChoice;
    QString renderer;          // the OpenGL renderer found, empty when none was asked
    QString reason;            // one line for the log
    bool probe_failed = false; // the probe could not tell: software, to be safe
    QByteArray helper_errors;  // what the probe's helper wrote to stderr, when it failed
    // No answer was kept for this display and driver (why: unknown_reason): the software
    // renderer for this start, and the helper is to be asked in the background.
    bool answer_unknown = false;
    QString unknown_reason;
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
// The same for an answer already in hand.
SceneBackendChoice choose_scene_backend(const RendererAnswer &answer);
// The choice of a start, which never waits for the helper: the user's; else the answer the cache
// holds for this display and driver; else the software renderer, with answer_unknown set.
SceneBackendChoice choose_scene_backend(const RendererAnswerCache &cache);

// Asks the helper while the client runs, driven by the event loop (never blocking it), and keeps
// a definite answer in the cache for the next start. The helper runs at a lower CPU priority
// than the client, so that on a single core it takes only what the client leaves. A helper still
// running when this object goes is killed and reaped.
class BackgroundRendererProbe : public QObject {
    Q_OBJECT
public:
    BackgroundRendererProbe(RendererProbe::Settings settings, RendererAnswerCache cache,
                            QObject *parent = nullptr);
    ~BackgroundRendererProbe() override;

    // Starts the helper; at most once.
    void start();
    // The helper's answer once finished() was emitted.
    const std::optional<RendererAnswer> &answer() const { return _answer; }
    // Whether the answer was kept, and if not, why.
    bool kept() const { return _kept; }
    const QString &not_kept_reason() const { return _not_kept_reason; }

signals:
    void finished();

private:
    void _read();

    RendererProbe::Settings _settings;
    RendererAnswerCache _cache;
    std::unique_ptr<RendererProbe> _probe;
    QSocketNotifier *_out_notifier = nullptr;
    QSocketNotifier *_err_notifier = nullptr;
    QTimer *_deadline = nullptr;
    std::optional<RendererAnswer> _answer;
    bool _kept = false;
    QString _not_kept_reason;
};

} // namespace sv::app
