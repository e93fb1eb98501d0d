#pragma once
// Prepares Qt for the application's QML documents: loads the application fonts and names the
// UI and monospace families, publishes them through the one process-wide TypographyBridge, and
// configures every QML engine (import path, and once per process the two video item types under
// "Sorvanelle" 1.0). GUI thread only.

#include <QObject>
#include <QString>

class QQmlEngine;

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

// Adds the QML import path to the engine and, the first time any engine is configured in the
// process, registers VideoPreviewItem and HomeVideoTile. Call straight after creating an engine.
void configure_engine(QQmlEngine *engine);

// The one TypographyBridge of the process (created on first use, never deleted).
TypographyBridge *typography_bridge();

// Whether the two video item types are registered in this process.
bool video_types_registered();

} // namespace registry

} // namespace sv::ui
