// A start turned away because another client runs: the person who started it is told on the
// screen only when the running client did not answer (its window will not come to the front),
// with the log's line, and the start still ends with its exit status and its stderr line. Each
// start runs in a child process of this suite (the start-up sequence makes the application
// object); the message reaches the suite through the start's hook, or, on an X server of the
// suite's own, as the message box the start really shows, closed by the child itself.

#include "app/startup.h"
#include "support/xvfb.h"

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kChildMode = "--refused-start";

// The child: one start, whose message is printed ("told: ...") instead of shown, or, with
// "box", shown and read back from the message box, which then closes.
int refused_start(const char *how) {
    sv::app::StartupOptions options;
    const bool box = std::strcmp(how, "box") == 0;
    options.tell_unanswered = [box](const QString &text) {
        if (!box) {
            std::printf("told: %s\n", qPrintable(text));
            return;
        }
        QTimer::singleShot(0, [] {
            if (auto *shown = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                std::printf("box: %s\n", qPrintable(shown->text()));
                shown->accept();
            }
        });
        std::printf("shown: %d\n", sv::app::show_unanswered_message(text) ? 1 : 0);
    };
    const int status = sv::app::run_client(options);
    std::fflush(stdout);
    return status;
}

} // namespace

class TstRefusedStart : public QObject {
    Q_OBJECT
private slots:
    void running_client_answers_or_not_data();
    void running_client_answers_or_not();
    void message_box_on_a_display();

private:
    struct Home {
        QTemporaryDir dir;
        // Short: the activation socket lies in it whatever the test's own temporary directory.
        QTemporaryDir runtime{QStringLiteral("/tmp/sv-run-XXXXXX")};
        QProcessEnvironment env;
        QString lock_file;
        QString socket;
    };
    static void make_home(Home &home);
};

void TstRefusedStart::make_home(Home &home) {
    QVERIFY(home.dir.isValid() && home.runtime.isValid());
    QFile::setPermissions(home.runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    home.env = QProcessEnvironment::systemEnvironment();
    home.env.insert("HOME", home.dir.path());
    home.env.insert("XDG_DATA_HOME", home.dir.path() + "/data");
    home.env.insert("XDG_CACHE_HOME", home.dir.path() + "/cache");
    home.env.insert("XDG_RUNTIME_DIR", home.runtime.path());
    home.env.insert("TMPDIR", home.dir.path());
    home.lock_file = home.dir.path() + "/data/Sorvanelle Client/runtime/locks/client.lock";
    home.socket = home.runtime.path() + "/sorvanelle.instance.client";
    QVERIFY(QDir().mkpath(QFileInfo(home.lock_file).path()));
}

void TstRefusedStart::running_client_answers_or_not_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("told");
    QTest::addRow("it answers") << true << 0 << QByteArray();
    QTest::addRow("it has no activation channel")
        << false << 1
        << QByteArray("told: Sorvanelle Client is already running but did not answer, so its "
                      "window could not be brought to the front.\n\nSingle-instance activation "
                      "notify failed: cannot reach the running instance: ");
}

// This suite holds the lock, as a running client would, and hears the start's line or offers
// no channel at all.
void TstRefusedStart::running_client_answers_or_not() {
    QFETCH(bool, listening);
    QFETCH(int, status);
    QFETCH(QByteArray, told);
    Home home;
    make_home(home);
    QLockFile lock(home.lock_file);
    QVERIFY(lock.tryLock(0));
    QLocalServer server;
    int heard = 0;
    if (listening) {
        QVERIFY(server.listen(home.socket));
        connect(&server, &QLocalServer::newConnection, &server, [&server, &heard] {
            while (QLocalSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, socket,
                        [socket, &heard] { heard += socket->readAll().contains("activate\n"); });
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QProcess start;
    start.setProcessEnvironment(home.env);
    start.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildMode)});
    QVERIFY(start.waitForStarted(10000));
    // This suite's own loop hears the start while it runs.
    QTRY_COMPARE_WITH_TIMEOUT(start.state(), QProcess::NotRunning, 60000);
    const QByteArray out = start.readAllStandardOutput();
    const QByteArray err = start.readAllStandardError();
    QCOMPARE(start.exitStatus(), QProcess::NormalExit);
    QVERIFY2(start.exitCode() == status, out + err);
    QCOMPARE(heard, listening ? 1 : 0);
    if (told.isEmpty()) {
        QVERIFY2(!out.contains("told:"), out.constData());
    } else {
        QVERIFY2(out.startsWith(told), out.constData());
        // The line on stderr stays, with what the message quotes.
        const QByteArray line = out.mid(out.indexOf("Single-instance"));
        QVERIFY2(err.contains("ERROR    core.single_instance: " + line.trimmed()), err.constData());
    }
    lock.unlock();
}

// On a real display the message is a message box with that text; on the offscreen platform
// (no display) nothing is shown and nothing waits.
void TstRefusedStart::message_box_on_a_display() {
    Home home;
    make_home(home);
    QLockFile lock(home.lock_file);
    QVERIFY(lock.tryLock(0));
    QProcess offscreen;
    offscreen.setProcessEnvironment(home.env);
    offscreen.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kChildMode), QStringLiteral("box")});
    QVERIFY(offscreen.waitForFinished(60000));
    QCOMPARE(offscreen.exitCode(), 1);
    QCOMPARE(offscreen.readAllStandardOutput(), QByteArray("shown: 0\n"));

    sv::test::Xvfb xvfb;
    if (xvfb.display.isEmpty())
        QSKIP(qPrintable(xvfb.problem));
    QProcessEnvironment env = sv::test::x_display_environment(xvfb.display);
    for (const QString &name : home.env.keys())
        if (name.startsWith("XDG_") || name == "HOME" || name == "TMPDIR")
            env.insert(name, home.env.value(name));
    QProcess shown;
    shown.setProcessEnvironment(env);
    shown.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kChildMode), QStringLiteral("box")});
    QVERIFY(shown.waitForFinished(60000));
    const QByteArray out = shown.readAllStandardOutput();
    QVERIFY2(shown.exitCode() == 1, out + shown.readAllStandardError());
    QVERIFY2(out.startsWith("box: Sorvanelle Client is already running but did not answer") &&
                 out.contains("Single-instance activation notify failed: ") &&
                 out.endsWith("shown: 1\n"),
             out.constData());
    lock.unlock();
}

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], kChildMode) == 0)
        return refused_start(argc > 2 ? argv[2] : "");
    QApplication app(argc, argv);
    TstRefusedStart test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_refused_start.moc"
