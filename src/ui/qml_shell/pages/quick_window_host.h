#pragma once
// Hosts one QML page whose root is a Window in a QML engine of its own, and gives that window the
// result protocol of a dialog: every showing ends with accepted() or rejected(), then
// finished(int). Owns its engine (and through it the window) and its DialogController. GUI
// thread only. Derived hosts call load_window from their own constructor.

#include "ui/qml_shell/context_properties.h"
#include "ui/qml_shell/pages/dialog_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QQmlApplicationEngine;
class QQuickWindow;
class QWindow;

namespace sv::ui {

// Raised by load_window (and so by a constructor given a file name): "Quick window already
// loaded", "Failed to load <file>", "<file> root is not a QQuickWindow".
class QuickWindowLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns the window to use as a host's transient parent, or null; may throw.
using ParentWindowGetter = std::function<QWindow *()>;

// The named options of a host's constructor.
struct QmlQuickWindowHostOptions {
    QObject *parent = nullptr;
    ParentWindowGetter parent_window_getter;
};

class QmlQuickWindowHost : public QObject, public DialogOperations {
    Q_OBJECT
    Q_PROPERTY(bool closeDirect READ closeDirect NOTIFY _closeDirectChanged FINAL)

public:
    using Options = QmlQuickWindowHostOptions;

    // Without a file name the host starts with no window; with one (the empty text included) it
    // loads that page at once and lets QuickWindowLoadError leave the constructor.
    explicit QmlQuickWindowHost(std::optional<QString> qml_filename = std::nullopt,
                                const ContextProperties &context_props = {}, Options options = {});
    ~QmlQuickWindowHost() override;

    // Publishes dialogController, quickDialogHost, uiTypography, then context_props in order, and
    // loads <pages>/qml_filename; the engine's first root object must be a QQuickWindow.
    // `root_props` are handed to that root as the initial values of its properties of those
    // names (typed properties the document reads instead of context properties).
    void load_window(const QString &qml_filename, const ContextProperties &context_props,
                     const ContextProperties &root_props = {});

    bool closeDirect() const { return _close_direct; }
    QQuickWindow *window() const;
    DialogController *dialog_controller() const { return _dialog_controller; }
    QQmlApplicationEngine *engine() const { return _engine.get(); }

    // Explicit transient parent for later show() calls; null clears the choice.
    void set_parent_window(QWindow *window);
    bool isVisible() const;
    void show();
    void raise_();
    void activateWindow();

    // DialogOperations: the controller's entry points.
    bool offers(Operation operation) const override;
    void prepare_direct_close() override {}
    void close() override;
    void accept() override;
    void reject() override;

signals:
    void accepted();
    void rejected();
    void finished(int result);
    void visibleChanged();
    void _closeDirectChanged();

public slots:
    void requestClose();

protected:
    // Hooks for derived hosts.
    virtual bool _can_accept() { return true; }
    virtual bool _can_reject() { return true; }
    virtual void _before_close() {}

private:
    void _set_close_direct(bool value);
    void _close_window();
    QWindow *_resolve_parent_window();
    void _on_window_visible_changed();
    void _finalize_closed();

    ParentWindowGetter _parent_window_getter;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    DialogController *_dialog_controller = nullptr;
    QPointer<QQuickWindow> _window;
    bool _visible = false;
    std::optional<int> _pending_result;
    bool _close_direct = false;
    QPointer<QWindow> _explicit_parent_window;
};

} // namespace sv::ui
