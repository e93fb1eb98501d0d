#pragma once
// The update-center window: "UpdateCenterWindow.qml" in a Quick window of its own, showing the
// update manager's state and letting the operator check, open the download page or the release
// notes, and close. Does not own the manager (the client workspace owns both). GUI thread only.

#include "ui/qml_shell/pages/quick_window_host.h"

#include <QPointer>
#include <QString>

namespace sv {
class UpdateManager;
}

namespace sv::ui {

// The base is named in full: the QML type description of the lint resolves only full names.
class QmlUpdateCenterHost : public sv::ui::QmlQuickWindowHost {
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT FINAL)

public:
    // Loads the document at once; QuickWindowLoadError leaves the constructor when it cannot.
    explicit QmlUpdateCenterHost(UpdateManager *manager, Options options = {});

    QString windowTitle() const { return QStringLiteral("Check for Updates"); }

    // The message of an operation's report as the window shows it: it may carry the update
    // service's text, so it is bounded to one line (display_text).
    Q_INVOKABLE QString reportText(const QString &message) const;

    // Shows the window with its transient parent, raises it and asks for activation.
    void show_center();

public slots:
    void closeWindow();

private:
    QPointer<UpdateManager> _manager;
};

} // namespace sv::ui
