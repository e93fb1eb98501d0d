// The start-up choice of the Qt Quick scene-graph backend: which OpenGL renderers are software
// rasterisers, the user's environment winning, what each answer of the renderer probe's helper
// (or its failure, hang or absence) leads to, the choice reaching Qt Quick, no GL driver left in
// the client after a real probe on an X server, and the answer kept for later starts: used while
// what it depends on is unchanged, asked again in the background (never waited for) when it is
// not, and a kept file that is not what the client wrote counting as no answer.

#include "app/scene_backend.h"
#include "support/event_loop_meter.h"
#include "support/xvfb.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using sv::app::BackgroundRendererProbe;
using sv::app::RendererAnswer;
using sv::app::RendererAnswerCache;
using sv::app::RendererProbe;
using sv::app::SceneBackendChoice;

namespace {

constexpr const char *kChildMode = "--choose-and-list-gl-drivers";

// Files of a GL driver, as opposed to the small dispatch libraries Qt itself links (libGLX,
// libEGL, libOpenGL, libGLdispatch).
bool is_gl_driver(const QByteArray &path) {
    for (const char *part : {"libLLVM", "_dri.so", "libGLX_mesa", "libEGL_mesa", "libgallium",
                             "libGLX_nvidia", "libnvidia-gl"}) {
        if (path.contains(part))
            return true;
    }
    return false;
}

// The child of gl_driver_stays_out_of_the_client: chooses the backend with the real helper on
// the display it was given, then lists the GL driver files mapped into this process.
int choose_and_list_gl_drivers(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    RendererProbe::Settings settings;
    settings.helper = SV_GL_PROBE_HELPER;
    settings.timeout = std::chrono::milliseconds(60000);
    const SceneBackendChoice choice = sv::app::choose_scene_backend(settings);
    std::printf("choice %d %s\n", static_cast<int>(choice.kind), qPrintable(choice.reason));
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return 2;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QByteArray path = line.mid(line.indexOf('/'));
        if (line.contains('/') && is_gl_driver(path))
            std::printf("mapped %s\n", path.constData());
    }
    return 0;
}

} // namespace

class TstSceneBackend : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void software_rasterisers_data();
    void software_rasterisers();
    void user_environment_wins_data();
    void user_environment_wins();
    void probe_answers_data();
    void probe_answers();
    void helper_still_running_is_stopped();
    void choice_reaches_qt_quick();
    void gl_driver_stays_out_of_the_client();
    void kept_answer_data();
    void kept_answer();
    void kept_file_not_ours_data();
    void kept_file_not_ours();
    void unknown_answer_asked_in_background();
    void answer_outlives_the_session();
    void helper_names_only_driver_code();

private:
    // An executable shell script standing in for the helper.
    QString fake_helper(const QByteArray &script);

    // A file of the temporary directory with this content (made anew).
    QString write_file(const QString &name, const QByteArray &content);
    // The environment the kept answers depend on, pointed at files of the test's own.
    void use_own_display(const QByteArray &socket = "1");
    // Replaces a file by a copy of itself with the same content and times (a new inode).
    static bool copy_as_it_was(const QString &path);

    QTemporaryDir _dir;
    int _helpers = 0;
};

void TstSceneBackend::initTestCase() {
    QVERIFY(_dir.isValid());
    qunsetenv("QT_QUICK_BACKEND");
    qunsetenv("QSG_RHI_BACKEND");
}

QString TstSceneBackend::fake_helper(const QByteArray &script) {
    const QString path = _dir.filePath(QStringLiteral("helper-%1").arg(++_helpers));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\n" + script + "\n");
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QString TstSceneBackend::write_file(const QString &name, const QByteArray &content) {
    const QString path = _dir.filePath(name);
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    return path;
}

void TstSceneBackend::use_own_display(const QByteArray &socket) {
    qputenv("DISPLAY", ":97");
    // A Wayland display named by its path: the test can replace its "socket".
    qputenv("WAYLAND_DISPLAY", write_file(QStringLiteral("wayland-socket"), socket).toLocal8Bit());
}

bool TstSceneBackend::copy_as_it_was(const QString &path) {
    const QString copy = path + QStringLiteral(".copy");
    struct stat st {};
    if (!QFile::copy(path, copy) || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0) == 0 &&
           ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0;
}

void TstSceneBackend::software_rasterisers_data() {
    QTest::addColumn<QByteArray>("renderer");
    QTest::addColumn<bool>("software");
    QTest::addRow("llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
    QTest::addRow("softpipe") << QByteArray("softpipe") << true;
    QTest::addRow("swrast") << QByteArray("Mesa X11 swrast") << true;
    QTest::addRow("older Mesa") << QByteArray("Software Rasterizer") << true;
    QTest::addRow("Intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
    // A GPU driver built on LLVM is no software rasteriser.
    QTest::addRow("AMD, LLVM compiler")
        << QByteArray("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)")
        << false;
    QTest::addRow("NVIDIA") << QByteArray("NVIDIA GeForce RTX 3060/PCIe/SSE2") << false;
}

void TstSceneBackend::software_rasterisers() {
    QFETCH(QByteArray, renderer);
    QFETCH(bool, software);
    QCOMPARE(sv::app::is_software_rasteriser(renderer), software);
}

void TstSceneBackend::user_environment_wins_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addRow("QT_QUICK_BACKEND") << QByteArray("QT_QUICK_BACKEND") << QByteArray("software");
    QTest::addRow("QSG_RHI_BACKEND") << QByteArray("QSG_RHI_BACKEND") << QByteArray("opengl");
}

// Nothing is probed (the helper never runs) or set: Qt Quick reads the variable itself.
void TstSceneBackend::user_environment_wins() {
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    const QString ran = _dir.filePath(QStringLiteral("helper-ran"));
    RendererProbe::Settings settings;
    settings.helper = fake_helper("touch '" + ran.toLocal8Bit() + "'; echo none").toStdString();
    const QSGRendererInterface::GraphicsApi before = QQuickWindow::graphicsApi();
    const QString backend_before = QQuickWindow::sceneGraphBackend();
    qputenv(variable.constData(), value);
    QVERIFY(sv::app::user_chose_scene_backend());
    const SceneBackendChoice choice = sv::app::choose_scene_backend(settings);
    qunsetenv(variable.constData());
    QCOMPARE(choice.kind, SceneBackendChoice::Kind::UserChoice);
    QVERIFY2(choice.reason.contains(QString::fromLatin1(variable)), qPrintable(choice.reason));
    QCOMPARE(QQuickWindow::graphicsApi(), before);
    QCOMPARE(QQuickWindow::sceneGraphBackend(), backend_before);
    QVERIFY(!QFile::exists(ran));
}

void TstSceneBackend::probe_answers_data() {
    QTest::addColumn<QByteArray>("script"); // empty: no helper where it is looked for
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<SceneBackendChoice::Kind>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("failed");
    using Kind = SceneBackendChoice::Kind;
    // The time-out of a helper that answers or ends by itself: only a hang reaches it.
    constexpr int kAnswers = 60000;

    QTest::addRow("software rasteriser")
        << QByteArray("echo 'renderer llvmpipe (LLVM 15.0.6, 256 bits)'") << kAnswers
        << Kind::Software
        << "software renderer: OpenGL is a software rasteriser (llvmpipe (LLVM 15.0.6, 256 bits))"
        << false;
    QTest::addRow("GPU") << QByteArray("echo 'renderer NVIDIA GeForce RTX 3060/PCIe/SSE2'")
                         << kAnswers << Kind::OpenGL << "OpenGL (NVIDIA GeForce RTX 3060/PCIe/SSE2)"
                         << false;
    QTest::addRow("no OpenGL") << QByteArray("echo none") << kAnswers << Kind::Software
                               << "software renderer: no OpenGL" << false;
    // A flood on stderr must not stall the answer behind a full pipe.
    QTest::addRow("answer after a flood of warnings")
        << QByteArray("i=0; while [ $i -lt 3000 ]; do echo 'MESA warning: something long and "
                      "repeated' >&2; i=$((i+1)); done; echo 'renderer AMD Radeon RX 6600'")
        << kAnswers << Kind::OpenGL << "OpenGL (AMD Radeon RX 6600)" << false;
    // Once answered, the helper is not waited for.
    QTest::addRow("answer, then hanging in its driver")
        << QByteArray("echo 'renderer Mesa Intel(R) UHD Graphics 620'; exec sleep 30") << kAnswers
        << Kind::OpenGL << "OpenGL (Mesa Intel(R) UHD Graphics 620)" << false;
    QTest::addRow("driver files named before the answer")
        << QByteArray("echo 'driver /usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0'; echo 'driver "
                      "/usr/lib/x86_64-linux-gnu/dri/iris_dri.so'; echo 'renderer Mesa Intel'")
        << 5000 << Kind::OpenGL << "OpenGL (Mesa Intel)" << false;
    // Past the bound of what is read, the answer is never seen.
    QTest::addRow("endless driver files")
        << QByteArray("i=0; while [ $i -lt 5000 ]; do echo 'driver /usr/lib/a/rather/long/path/"
                      "of/a/driver.so'; i=$((i+1)); done; echo 'renderer Mesa Intel'")
        << 20000 << Kind::Software
        << "software renderer: the OpenGL probe failed: it ended without an answer (exit status 0)"
        << true;
    QTest::addRow("hangs before answering")
        << QByteArray("exec sleep 30") << 300 << Kind::Software
        << "software renderer: the OpenGL probe failed: it did not answer within 0.3 s" << true;
    QTest::addRow("crashes") << QByteArray("echo 'libGL error: no driver' >&2; kill -SEGV $$")
                             << kAnswers << Kind::Software
                             << "software renderer: the OpenGL probe failed: it ended without an "
                                "answer (killed by signal 11)"
                             << true;
    QTest::addRow("exits without a word")
        << QByteArray("exit 3") << kAnswers << Kind::Software
        << "software renderer: the OpenGL probe failed: it ended without an answer (exit status 3)"
        << true;
    QTest::addRow("answer it does not know")
        << QByteArray("echo 'hello'") << kAnswers << Kind::Software
        << "software renderer: the OpenGL probe failed: it gave an answer the client does not know"
        << true;
    QTest::addRow("helper missing") << QByteArray() << kAnswers << Kind::Software
                                    << "software renderer: the OpenGL probe failed: " << true;
}

void TstSceneBackend::probe_answers() {
    QFETCH(QByteArray, script);
    QFETCH(int, timeout_ms);
    QFETCH(SceneBackendChoice::Kind, kind);
    QFETCH(QString, reason);
    QFETCH(bool, failed);
    RendererProbe::Settings settings;
    settings.helper =
        (script.isEmpty() ? _dir.filePath(QStringLiteral("no-such-helper")) : fake_helper(script))
            .toStdString();
    settings.timeout = std::chrono::milliseconds(timeout_ms);
    sv::test::StallTimer clock;
    const SceneBackendChoice choice = sv::app::choose_scene_backend(settings);
    const double took = clock.elapsed_ms();

    QCOMPARE(choice.kind, kind);
    QCOMPARE(choice.probe_failed, failed);
    if (script.isEmpty()) {
        QVERIFY2(choice.reason.startsWith(reason) && choice.reason.contains(u"no-such-helper") &&
                     choice.reason.contains(QString::fromLocal8Bit(std::strerror(ENOENT))),
                 qPrintable(choice.reason));
    } else {
        QCOMPARE(choice.reason, reason);
    }
    // A helper that sleeps is never waited for to the end of its 30 s.
    if (script.contains("sleep 30"))
        QVERIFY2(took < 15000, qPrintable(QString::number(took)));
    if (kind == SceneBackendChoice::Kind::Software) {
        QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
    } else {
        QVERIFY(QQuickWindow::sceneGraphBackend() != QLatin1String("software"));
        QCOMPARE(QQuickWindow::graphicsApi(), QSGRendererInterface::OpenGL);
    }
}

// A start that ends before the answer (another instance runs) leaves no helper behind.
void TstSceneBackend::helper_still_running_is_stopped() {
    RendererProbe::Settings settings;
    settings.helper = fake_helper("exec sleep 30").toStdString();
    pid_t pid = -1;
    {
        RendererProbe probe(settings);
        pid = probe.pid();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, 0), 0);
    }
    // Killed and reaped: the process id names no process of ours any more.
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
}

// Whatever this machine offers, the real helper answers and Qt Quick is set to what the choice
// says.
void TstSceneBackend::choice_reaches_qt_quick() {
    RendererProbe::Settings settings;
    settings.helper = SV_GL_PROBE_HELPER;
    settings.timeout = std::chrono::milliseconds(60000);
    const SceneBackendChoice choice = sv::app::choose_scene_backend(settings);
    QVERIFY(choice.kind != SceneBackendChoice::Kind::UserChoice);
    QVERIFY2(!choice.probe_failed, qPrintable(choice.reason));
    if (choice.kind == SceneBackendChoice::Kind::Software) {
        QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
        QVERIFY(choice.renderer.isEmpty() ||
                sv::app::is_software_rasteriser(choice.renderer.toLatin1()));
    } else {
        QVERIFY(QQuickWindow::sceneGraphBackend() != QLatin1String("software"));
        QCOMPARE(QQuickWindow::graphicsApi(), QSGRendererInterface::OpenGL);
        QVERIFY(!sv::app::is_software_rasteriser(choice.renderer.toLatin1()));
    }
}

// On an X server whose OpenGL is Mesa's llvmpipe, the choice is made and no part of the driver
// (LLVM alone is some 50 MB) is mapped into the process that made it.
void TstSceneBackend::gl_driver_stays_out_of_the_client() {
    if (!QFile::exists(QStringLiteral("/proc/self/maps")))
        QSKIP("no /proc/self/maps here");
    sv::test::Xvfb xvfb;
    if (xvfb.display.isEmpty())
        QSKIP(qPrintable(xvfb.problem));
    QProcess child;
    QProcessEnvironment env = sv::test::x_display_environment(xvfb.display);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildMode)});
    QVERIFY(child.waitForFinished(90000));
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(child.exitCode() == 0, out + child.readAllStandardError());
    // The probe did reach OpenGL: the choice names llvmpipe (Xvfb has no other).
    QVERIFY2(out.contains("choice 1 software renderer: OpenGL is a software rasteriser (llvmpipe"),
             out.constData());
    QVERIFY2(!out.contains("mapped "), out.constData());
}

void TstSceneBackend::kept_answer_data() {
    QTest::addColumn<QString>("change"); // what happens between the two starts
    QTest::addColumn<QString>("why");    // empty: the answer is used
    QTest::addRow("nothing") << ""
                             << "";
    QTest::addRow("another X display") << "DISPLAY"
                                       << "the session changed";
    // A reboot or a new login starts the display server anew on the same display: a new socket.
    QTest::addRow("display server started anew") << "socket"
                                                 << "";
    QTest::addRow("a variable steering the driver") << "LIBGL_ALWAYS_SOFTWARE"
                                                    << "the session changed";
    QTest::addRow("driver updated") << "driver"
                                    << "the OpenGL driver changed";
    QTest::addRow("driver removed") << "driver gone"
                                    << "the OpenGL driver changed";
    QTest::addRow("helper rebuilt") << "helper"
                                    << "the helper changed";
    // What a reboot changes and no driver update does: the file system's inode numbers (a file
    // system that does not keep them) and the device nodes the driver mapped (made at each boot).
    QTest::addRow("driver file the same, new inode") << "inode"
                                                     << "";
    QTest::addRow("device node made anew") << "device"
                                           << "";
}

// The answer of one start is used by the next while the display, the session's variables, the
// driver's files and the helper are as they were; any change makes it unknown.
void TstSceneBackend::kept_answer() {
    QFETCH(QString, change);
    QFETCH(QString, why);
    use_own_display();
    const QString helper = fake_helper("echo none");
    const QString driver = write_file(QStringLiteral("libGLX_vendor.so.0"), "driver code");
    const QString other_driver = write_file(QStringLiteral("vendor_dri.so"), "more code");
    // A device node stands for the GPU's (/dev/dri/renderD128, /dev/nvidia0).
    const QString device = _dir.filePath(QStringLiteral("renderD128"));
    QFile::remove(device);
    QCOMPARE(::mkfifo(QFile::encodeName(device).constData(), 0600), 0);
    const RendererAnswerCache cache(
        _dir.filePath(QStringLiteral("kept-%1.json").arg(++_helpers)).toStdString(),
        helper.toStdString());
    RendererAnswer answer;
    answer.kind = RendererAnswer::Kind::Renderer;
    answer.renderer = "NVIDIA GeForce RTX 3060/PCIe/SSE2";
    answer.driver_files = {driver.toStdString(), other_driver.toStdString(), device.toStdString()};
    QString reason;
    QVERIFY2(cache.store(answer, &reason), qPrintable(reason));
    struct stat st {};
    QCOMPARE(::stat(cache.file().c_str(), &st), 0);
    QCOMPARE(st.st_mode & 077, 0u); // the user's alone

    if (change == QLatin1String("DISPLAY"))
        qputenv("DISPLAY", ":98");
    else if (change == QLatin1String("LIBGL_ALWAYS_SOFTWARE"))
        qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    else if (change == QLatin1String("socket"))
        use_own_display("22"); // the same name, a new file
    else if (change == QLatin1String("driver"))
        write_file(QStringLiteral("vendor_dri.so"), "new code, longer");
    else if (change == QLatin1String("driver gone"))
        QFile::remove(other_driver);
    else if (change == QLatin1String("helper"))
        write_file(QFileInfo(helper).fileName(), "#!/bin/sh\necho 'renderer rebuilt'\n");
    else if (change == QLatin1String("inode"))
        QVERIFY(copy_as_it_was(other_driver));
    else if (change == QLatin1String("device"))
        QVERIFY(QFile::remove(device) &&
                ::mkfifo(QFile::encodeName(device).constData(), 0600) == 0);

    const std::optional<RendererAnswer> kept = cache.load(&reason);
    const SceneBackendChoice choice = sv::app::choose_scene_backend(cache);
    qunsetenv("LIBGL_ALWAYS_SOFTWARE");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    if (why.isEmpty()) {
        QVERIFY2(kept.has_value(), qPrintable(reason));
        QCOMPARE(kept->kind, RendererAnswer::Kind::Renderer);
        QCOMPARE(kept->renderer, answer.renderer);
        QCOMPARE(choice.kind, SceneBackendChoice::Kind::OpenGL);
        QVERIFY(!choice.answer_unknown);
        QCOMPARE(QQuickWindow::graphicsApi(), QSGRendererInterface::OpenGL);
    } else {
        QVERIFY(!kept.has_value());
        QCOMPARE(reason, why);
        QCOMPARE(choice.kind, SceneBackendChoice::Kind::Software);
        QVERIFY(choice.answer_unknown);
        QCOMPARE(choice.unknown_reason, why);
        QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
    }
}

void TstSceneBackend::kept_file_not_ours_data() {
    // The file as the client writes it, with `from` replaced by `to`; or, when `from` is empty,
    // `to` as the whole file. "LINK" and "DIRECTORY" and "FIFO" put that there instead.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addRow("empty") << QByteArray() << QByteArray("");
    QTest::addRow("not JSON") << QByteArray() << QByteArray("renderer NVIDIA\n");
    QTest::addRow("an array") << QByteArray() << QByteArray("[1, 2]");
    QTest::addRow("truncated") << QByteArray("\"answer\"") << QByteArray("\"ans");
    QTest::addRow("nested too deep") << QByteArray() << QByteArray(300, '[') + QByteArray(300, ']');
    QTest::addRow("another format") << QByteArray("\"format\": 1") << QByteArray("\"format\": 2");
    QTest::addRow("answer unknown")
        << QByteArray("\"renderer NVIDIA") << QByteArray("\"GPU NVIDIA");
    QTest::addRow("renderer too long")
        << QByteArray("\"renderer NVIDIA") << "\"renderer " + QByteArray(300, 'N');
    QTest::addRow("answer not text")
        << QByteArray("\"renderer NVIDIA GeForce RTX 3060\"") << QByteArray("42");
    QTest::addRow("drivers not a list")
        << QByteArray("\"drivers\"") << QByteArray("\"drivers\": 1, \"other\"");
    QTest::addRow("driver path relative")
        << QByteArray("\"path\": \"/") << QByteArray("\"path\": \"");
    QTest::addRow("driver without identity")
        << QByteArray("\"identity\"") << QByteArray("\"identité\"");
    QTest::addRow("larger than any kept answer")
        << QByteArray("{") << "{\"padding\": \"" + QByteArray(70000, 'x') + "\",";
    QTest::addRow("a link to a good file") << QByteArray() << QByteArray("LINK");
    QTest::addRow("a directory") << QByteArray() << QByteArray("DIRECTORY");
    QTest::addRow("a FIFO") << QByteArray() << QByteArray("FIFO");
}

// A kept file the client did not write as it is counts as no answer: the start takes the
// software renderer and asks again, whatever the file holds.
void TstSceneBackend::kept_file_not_ours() {
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    use_own_display();
    const QString helper = fake_helper("echo none");
    const QString driver = write_file(QStringLiteral("libGLX_vendor.so.0"), "driver code");
    const QString good = _dir.filePath(QStringLiteral("good-%1.json").arg(++_helpers));
    RendererAnswer answer;
    answer.kind = RendererAnswer::Kind::Renderer;
    answer.renderer = "NVIDIA GeForce RTX 3060";
    answer.driver_files = {driver.toStdString()};
    QVERIFY(RendererAnswerCache(good.toStdString(), helper.toStdString()).store(answer));
    QFile good_file(good);
    QVERIFY(good_file.open(QIODevice::ReadOnly));
    const QByteArray written = good_file.readAll();
    // The untouched file is a kept answer: each row's change is what makes it none.
    QVERIFY(RendererAnswerCache(good.toStdString(), helper.toStdString()).load());

    const QString path = _dir.filePath(QStringLiteral("bad-%1.json").arg(_helpers));
    if (to == "LINK") {
        QVERIFY(QFile::link(good, path));
    } else if (to == "DIRECTORY") {
        QVERIFY(QDir().mkdir(path));
    } else if (to == "FIFO") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QByteArray content = to;
        if (!from.isEmpty()) {
            QVERIFY2(written.contains(from), written.constData());
            content = QByteArray(written).replace(from, to);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const RendererAnswerCache cache(path.toStdString(), helper.toStdString());
    QString why;
    const std::optional<RendererAnswer> kept = cache.load(&why);
    const SceneBackendChoice choice = sv::app::choose_scene_backend(cache);
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QVERIFY(!kept.has_value());
    QVERIFY(!why.isEmpty());
    QCOMPARE(choice.kind, SceneBackendChoice::Kind::Software);
    QVERIFY(choice.answer_unknown);
    QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
}

// A start without a kept answer does not wait for the helper: it takes the software renderer at
// once. The helper, asked later in the background, answers while the event loop runs; its
// answer (with the files it named) is kept, and the next start uses it without asking.
void TstSceneBackend::unknown_answer_asked_in_background() {
    use_own_display();
    const QString started = _dir.filePath(QStringLiteral("background-started"));
    const QString go = _dir.filePath(QStringLiteral("background-go"));
    const QString driver = write_file(QStringLiteral("background_dri.so"), "driver code");
    // The helper answers only once the test lets it: nothing can have waited for it before.
    const QString helper =
        fake_helper("touch '" + started.toLocal8Bit() + "'; while [ ! -e '" + go.toLocal8Bit() +
                    "' ]; do sleep 0.02; done; echo 'driver " + driver.toLocal8Bit() +
                    "'; echo 'renderer Mesa Intel(R) UHD Graphics 620'; exec sleep 30");
    const RendererAnswerCache cache(_dir.filePath(QStringLiteral("background.json")).toStdString(),
                                    helper.toStdString());

    const SceneBackendChoice first = sv::app::choose_scene_backend(cache);
    QCOMPARE(first.kind, SceneBackendChoice::Kind::Software);
    QVERIFY(first.answer_unknown);
    QCOMPARE(first.unknown_reason, QStringLiteral("none kept yet"));
    QVERIFY(!QFile::exists(started)); // choosing ran no helper

    RendererProbe::Settings settings;
    settings.helper = helper.toStdString();
    settings.timeout = std::chrono::milliseconds(120000);
    BackgroundRendererProbe probe(settings, cache);
    QSignalSpy finished(&probe, &BackgroundRendererProbe::finished);
    probe.start();
    // The helper runs, and waits, while the event loop goes on.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 60000);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!probe.answer().has_value());
    write_file(QStringLiteral("background-go"), "");
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY(probe.answer().has_value());
    QCOMPARE(probe.answer()->kind, RendererAnswer::Kind::Renderer);
    QVERIFY2(probe.kept(), qPrintable(probe.not_kept_reason()));

    const std::optional<RendererAnswer> kept = cache.load();
    QVERIFY(kept.has_value());
    QCOMPARE(kept->renderer, QByteArray("Mesa Intel(R) UHD Graphics 620"));
    QCOMPARE(kept->driver_files.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(kept->driver_files.front().native()), driver);
    QFile::remove(started);
    const SceneBackendChoice next = sv::app::choose_scene_backend(cache);
    QCOMPARE(next.kind, SceneBackendChoice::Kind::OpenGL);
    QVERIFY(!next.answer_unknown);
    QVERIFY(!QFile::exists(started));
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
}

// The client's own answer file is in its folder of the user's cache directory, private to the
// user: a logout or a reboot, which empty the runtime directory, leave it in place.
void TstSceneBackend::answer_outlives_the_session() {
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName(QStringLiteral("Sorvanelle"));
    QCoreApplication::setApplicationName(QStringLiteral("Sorvanelle Client"));
    const QByteArray cache_before = qgetenv("XDG_CACHE_HOME");
    const QByteArray runtime_before = qgetenv("XDG_RUNTIME_DIR");
    const QString cache_home = _dir.filePath(QStringLiteral("session-cache"));
    const QString runtime = _dir.filePath(QStringLiteral("session-run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    qputenv("XDG_CACHE_HOME", cache_home.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    use_own_display();
    const QString helper = fake_helper("echo none");
    RendererAnswer answer;
    answer.kind = RendererAnswer::Kind::Renderer;
    answer.renderer = "Mesa Intel(R) UHD Graphics 620";
    answer.driver_files = {write_file(QStringLiteral("session_dri.so"), "code").toStdString()};
    QString reason;
    const bool stored =
        RendererAnswerCache(RendererAnswerCache::default_file(), helper.toStdString())
            .store(answer, &reason);
    const std::filesystem::path file = RendererAnswerCache::default_file();
    // The session ends: its runtime directory is emptied (and made anew at the next login).
    QDir(runtime).removeRecursively();
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString why;
    const std::optional<RendererAnswer> kept =
        RendererAnswerCache(RendererAnswerCache::default_file(), helper.toStdString()).load(&why);
    qputenv("XDG_CACHE_HOME", cache_before);
    qputenv("XDG_RUNTIME_DIR", runtime_before);
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QCoreApplication::setOrganizationName(organisation);
    QCoreApplication::setApplicationName(application);

    QVERIFY2(stored, qPrintable(reason));
    QVERIFY2(kept.has_value(), qPrintable(why));
    QCOMPARE(kept->renderer, answer.renderer);
    const QString dir = cache_home + QStringLiteral("/Sorvanelle/Sorvanelle Client");
    QCOMPARE(QString::fromStdString(file.native()),
             dir + QStringLiteral("/sorvanelle-client-renderer.json"));
    struct stat st {};
    QCOMPARE(::stat(file.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

// On an X server, the real helper names the driver by its code only: nothing it maps as data
// (Mesa's shader cache index in the user's cache directory, which any program compiling a shader
// rewrites) is part of what the answer depends on, so asking twice names the same files.
void TstSceneBackend::helper_names_only_driver_code() {
    sv::test::Xvfb xvfb;
    if (xvfb.display.isEmpty())
        QSKIP(qPrintable(xvfb.problem));
    const QString cache = _dir.filePath(QStringLiteral("helper-cache"));
    QProcessEnvironment env = sv::test::x_display_environment(xvfb.display);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    env.remove(QStringLiteral("MESA_SHADER_CACHE_DIR"));
    env.remove(QStringLiteral("MESA_SHADER_CACHE_DISABLE"));
    env.remove(QStringLiteral("MESA_GLSL_CACHE_DISABLE"));
    QByteArrayList runs;
    for (int run = 0; run < 2; ++run) {
        QProcess helper;
        helper.setProcessEnvironment(env);
        helper.start(QStringLiteral(SV_GL_PROBE_HELPER), {});
        QVERIFY(helper.waitForFinished(60000));
        runs.append(helper.readAllStandardOutput());
    }
    const QByteArray &out = runs.front();
    QVERIFY2(out.contains("\nrenderer ") && out.startsWith("driver /"), out.constData());
    for (const QByteArray &line : out.split('\n')) {
        if (!line.startsWith("driver "))
            continue;
        const QByteArray path = line.mid(7);
        QVERIFY2(!path.startsWith(QFile::encodeName(cache)), line.constData());
        struct stat st {};
        QVERIFY2(::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode), line.constData());
    }
    QCOMPARE(runs.back(), runs.front());
}

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], kChildMode) == 0)
        return choose_and_list_gl_drivers(1, argv);
    QApplication app(argc, argv);
    TstSceneBackend test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scene_backend.moc"
