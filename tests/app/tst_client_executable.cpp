// Drives the real sorvanelle-client executable in a private home, the way an operator's
// desktop would start and stop it.

#include "support/test_env.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

class TstClientExecutable : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void starts_logs_and_quits_cleanly();
    void second_instance_is_turned_away();
    void refused_start_keeps_running_log();
    void failing_stop_step_is_logged();
    void unusable_lock_file_is_an_error();
    void unreachable_running_instance_is_an_error();
    void unread_activation_is_an_error();
    void runs_without_xdg_runtime_dir();
    void everything_private_under_any_umask();
    void stale_temporaries_cleared_at_start();
    void full_disk_never_runs_two();
    void unusable_data_dir_falls_back();
    void home_that_is_not_utf8();
    void later_start_reads_compiled_pages();
    void renderer_answer_outlives_the_session();
    void unusable_cache_dir_keeps_the_start();

private:
    QProcessEnvironment environment() const;
    void start(QProcess &process, const QStringList &args = {},
               const QProcessEnvironment &env = {});
    void stop(QProcess &process);
    fs::path data_dir() const {
        return fs::path(_home->path().toStdString()) / "data" / "Sorvanelle Client";
    }
    fs::path lock_file() const { return data_dir() / "runtime" / "locks" / "client.lock"; }
    // The log file named by the running instance's marker.
    fs::path marker_log() const;
    int log_count() const;
    fs::path logs_dir() const {
        return fs::path(_home->path().toStdString()) / "data" / "Sorvanelle Client" / "logs";
    }
    fs::path marker() const { return logs_dir() / ".session_active-sorvanelle-client"; }
    // The client choosing its renderer itself, on the offscreen platform without a display: its
    // probe's answer ("no OpenGL") comes quickly and is the same at every start.
    QProcessEnvironment renderer_environment() const;
    QByteArray all_logs() const;
    std::unique_ptr<QTemporaryDir> _home;
    // Whether this process has a mount namespace of its own (root only), where a test may
    // mount a small file system that the client it starts sees.
    bool _own_mounts = false;
};

void TstClientExecutable::initTestCase() {
    // The usual desktop umask: without care, files come out 0644 and directories 0755.
    ::umask(022);
    _own_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void TstClientExecutable::init() {
    _home = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(_home->path()).mkpath("run"));
    QFile::setPermissions(_home->path() + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TstClientExecutable::cleanup() {
    if (_own_mounts)
        ::umount2((_home->path() + "/data").toLocal8Bit().constData(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(_home->path().toStdString(), ec); // also names that Qt cannot spell
    _home.reset();
}

QProcessEnvironment TstClientExecutable::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", _home->path());
    env.insert("XDG_DATA_HOME", _home->path() + "/data");
    env.insert("XDG_CONFIG_HOME", _home->path() + "/config");
    env.insert("XDG_CACHE_HOME", _home->path() + "/cache");
    env.insert("XDG_RUNTIME_DIR", _home->path() + "/run");
    env.insert("TMPDIR", _home->path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("SUDO_USER");
    return env;
}

void TstClientExecutable::start(QProcess &process, const QStringList &args,
                                const QProcessEnvironment &env) {
    process.setProcessEnvironment(env.isEmpty() ? environment() : env);
    process.start(SV_RUNTIME_DIR "/sorvanelle-client", args);
    QVERIFY(process.waitForStarted(10000));
}

void TstClientExecutable::stop(QProcess &process) {
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

fs::path TstClientExecutable::marker_log() const {
    const QRegularExpression logfile("logfile=(sorvanelle-\\d{8}-\\d{6}\\.log)\n");
    const auto match = logfile.match(QString::fromUtf8(sv::test::read_file(marker())));
    return match.hasMatch() ? logs_dir() / match.captured(1).toStdString() : fs::path();
}

int TstClientExecutable::log_count() const {
    int n = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(logs_dir(), ec))
        n += entry.path().extension() == ".log";
    return n;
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
    // What the client keeps about the user is private to the user.
    const auto mode = [](const fs::path &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    QCOMPARE(mode(data_dir()), 0700u);
    QCOMPARE(mode(logs_dir()), 0700u);
    QCOMPARE(mode(logs_dir() / match.captured(1).toStdString()), 0600u);
    QCOMPARE(mode(marker()), 0600u);
    QCOMPARE(mode(data_dir() / "runtime"), 0700u);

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

void TstClientExecutable::refused_start_keeps_running_log() {
    QProcess first;
    start(first);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    const fs::path running_log = marker_log();
    QVERIFY(fs::exists(running_log));
    // The running instance's log is the oldest of 26; the 25 others are older sessions' logs.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(running_log, now - std::chrono::hours(2));
    for (int i = 0; i < 25; ++i) {
        const fs::path old =
            logs_dir() / ("sorvanelle-20000101-0000" + std::to_string(10 + i) + ".log");
        sv::test::write_file(old, "x");
        fs::last_write_time(old, now - std::chrono::hours(1));
    }
    // The refused start gets a log file of its own (a later second).
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > started, 5000);
    QProcess second;
    start(second);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    // A start that was turned away deletes nothing, least of all the running instance's log.
    QVERIFY(fs::exists(running_log));
    QCOMPARE(log_count(), 27);
    stop(first);

    // The next instance that holds the lock prunes: the newest 20 stay, its own among them.
    QProcess third;
    start(third);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    QCOMPARE(log_count(), 20);
    QVERIFY(fs::exists(marker_log()));
    stop(third);
}

void TstClientExecutable::failing_stop_step_is_logged() {
    QProcess client;
    start(client);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    const fs::path log = marker_log();
    // Something the client cannot remove now sits where its marker was.
    fs::remove(marker());
    fs::create_directories(marker() / "inside");
    QVERIFY(fs::exists(lock_file()));

    // The failing step is logged in plain words; the remaining steps still run and the process
    // ends normally, with its lock released.
    stop(client);
    const QByteArray text = sv::test::read_file(log);
    QVERIFY2(text.contains("ERROR    [main] Removing the session marker failed: cannot remove "
                           "session marker: Directory not empty ["),
             text.constData());
    QVERIFY2(!text.contains("Unhandled exception"), text.constData());
    QVERIFY(!fs::exists(lock_file()));
    fs::remove_all(marker());
}

void TstClientExecutable::unusable_lock_file_is_an_error() {
    // No client runs, but the lock file's path is taken by a directory.
    fs::create_directories(lock_file() / "inside");
    QProcess client;
    start(client);
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 1);
    const QByteArray expected = "Cannot use the single-instance lock file " +
                                QByteArray::fromStdString(lock_file().string()) +
                                ": the path is not a regular file";
    QVERIFY2(all_logs().contains("ERROR    [core.single_instance] " + expected), all_logs());
    QVERIFY(client.readAllStandardError().contains(expected));
    QVERIFY(!all_logs().contains("Another instance is already running"));
    QVERIFY(!fs::exists(marker()));
}

void TstClientExecutable::unreachable_running_instance_is_an_error() {
    // A directory sits where the activation socket goes: the first instance says so and runs
    // without the channel; a later start cannot ask it to come to the front, says so and fails.
    // A runtime directory with a short path, so the socket goes there whatever the test's own
    // temporary directory.
    QTemporaryDir runtime(QStringLiteral("/tmp/sv-run-XXXXXX"));
    QVERIFY(runtime.isValid());
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = environment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    const QString socket_file = runtime.path() + "/sorvanelle.instance.client";
    QVERIFY(QDir().mkpath(socket_file + "/inside"));
    QProcess first;
    start(first, {}, env);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    QProcess second;
    start(second, {}, env);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains(
        "ERROR    core.single_instance: Single-instance activation notify failed: "));
    QCOMPARE(first.state(), QProcess::Running);
    stop(first);
    const QByteArray said =
        "Could not listen for single-instance activation: " + socket_file.toUtf8() +
        ": the path is not a socket";
    QVERIFY(first.readAllStandardError().contains("WARNING  core.single_instance: " + said));
    QVERIFY(all_logs().contains("WARNING  [core.single_instance] " + said));
    QVERIFY(QFileInfo::exists(socket_file + "/inside"));
}

void TstClientExecutable::unread_activation_is_an_error() {
    // The lock is held and the activation socket answered, but by something that closes each
    // connection without reading it: the later start's message is never heard, and it says so
    // and fails. A runtime directory with a short path, so the socket goes there.
    QTemporaryDir runtime(QStringLiteral("/tmp/sv-run-XXXXXX"));
    QVERIFY(runtime.isValid());
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = environment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    QVERIFY(QDir().mkpath(QString::fromStdString(lock_file().parent_path().string())));
    QLockFile lock(QString::fromStdString(lock_file().string()));
    QVERIFY(lock.tryLock(0));
    QLocalServer deaf;
    QVERIFY(deaf.listen(runtime.path() + "/sorvanelle.instance.client"));
    int refused = 0;
    connect(&deaf, &QLocalServer::newConnection, &deaf, [&deaf, &refused] {
        while (QLocalSocket *socket = deaf.nextPendingConnection()) {
            socket->abort();
            ++refused;
        }
    });

    QProcess second;
    start(second, {}, env);
    // This test's own loop keeps answering while the start runs.
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 60000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QCOMPARE(refused, 1);
    const QByteArray said = "Single-instance activation notify failed: ";
    QVERIFY(second.readAllStandardError().contains("ERROR    core.single_instance: " + said));
    QVERIFY(all_logs().contains("ERROR    [core.single_instance] " + said));
    lock.unlock();
}

void TstClientExecutable::runs_without_xdg_runtime_dir() {
    QProcessEnvironment env = environment();
    env.remove("XDG_RUNTIME_DIR");
    QProcess first;
    start(first, {}, env);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    QProcess second;
    start(second, {}, env);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(all_logs().contains("Another instance is already running for client"));
    stop(first);
    // Neither start complained about the missing variable, on the console or in the log.
    const QByteArray stderr_text = first.readAllStandardError() + second.readAllStandardError();
    QVERIFY2(!stderr_text.contains("XDG_RUNTIME_DIR"), stderr_text.constData());
    QVERIFY2(!all_logs().contains("XDG_RUNTIME_DIR"), all_logs().constData());
}

void TstClientExecutable::everything_private_under_any_umask() {
    // The lock file, the logs and Qt's QML cache (compiled pages that the next start loads) are
    // the user's alone even under umask 000.
    ::umask(0);
    QProcess client;
    start(client);
    ::umask(022);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    const fs::path cache = fs::path(_home->path().toStdString()) / "cache";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(cache / "Sorvanelle" / "Sorvanelle Client" / "qmlcache"),
                             20000);
    QVERIFY(fs::exists(lock_file()));
    int checked = 0;
    for (const auto &entry : fs::recursive_directory_iterator(_home->path().toStdString())) {
        struct stat st {};
        QCOMPARE(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISLNK(st.st_mode))
            continue;
        QVERIFY2((st.st_mode & 077) == 0,
                 qPrintable(QString::asprintf("%s has mode %o", entry.path().c_str(),
                                              unsigned(st.st_mode & 0777))));
        ++checked;
    }
    QVERIFY(checked > 10);
    stop(client);
}

void TstClientExecutable::stale_temporaries_cleared_at_start() {
    // Left two hours ago by writes that were killed part-way: the update state and a fixture
    // file.
    const fs::path runtime = data_dir() / "runtime";
    const fs::path fixtures = data_dir() / "fixtures";
    sv::test::write_file(runtime / "update_state.json.tmp", "{\"last_check");
    sv::test::write_file(fixtures / "My Fixture.json.tmp", "[{");
    sv::test::write_file(fixtures / "notes.tmp", "not ours");
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const fs::path &left : {runtime / "update_state.json.tmp",
                                 fixtures / "My Fixture.json.tmp", fixtures / "notes.tmp"})
        fs::last_write_time(left, two_hours_ago);
    // Another program of the user saving a fixture file into the same folder right now.
    sv::test::write_file(fixtures / "Their Fixture.json.tmp", "[{\"in flight");
    const fs::path outside = fs::path(_home->path().toStdString()) / "elsewhere.json.tmp";
    sv::test::write_file(outside, "keep");
    fs::last_write_time(outside, two_hours_ago);
    fs::create_symlink(outside, fixtures / "link.json.tmp");

    QProcess client;
    start(client);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    QVERIFY(!fs::exists(runtime / "update_state.json.tmp"));
    QVERIFY(!fs::exists(fixtures / "My Fixture.json.tmp"));
    QCOMPARE(sv::test::read_file(fixtures / "Their Fixture.json.tmp"), QByteArray("[{\"in flight"));
    QVERIFY(fs::exists(fixtures / "notes.tmp"));
    QVERIFY(fs::is_symlink(fixtures / "link.json.tmp"));
    QCOMPARE(sv::test::read_file(outside), QByteArray("keep"));

    // A start that is turned away touches none (they may be the running instance's writes).
    sv::test::write_file(runtime / "update_state.json.tmp", "{");
    fs::last_write_time(runtime / "update_state.json.tmp", two_hours_ago);
    QProcess second;
    start(second);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(fs::exists(runtime / "update_state.json.tmp"));
    stop(client);
}

void TstClientExecutable::full_disk_never_runs_two() {
    if (!_own_mounts)
        QSKIP("no mount namespace of our own (needs root)");
    // The data home lies on a file system of 64 KiB that fills up while the client runs.
    const fs::path data_home = fs::path(_home->path().toStdString()) / "data";
    fs::create_directories(data_home);
    QCOMPARE(::mount("tmpfs", data_home.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    QProcess first;
    start(first);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    const auto fill = [&data_home] {
        std::ofstream filler(data_home / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i)
            filler.flush();
    };
    fill();

    // A second start finds the first one's lock where it was, and ends. It starts in a later
    // second, so its log is a new file (not the first one's, which may have room left in its
    // last page).
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > started, 5000);
    QProcess second;
    start(second);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(!fs::exists(fs::path(_home->path().toStdString()) / "Sorvanelle" / "runtime" / "locks" /
                        "client.lock"));
    // Its log could not be written: the console says so, with the reason.
    const QByteArray second_stderr = second.readAllStandardError();
    QVERIFY2(second_stderr.contains("WARNING  root: Could not write to the log file " +
                                    QByteArray::fromStdString(logs_dir().string()) +
                                    "/sorvanelle-"),
             second_stderr.constData());
    QVERIFY2(second_stderr.contains(".log: no space left on device"), second_stderr.constData());
    stop(first);
    fill(); // the room the first one's lock and marker gave back

    // Alone on the full disk, a start cannot write its lock: it says so and fails.
    QProcess alone;
    start(alone);
    QVERIFY(alone.waitForFinished(20000));
    QCOMPARE(alone.exitCode(), 1);
    const QByteArray alone_stderr = alone.readAllStandardError();
    QVERIFY2(alone_stderr.contains("ERROR    core.single_instance: Cannot use the single-instance "
                                   "lock file " +
                                   QByteArray::fromStdString(lock_file().string()) +
                                   ": no space left on device"),
             alone_stderr.constData());
}

void TstClientExecutable::unusable_data_dir_falls_back() {
    if (!_own_mounts)
        QSKIP("no mount namespace of our own (needs root)");
    // The data home lies on a file system mounted read-only.
    const QByteArray reason = "read-only file system";
    const fs::path data_home = fs::path(_home->path().toStdString()) / "data";
    fs::create_directories(data_home);
    QCOMPARE(::mount("tmpfs", data_home.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    QCOMPARE(::mount(nullptr, data_home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    // The client says why and runs from the private temporary directory.
    QProcess client;
    start(client);
    const fs::path fallback = fs::path(_home->path().toStdString()) / "Sorvanelle";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(fallback / "logs" / ".session_active-sorvanelle-client"),
                             20000);
    QVERIFY(fs::exists(fallback / "runtime" / "locks" / "client.lock"));
    stop(client);
    const QByteArray expected = "Cannot use " + QByteArray::fromStdString(data_dir().string()) +
                                ": " + reason + "; using " +
                                QByteArray::fromStdString(fallback.string()) + " instead";
    const QByteArray stderr_text = client.readAllStandardError();
    QVERIFY2(stderr_text.contains("WARNING  app_paths: " + expected), stderr_text.constData());
    QByteArray log;
    for (const auto &entry : fs::directory_iterator(fallback / "logs"))
        if (entry.path().extension() == ".log")
            log += sv::test::read_file(entry.path());
    QVERIFY2(log.contains("WARNING  [app_paths] " + expected), log.constData());
}

void TstClientExecutable::home_that_is_not_utf8() {
    // HOME holds the byte 0xFF: the client's files go inside it, never beside it under a name Qt
    // spelled with U+FFFD. QProcessEnvironment holds text, so the bytes go through this
    // process's own environment.
    const QByteArray home = QFile::encodeName(_home->path()) + "/home-\xff";
    fs::create_directories(home.toStdString());
    const QProcessEnvironment env = environment();
    QHash<QByteArray, QByteArray> saved;
    const auto set = [&saved](const QByteArray &name, const QByteArray *value) {
        saved.insert(name, qgetenv(name.constData()));
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    };
    set("HOME", &home);
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        set(name, nullptr);
    for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR", "QT_QPA_PLATFORM"}) {
        const QByteArray value = env.value(name).toUtf8();
        set(name, &value);
    }
    QProcess client;
    client.start(SV_RUNTIME_DIR "/sorvanelle-client", {});
    const bool started = client.waitForStarted(10000);
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
    QVERIFY(started);
    const fs::path logs =
        fs::path(home.toStdString()) / ".local" / "share" / "Sorvanelle Client" / "logs";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(logs / ".session_active-sorvanelle-client"), 20000);
    stop(client);
    for (const auto &entry : fs::recursive_directory_iterator(_home->path().toStdString()))
        QVERIFY2(entry.path().native().find("\xef\xbf\xbd") == std::string::npos,
                 entry.path().c_str());
}

// A later start reads every page it loads from the QML disk cache that the first start wrote: not
// one compiled file is written again (a page the cache refuses, as it did pages with an inline
// component, is compiled and written anew at every start). Each start also traces its steps.
void TstClientExecutable::later_start_reads_compiled_pages() {
    const fs::path cache = fs::path(_home->path().toStdString()) / "cache" / "Sorvanelle" /
                           "Sorvanelle Client" / "qmlcache";
    const auto compiled = [&cache] {
        std::map<std::string, std::pair<ino_t, std::int64_t>> files;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(cache, ec)) {
            struct stat st {};
            if (entry.path().extension() == ".qmlc" && ::stat(entry.path().c_str(), &st) == 0)
                files[entry.path().filename().native()] = {
                    st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        }
        return files;
    };
    std::map<std::string, std::pair<ino_t, std::int64_t>> first;
    for (int round = 1; round <= 2; ++round) {
        QProcess client;
        start(client, {QStringLiteral("-v")});
        // The trace is written once the first frame is painted: every page it shows is loaded.
        QTRY_VERIFY_WITH_TIMEOUT(all_logs().count("Start-up: first frame ") == round, 60000);
        stop(client);
        if (round == 1)
            first = compiled();
    }
    // The main window, the login page and the update center at least.
    QVERIFY2(first.size() >= 3, qPrintable(QString::number(first.size())));
    const auto second = compiled();
    for (const auto &[name, identity] : second) {
        const auto it = first.find(name);
        QVERIFY2(it != first.end() && it->second == identity,
                 qPrintable(QString::fromStdString(name) + " was compiled again"));
    }
    const QByteArray logs = all_logs();
    const qsizetype trace = logs.indexOf("Start-up: first frame ");
    QVERIFY2(logs.indexOf("workspace ", trace) > trace &&
                 logs.indexOf("main window ", trace) > trace,
             logs.constData());
}

QProcessEnvironment TstClientExecutable::renderer_environment() const {
    QProcessEnvironment env = environment();
    for (const char *name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(name);
    return env;
}

// The renderer answer found by the first start's probe is kept where a logout or a reboot (which
// empties the runtime directory) leaves it: the next start uses it and asks nothing.
void TstClientExecutable::renderer_answer_outlives_the_session() {
    const QProcessEnvironment env = renderer_environment();
    QProcess first;
    start(first, {}, env);
    QTRY_VERIFY_WITH_TIMEOUT(all_logs().contains("the next start uses it") ||
                                 all_logs().contains("which cannot be kept") ||
                                 first.state() != QProcess::Running,
                             60000);
    stop(first);
    QVERIFY2(all_logs().contains("the OpenGL probe found no OpenGL; the next start uses it"),
             all_logs().constData());
    const fs::path kept = fs::path(_home->path().toStdString()) / "cache" / "Sorvanelle" /
                          "Sorvanelle Client" / "sorvanelle-client-renderer.json";
    const auto mode = [](const fs::path &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    QCOMPARE(mode(kept), 0600u);
    QCOMPARE(mode(kept.parent_path()), 0700u);

    // The session ends: its runtime directory is emptied.
    const fs::path run = fs::path(_home->path().toStdString()) / "run";
    for (const auto &entry : fs::directory_iterator(run))
        fs::remove_all(entry.path());
    QProcess next;
    start(next, {}, env);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker()), 20000);
    stop(next);
    const QByteArray logs = all_logs();
    QVERIFY2(logs.contains("INFO     [main] Qt Quick scene graph: software renderer: no OpenGL, as "
                           "found at an earlier start"),
             logs.constData());
    QCOMPARE(logs.count("software renderer until the OpenGL probe has answered"), 1);
}

// A cache directory that cannot be made (a plain file where it goes) costs the start nothing:
// it runs, says where the answer is kept instead, and keeps it there.
void TstClientExecutable::unusable_cache_dir_keeps_the_start() {
    QProcessEnvironment env = renderer_environment();
    const QString in_the_way = _home->path() + "/cache-file";
    sv::test::write_file(in_the_way.toStdString(), "not a directory");
    env.insert("XDG_CACHE_HOME", in_the_way);
    QProcess client;
    start(client, {}, env);
    QTRY_VERIFY_WITH_TIMEOUT(all_logs().contains("the next start uses it") ||
                                 all_logs().contains("which cannot be kept") ||
                                 client.state() != QProcess::Running,
                             60000);
    stop(client);
    const QByteArray logs = all_logs();
    QVERIFY2(logs.contains("WARNING  [main] Cannot keep the renderer answer in " +
                           in_the_way.toUtf8() + "/Sorvanelle/Sorvanelle Client: "),
             logs.constData());
    QVERIFY2(logs.contains("the OpenGL probe found no OpenGL; the next start uses it"),
             logs.constData());
    QVERIFY(fs::exists(fs::path(_home->path().toStdString()) / "run" /
                       "sorvanelle-client-renderer.json"));
}

QTEST_GUILESS_MAIN(TstClientExecutable)
#include "tst_client_executable.moc"
