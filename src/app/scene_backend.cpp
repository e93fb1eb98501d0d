/*
 * Decides which scene-graph backend Qt Quick paints with and sets it on QQuickWindow. A variable
 * set by the user ends the decision before any probe or cache is consulted. Otherwise a renderer
 * answer, from a probe or from the cache, goes through one overload that maps it to software or
 * OpenGL; a cache without an answer gives software directly. BackgroundRendererProbe then obtains
 * the lacking answer through the event loop: pipe notifiers, a timer and one queued call all lead
 * to _read(), which stores the answer and emits finished() once.
 */
#include "scene_backend.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <optional>

namespace sv::app {

namespace {

// The order counts: when both are set, the log line names the first.
const char *const kUserVariables[] = {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"};

} // namespace

// Matches anywhere in the string and in any case, so "llvmpipe (LLVM 15.0.7, 256 bits)" is
// recognised despite what follows the name.
bool is_software_rasteriser(const QByteArray &gl_renderer) {
    const QByteArray lower = gl_renderer.toLower();
    return lower.contains("llvmpipe") || lower.contains("softpipe") || lower.contains("swrast") ||
           lower.contains("software rasterizer");
}

bool user_chose_scene_backend() {
    for (const char *variable : kUserVariables) {
        // A variable that is set but empty counts as no choice.
        if (!qEnvironmentVariableIsEmpty(variable))
            return true;
    }
    return false;
}

namespace {

std::optional<SceneBackendChoice> user_choice() {
    for (const char *variable : kUserVariables) {
        if (!qEnvironmentVariableIsEmpty(variable)) {
            // The kind stays UserChoice and nothing is set on QQuickWindow, which leaves the
            // variable to Qt.
            SceneBackendChoice choice;
            choice.reason = QStringLiteral("as %1 asks").arg(QLatin1String(variable));
            return choice;
        }
    }
    return std::nullopt;
}

void set_on_qt_quick(SceneBackendChoice::Kind kind) {
    if (kind == SceneBackendChoice::Kind::Software) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else {
        // Naming OpenGL leaves a backend named before in place: the default one is named again.
        QQuickWindow::setSceneGraphBackend(QString());
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    }
}

} // namespace

SceneBackendChoice choose_scene_backend(RendererProbe *probe) {
    if (std::optional<SceneBackendChoice> choice = user_choice())
        return *choice;
    // May block until the probe's time-out. A null probe without a user's choice is treated as a
    // failed one and ends in software.
    return choose_scene_backend(
        probe != nullptr
            ? probe->answer()
            : RendererAnswer{
                  RendererAnswer::Kind::Failed, {}, QStringLiteral("none was made"), {}, {}});
}

SceneBackendChoice choose_scene_backend(const RendererAnswerCache &cache) {
    if (std::optional<SceneBackendChoice> choice = user_choice())
        return *choice;
    QString why;
    if (const std::optional<RendererAnswer> answer = cache.load(&why)) {
        // This call also sets the backend, so only the reason is left to extend.
        SceneBackendChoice choice = choose_scene_backend(*answer);
        choice.reason += QStringLiteral(", as found at an earlier start");
        return choice;
    }
    // The software renderer paints everywhere; OpenGL on a display without it would not.
    SceneBackendChoice choice;
    choice.kind = SceneBackendChoice::Kind::Software;
    choice.answer_unknown = true;
    choice.unknown_reason = why;
    choice.reason =
        QStringLiteral("software renderer until the OpenGL probe has answered (%1)").arg(why);
    // This path bypasses the overload for an answer, so it has to set the backend itself.
    set_on_qt_quick(choice.kind);
    return choice;
}

SceneBackendChoice choose_scene_backend(const RendererAnswer &answer) {
    SceneBackendChoice choice;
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
        // Filled in for a software rasteriser too, so a choice of Software can still name a
        // renderer.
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
    set_on_qt_quick(choice.kind);
    return choice;
}

SceneBackendChoice choose_scene_backend(const RendererProbe::Settings &settings) {
    // Checked before the probe is made, because its constructor already starts the helper.
    if (user_chose_scene_backend())
        return choose_scene_backend(nullptr);
    RendererProbe probe(settings);
    return choose_scene_backend(&probe);
}

BackgroundRendererProbe::BackgroundRendererProbe(RendererProbe::Settings settings,
                                                 RendererAnswerCache cache, QObject *parent)
    : QObject(parent)
    , _settings(std::move(settings))
    , _cache(std::move(cache)) {
    // Overrides whatever the caller's settings say.
    _settings.lower_priority = true;
}

BackgroundRendererProbe::~BackgroundRendererProbe() = default;

void BackgroundRendererProbe::start() {
    // _probe is never reset, so a second call does nothing even after the answer is in.
    if (_probe)
        return;
    _probe = std::make_unique<RendererProbe>(_settings);
    // A helper that could not start has its answer already.
    for (const auto &[fd, notifier] :
         {std::pair{_probe->output_fd(), &_out_notifier}, {_probe->error_fd(), &_err_notifier}}) {
        if (fd < 0)
            continue;
        *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(*notifier, &QSocketNotifier::activated, this, &BackgroundRendererProbe::_read);
    }
    _deadline = new QTimer(this);
    _deadline->setSingleShot(true);
    connect(_deadline, &QTimer::timeout, this, &BackgroundRendererProbe::_read);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        _probe->deadline() - std::chrono::steady_clock::now());
    // The cast drops fractions: 41.7 ms left becomes 41, and the added one asks for 42, not short
    // of the deadline.
    _deadline->start(std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1));
    // Delivers an answer that exists already, as after a failed spawn with no pipe to watch. Being
    // queued, it lets start() return before finished() is emitted.
    QMetaObject::invokeMethod(this, &BackgroundRendererProbe::_read, Qt::QueuedConnection);
}

void BackgroundRendererProbe::_read() {
    // A notifier, the timer or the queued call may still arrive after the answer; storing and
    // signalling must not happen twice.
    if (!_probe || _answer)
        return;
    const bool done = _probe->poll();
    // A pipe the probe has closed is watched no longer (before the event loop polls again).
    for (const auto &[fd, notifier] :
         {std::pair{_probe->output_fd(), &_out_notifier}, {_probe->error_fd(), &_err_notifier}}) {
        // A closed pipe reports -1, which differs from the notifier's socket. Deletion is deferred
        // because this may be running inside that notifier's own signal.
        if (*notifier != nullptr && (*notifier)->socket() != fd) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    if (!done)
        return;
    _deadline->stop();
    _answer = _probe->answer();
    // Stored before the signal, so that a slot can already read kept() and not_kept_reason().
    _kept = _cache.store(*_answer, &_not_kept_reason);
    emit finished();
}

} // namespace sv::app
