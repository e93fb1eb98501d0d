#pragma once
// What the benchmarks that drive the client window offscreen run on, set before the application
// object is made: Qt's offscreen platform and the software scene graph unless the caller's
// environment names others, and the basic render loop, which renders on the GUI thread, so a
// frame is drawn when that thread's loop turns.

#include <QByteArray>
#include <QtGlobal>

namespace sv::bench {

inline void use_offscreen_software_quick() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QSG_RENDER_LOOP", "basic");
}

} // namespace sv::bench
