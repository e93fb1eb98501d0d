#pragma once
// An X server of our own for the suites and benchmarks that need a real display (one with GLX,
// where Qt's offscreen platform has none): Xvfb on the first free display from :91, listening on
// its local socket only, stopped with the object. Lives on the thread that made it.

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>

namespace sv::test {

class Xvfb {
public:
    Xvfb() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            problem = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
            return;
        }
        for (int number = 91; number < 120; ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (QFileInfo::exists(socket) ||
                QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            _process.start(program, {QStringLiteral(":%1").arg(number), "-screen", "0",
                                     "1920x1200x24", "-nolisten", "tcp", "-noreset"});
            QElapsedTimer timer;
            timer.start();
            while (_process.state() != QProcess::NotRunning && !QFileInfo::exists(socket) &&
                   timer.elapsed() < 5000)
                _process.waitForFinished(50);
            if (_process.state() == QProcess::Running && QFileInfo::exists(socket)) {
                display = QStringLiteral(":%1").arg(number);
                return;
            }
            // Another Xvfb took this display in the meantime: try the next one.
            _process.kill();
            _process.waitForFinished(1000);
        }
        problem = QStringLiteral("Xvfb did not start on any display from :91 to :119");
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
    ~Xvfb() {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(3000))
                _process.kill();
            _process.waitForFinished(1000);
        }
    }

    QString display; // ":91"; empty when none could be started
    QString problem; // why not

private:
    QProcess _process;
};

// This process's environment for a Qt program shown on `display`: the X platform, with the scene
// graph's backend left to the program's own choice.
inline QProcessEnvironment x_display_environment(const QString &display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("QT_QUICK_BACKEND"));
    env.remove(QStringLiteral("QSG_RHI_BACKEND"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

} // namespace sv::test
