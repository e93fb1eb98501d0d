/*
 * Hosts one secondary QML window on an engine of its own and turns its closing into a dialog
 * result. accept() and reject() only note the result and ask the window to close; the signals go
 * out when the window is seen to go from visible to hidden. A window hidden by another route, such
 * as its title bar, therefore takes the same path and counts as rejected. Showing, raising and
 * activating do nothing while no window is loaded.
 */
#include "quick_window_host.h"

#include "core/logging.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/pages/screen_fit.h"
#include "ui/qml_shell/registry.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>

#include <exception>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.pages.quick_window_host");
    return instance;
}

} // namespace

// Without a file name the host starts empty, and load_window has to be called before there is
// anything to show. With one, a failed load leaves the constructor as an exception.
QmlQuickWindowHost::QmlQuickWindowHost(std::optional<QString> qml_filename,
                                       const ContextProperties &context_props, Options options)
    : QObject(options.parent)
    , _parent_window_getter(std::move(options.parent_window_getter))
    , _engine(std::make_unique<QQmlApplicationEngine>()) {
    registry::configure_engine(_engine.get());
    _dialog_controller = new DialogController(this, this);
    if (qml_filename.has_value())
        load_window(*qml_filename, context_props);
}

QmlQuickWindowHost::~QmlQuickWindowHost() {
    // Destroying the engine hides the window; a result emitted from a half-destroyed host would
    // reach its listeners, so the host lets go of the window first.
    if (!_window.isNull())
        disconnect(_window.data(), nullptr, this, nullptr);
    _engine.reset();
}

void QmlQuickWindowHost::load_window(const QString &qml_filename,
                                     const ContextProperties &context_props,
                                     const ContextProperties &root_props) {
    if (!_window.isNull())
        throw QuickWindowLoadError("Quick window already loaded");
    QQmlContext *context = _engine->rootContext();
    set_context_property(context, QStringLiteral("dialogController"),
                         QVariant::fromValue<QObject *>(_dialog_controller));
    set_context_property(context, QStringLiteral("quickDialogHost"),
                         QVariant::fromValue<QObject *>(this));
    set_context_property(context, QStringLiteral("uiTypography"),
                         QVariant::fromValue<QObject *>(registry::typography_bridge()));
    // The caller's entries come after the three built-in names, so an entry that reuses one of
    // those names replaces it.
    for (const ContextProperty &prop : context_props)
        set_context_property(context, prop.name, prop.value);

    // Has to precede load(), which applies these values while it creates the root object.
    _engine->setInitialProperties(initial_properties(root_props));
    const fs::path path = pages_dir() / fs::path(qml_filename.toStdString());
    _engine->load(QUrl::fromLocalFile(to_qstring(path)));
    const QList<QObject *> roots = _engine->rootObjects();
    if (roots.isEmpty())
        throw QuickWindowLoadError(("Failed to load " + qml_filename).toStdString());
    auto *window = qobject_cast<QQuickWindow *>(roots.first());
    if (window == nullptr)
        throw QuickWindowLoadError((qml_filename + " root is not a QQuickWindow").toStdString());
    // Reached only with a root of the right type: after either throw above, _window is still null
    // and the host behaves as not loaded.
    _window = window;
    // The starting state is recorded before the signal is connected. A page that showed itself
    // during the load thus begins as visible, and its first hiding is recognised as a close.
    _visible = window->isVisible();
    // A page that shows itself opens within its screen now; any other when it is shown.
    if (_visible)
        fit_window_to_screen(window);
    connect(window, &QWindow::visibleChanged, this,
            &QmlQuickWindowHost::_on_window_visible_changed);
}

QQuickWindow *QmlQuickWindowHost::window() const {
    return _window.data();
}

void QmlQuickWindowHost::set_parent_window(QWindow *window) {
    _explicit_parent_window = window;
}

bool QmlQuickWindowHost::isVisible() const {
    return !_window.isNull() && _window->isVisible();
}

void QmlQuickWindowHost::show() {
    if (_window.isNull())
        return;
    QScreen *screen = nullptr;
    if (QWindow *parent = _resolve_parent_window()) {
        // The focus window serves as a fallback parent and may be this very window, which cannot
        // be its own transient parent. The parent then stays as it was, and screen stays null.
        if (parent != _window.data()) {
            _window->setTransientParent(parent);
            screen = parent->screen();
        }
        if (_window->transientParent() != parent)
            logger()->debug("Failed setting transient parent on quick dialog: the window "
                            "refused the parent");
    }
    // Opens on its parent's screen, within it; a window already open stays where it is.
    if (!_window->isVisible())
        fit_window_to_screen(_window.data(), screen);
    _window->show();
}

void QmlQuickWindowHost::raise_() {
    if (!_window.isNull())
        _window->raise();
}

void QmlQuickWindowHost::activateWindow() {
    if (!_window.isNull())
        _window->requestActivate();
}

// With every operation on offer, DialogController calls accept() or reject() directly and does not
// need its close() fallback.
bool QmlQuickWindowHost::offers(Operation) const {
    return true;
}

// Asking for a close, here or through close(), is a rejection, so _can_reject() may keep the
// window open.
void QmlQuickWindowHost::requestClose() {
    reject();
}

void QmlQuickWindowHost::close() {
    reject();
}

void QmlQuickWindowHost::accept() {
    if (!_can_accept())
        return;
    // Noted before the window closes, because _finalize_closed reads it once the window is hidden.
    _pending_result = 1;
    _close_window();
}

void QmlQuickWindowHost::reject() {
    if (!_can_reject())
        return;
    _pending_result = 0;
    _close_window();
}

void QmlQuickWindowHost::_set_close_direct(bool value) {
    if (value == _close_direct)
        return;
    _close_direct = value;
    emit _closeDirectChanged();
}

void QmlQuickWindowHost::_close_window() {
    if (_window.isNull())
        return;
    _before_close();
    // Raised before close(), so its listeners have heard of it when the window gets the close
    // request; _finalize_closed lowers it again.
    _set_close_direct(true);
    // The window may be gone after the hook or the close-direct listeners ran.
    if (!_window.isNull())
        _window->close();
}

// The explicitly set parent comes first, then the getter's answer, then the application's focus
// window. A getter that throws counts as one that returned null, so a failure there does not stop
// the window from being shown. The result may still be null.
QWindow *QmlQuickWindowHost::_resolve_parent_window() {
    QWindow *parent = _explicit_parent_window.data();
    if (parent == nullptr && _parent_window_getter) {
        try {
            parent = _parent_window_getter();
        } catch (const std::exception &error) {
            logger()->debug("parent_window_getter failed: {}", error.what());
            parent = nullptr;
        } catch (...) {
            logger()->debug("parent_window_getter failed: unknown error");
            parent = nullptr;
        }
    }
    if (parent == nullptr)
        parent = QGuiApplication::focusWindow();
    return parent;
}

void QmlQuickWindowHost::_on_window_visible_changed() {
    if (_window.isNull())
        return;
    const bool now = _window->isVisible();
    // The old state is read before _visible is overwritten, since only the step from visible to
    // hidden ends the dialog. False to true emits visibleChanged alone; true to false also calls
    // _finalize_closed.
    const bool was = _visible;
    _visible = now;
    emit visibleChanged();
    if (was && !now)
        _finalize_closed();
}

void QmlQuickWindowHost::_finalize_closed() {
    // Taken and cleared before the result signals go out, so a listener that shows the window
    // again starts without the old result.
    const std::optional<int> result = _pending_result;
    _pending_result.reset();
    _set_close_direct(false);
    // An empty result, as when the window was hidden without accept() or reject(), is not equal to
    // 1, so it ends like a pending 0: rejected, then finished(0).
    if (result == 1) {
        emit accepted();
        emit finished(1);
    } else {
        emit rejected();
        emit finished(0);
    }
}

} // namespace sv::ui
