// The client as a packager ships it: `cmake --install` of this build tree into a fresh prefix
// (a blank and a non-ASCII letter in its path), started from there offscreen in a private home.
// It must reach its main window with its fonts and window documents loaded, and choose its
// renderer with the probe's helper installed beside it, whether the assets lie beside the
// executable (the installed layout), one level up (the source layout), or the executable is
// started through a link from elsewhere.

#include "support/test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace fs = std::filesystem;

class TstInstall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void installed_client_starts_data();
    void installed_client_starts();

private:
    std::unique_ptr<QTemporaryDir> _root;
    fs::path _prefix;
};

namespace {

QByteArray logs_of(const fs::path &data_home) {
    QByteArray out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(data_home / "Sorvanelle Client" / "logs", ec))
        if (entry.path().extension() == ".log")
            out += sv::test::read_file(entry.path());
    return out;
}

} // namespace

void TstInstall::initTestCase() {
    _root = std::make_unique<QTemporaryDir>();
    QVERIFY(_root->isValid());
    _prefix = fs::path(_root->path().toStdString()) / "prefix with space \xc3\xa9";
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(SV_CMAKE_COMMAND),
                  {"--install", SV_BINARY_DIR, "--prefix", QString::fromStdString(_prefix)});
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitCode() == 0, install.readAll().constData());
    QVERIFY(fs::exists(_prefix / "bin" / "sorvanelle-client"));
    // The renderer probe's helper, which the client looks for beside itself.
    QVERIFY(fs::exists(_prefix / "bin" / "sorvanelle-gl-probe"));
    QVERIFY(fs::is_directory(_prefix / "bin" / "assets" / "qml" / "sorvanelle" / "pages"));
}

void TstInstall::installed_client_starts_data() {
    QTest::addColumn<QString>("layout");
    QTest::addRow("assets beside the executable") << "packaged";
    QTest::addRow("assets one level up") << "source";
    QTest::addRow("started through a link elsewhere") << "link";
}

void TstInstall::installed_client_starts() {
    QFETCH(QString, layout);
    // Each layout is a copy of the installed tree.
    const fs::path base = fs::path(_root->path().toStdString()) / layout.toStdString();
    const fs::path tree = base / "tree";
    fs::create_directories(tree);
    fs::copy(_prefix, tree, fs::copy_options::recursive);
    fs::path executable = tree / "bin" / "sorvanelle-client";
    fs::path assets = tree / "bin" / "assets";
    if (layout == "source") {
        fs::rename(assets, tree / "assets");
        assets = tree / "assets";
    } else if (layout == "link") {
        fs::create_directories(base / "elsewhere");
        fs::create_symlink(executable, base / "elsewhere" / "client");
        executable = base / "elsewhere" / "client";
    }
    const fs::path fonts = assets / "qml" / "fonts";
    const bool fonts_installed = fs::exists(fonts / "Inter" / "InterVariable.ttf") &&
                                 fs::exists(fonts / "Inter" / "InterVariable-Italic.ttf") &&
                                 fs::exists(fonts / "JetBrainsMono" / "JetBrainsMonoVariable.ttf");

    const fs::path home = base / "home";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home));
    env.insert("XDG_DATA_HOME", QString::fromStdString(home / "data"));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(home / "config"));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home / "run"));
    env.insert("TMPDIR", QString::fromStdString(home));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The client decides its renderer itself, with the helper installed beside it.
    env.remove("QT_QUICK_BACKEND");
    env.remove("QSG_RHI_BACKEND");
    env.remove("SUDO_USER");
    QProcess client;
    client.setProcessEnvironment(env);
    client.setWorkingDirectory(QString::fromStdString(home)); // nothing found by accident
    client.start(QString::fromStdString(executable), {"-v"});
    QVERIFY(client.waitForStarted(10000));

    // The main window's document loaded: the update center's came before it.
    const QByteArray loaded = "QmlAppEngine: root loaded from ClientWindow.qml";
    QTRY_VERIFY_WITH_TIMEOUT(
        logs_of(home / "data").contains(loaded) || client.state() != QProcess::Running, 30000);
    const QByteArray log = logs_of(home / "data");
    QVERIFY2(log.contains(loaded), log.constData() + client.readAllStandardError());
    QCOMPARE(client.state(), QProcess::Running);
    const QByteArray import_path =
        "QML import path added: " + QByteArray::fromStdString((assets / "qml").string());
    QVERIFY2(log.contains(import_path), log.constData());
    if (fonts_installed) {
        for (const char *file :
             {"InterVariable.ttf", "InterVariable-Italic.ttf", "JetBrainsMonoVariable.ttf"})
            QVERIFY2(log.contains(QByteArray("Font loaded: ") + file + " -> "), file);
    }
    QVERIFY2(!log.contains("Font missing") && !log.contains("Font load failed"), log.constData());
    // The probe answered (a failed one is a warning, and the software renderer).
    QVERIFY2(log.contains("Qt Quick scene graph: ") && !log.contains("OpenGL probe failed"),
             log.constData());
    QVERIFY2(!log.contains("WARNING") && !log.contains("ERROR"), log.constData());

    ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    if (!fonts_installed)
        QSKIP("the build found no font files to install (fonts-inter-variable, "
              "fonts-jetbrains-mono): fonts were not checked");
}

QTEST_GUILESS_MAIN(TstInstall)
#include "tst_install.moc"
