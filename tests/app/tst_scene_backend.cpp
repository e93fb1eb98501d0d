// The start-up choice of the Qt Quick scene-graph backend: which OpenGL renderers are software
// rasterisers, the user's environment winning, and the choice reaching Qt Quick.

#include "app/scene_backend.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

using sv::app::SceneBackendChoice;

class TstSceneBackend : public QObject {
    Q_OBJECT
private slots:
    void software_rasterisers_data();
    void software_rasterisers();
    void user_environment_wins_data();
    void user_environment_wins();
    void choice_reaches_qt_quick();
};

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

// Nothing is probed or set: Qt Quick reads the variable itself.
void TstSceneBackend::user_environment_wins() {
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    const QSGRendererInterface::GraphicsApi before = QQuickWindow::graphicsApi();
    const QString backend_before = QQuickWindow::sceneGraphBackend();
    qputenv(variable.constData(), value);
    const SceneBackendChoice choice = sv::app::choose_scene_backend();
    qunsetenv(variable.constData());
    QCOMPARE(choice.kind, SceneBackendChoice::Kind::UserChoice);
    QVERIFY2(choice.reason.contains(QString::fromLatin1(variable)), qPrintable(choice.reason));
    QCOMPARE(QQuickWindow::graphicsApi(), before);
    QCOMPARE(QQuickWindow::sceneGraphBackend(), backend_before);
}

// Whatever this machine offers, Qt Quick is set to what the choice says.
void TstSceneBackend::choice_reaches_qt_quick() {
    qunsetenv("QT_QUICK_BACKEND");
    qunsetenv("QSG_RHI_BACKEND");
    const SceneBackendChoice choice = sv::app::choose_scene_backend();
    QVERIFY(choice.kind != SceneBackendChoice::Kind::UserChoice);
    QVERIFY(!choice.reason.isEmpty());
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

QTEST_MAIN(TstSceneBackend)
#include "tst_scene_backend.moc"
