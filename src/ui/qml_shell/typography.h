#pragma once
// The application's fonts and the family names the QML pages use: loads the font files and
// publishes the UI and monospace families through the one process-wide TypographyBridge. GUI
// thread only. Belongs to the QML registry (registry.h), whose namespace it shares.

#include <QObject>
#include <QString>

namespace sv::ui {

// The family names the QML pages use, as properties of the context property `uiTypography`.
// Each read reads the process-wide state anew; the bridge keeps no copy.
class TypographyBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString familyUI READ familyUI NOTIFY familyChanged FINAL)
    Q_PROPERTY(QString familyMono READ familyMono NOTIFY familyChanged FINAL)

signals:
    void familyChanged();

public:
    using QObject::QObject;

    QString familyUI() const;
    QString familyMono() const;
};

namespace registry {

// Loads the three font files from <assets>/qml/fonts into the application font database and
// stores each file's first family as the UI or monospace family; emits familyChanged once.
// Needs the Qt GUI application object. Never fails because of a font.
void setup();

// The one TypographyBridge of the process (created on first use, never deleted).
TypographyBridge *typography_bridge();

} // namespace registry

} // namespace sv::ui
