// Drives the real sorvanelle-client executable in a private home, the way an operator's
// desktop would start and stop it.

#include "support/test_env.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace fs = std::filesystem;

class TstClientExecutable : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void starts_logs_and_quits_cleanly();
    void second_instance_is_turned_away();

private:
    QProcessEnvironment environment() const;
    void start(QProcess &process, const QStringList &args = {});
    fs::path logs_dir() const {
        return fs::path(_home->path().toStdString()) / "data" / "Sorvanelle Client" / "logs";
    }
    fs::path marker() const { return logs_dir() / ".session_active-sorvanelle-client"; }
    QByteArray all_logs() const;
    std::unique_ptr<QTemporaryDir> _home;
};

void TstClientExecutable::init() {
    _home = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(_home->path()).mkpath("run"));
    QFile::setPermissions(_home->path() + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TstClientExecutable::cleanup() {
    _home.reset();
}

QProcessEnvironment TstClientExecutable::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", _home->path());
    env.insert("XDG_DATA_HOME", _home->path() + "/data");
    env.insert("XDG_CONFIG_HOME", _home->path() + "/config");
    env.insert("XDG_RUNTIME_DIR", _home->path() + "/run");
    env.insert("TMPDIR", _home->path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("SUDO_USER");
    return env;
}

void TstClientExecutable::start(QProcess &process, const QStringList &args) {
    process.setProcessEnvironment(environment());
    process.start(SV_RUNTIME_DIR "/sorvanelle-client", args);
    QVERIFY(process.waitForStarted(10000));
}

QByteArray TstClientExecutable::all_logs() const {
    QByteArray out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(logs_dir(), ec))
        if (entry.path().extension() == ".log")
            out += sv::test::read_file(entry.path());
    return out;
}

void TstClientExecutable::starts_logs_and_quits_cleanly() {
    QProcess client;
    start(client, {"--unknown", "-reverse"});
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    const QByteArray marker_text = sv::test::read_file(marker());
    QVERIFY(marker_text.startsWith("pid=" + QByteArray::number(client.processId()) + "\n"));
    const QRegularExpression logfile("logfile=(sorvanelle-\\d{8}-\\d{6}\\.log)\n");
    const auto match = logfile.match(QString::fromUtf8(marker_text));
    QVERIFY2(match.hasMatch(), marker_text.constData());
    const QByteArray log = sv::test::read_file(logs_dir() / match.captured(1).toStdString());
    QVERIFY2(QRegularExpression(
                 R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO     \[main\] Sorvanelle client starting$)",
                 QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(log))
                 .hasMatch(),
             log.constData());

    ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QVERIFY(!fs::exists(marker()));

    // The lock was released: the next start is admitted.
    QProcess next;
    start(next);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    ::kill(static_cast<pid_t>(next.processId()), SIGTERM);
    QVERIFY(next.waitForFinished(20000));
    QCOMPARE(next.exitCode(), 0);
}

void TstClientExecutable::second_instance_is_turned_away() {
    QProcess first;
    start(first);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    const QByteArray first_marker = sv::test::read_file(marker());

    QProcess second;
    start(second, {"-v"});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(all_logs().contains(
        "INFO     [core.single_instance] Another instance is already running for client"));
    // The running instance keeps its marker.
    QCOMPARE(sv::test::read_file(marker()), first_marker);
    QCOMPARE(first.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(20000));
    QCOMPARE(first.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TstClientExecutable)
#include "tst_client_executable.moc"
