/*
 * Checks which folders the program picks for its data, runtime state, fixtures and cache, and when
 * it moves to a temporary fallback. init() builds a scratch tree per test and points the
 * environment at it. The tests then block the preferred place with a file, a link, a mode, a small
 * mount or a faked statvfs, and compare the returned paths, the folder modes and the logged
 * warnings. Environment, application name and the statvfs switches belong to the whole process, so
 * the tests must run one after another, with cleanup() between them.
 */
#include "core/app_paths.h"
#include "core/json_write.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;
using namespace sv;

namespace {

// Paths under this prefix report a full file system (no free block, or no free inode).
std::string g_full_prefix;
// Picks which count the replaced statvfs sets to zero: free inodes when true, free blocks when
// false. It has no effect while the prefix is empty.
bool g_full_of_inodes = false;

} // namespace

// The system's statvfs, but full under g_full_prefix: a disk that is full without needing one.
extern "C" int statvfs(const char *path, struct statvfs *buf) noexcept {
    using Real = int (*)(const char *, struct statvfs *);
    // This definition takes the place of the C library's for the whole process. RTLD_NEXT finds
    // the next one in load order, the real one, and the static keeps it after the first call.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statvfs"));
    const int rc = real(path, buf);
    // An empty prefix would match every path, so it is tested first. The match is on text, not on
    // folders: a prefix of /x/data also covers /x/data2. Failed calls pass through unchanged.
    if (rc == 0 && !g_full_prefix.empty() && std::string_view(path).starts_with(g_full_prefix)) {
        // Both the total free count and the one for ordinary users go to zero, so the answer is
        // the same whichever of the two a caller reads.
        if (g_full_of_inodes)
            buf->f_ffree = buf->f_favail = 0;
        else
            buf->f_bfree = buf->f_bavail = 0;
    }
    return rc;
}

// Each case gets fresh XDG data and temp roots, so fallbacks are seen in isolation.
class TstAppPaths : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Runs before every test and, for tests with data, before every row; cleanup() likewise runs
    // after each.
    void init();
    void cleanup();
    void data_dir_follows_application_name();
    void derived_dirs_created();
    void created_dirs_are_private();
    void plain_file_in_the_way_falls_back();
    void unwritable_dir_falls_back();
    void fallback_under_fallback();
    void temp_fallback_is_private();
    void temp_fallback_refuses_foreign_link();
    void fallback_reason_is_logged();
    void full_file_system_keeps_its_directories_data();
    void full_file_system_keeps_its_directories();
    void unusable_file_system_falls_back_data();
    void unusable_file_system_falls_back();
    void locations_keep_the_systems_bytes_data();
    void locations_keep_the_systems_bytes();
    void strip_organization_segment_data();
    void strip_organization_segment();
    void sudo_user_data();
    void sudo_user();
    void load_optional_json_data();
    void load_optional_json();
    void cache_dir_kept_and_private();

private:
    // init() only names this folder and does not create it, so a test can watch it being made.
    // temp_root() does exist from the start.
    fs::path data_home() const { return fs::path(_root->path().toStdString()) / "data"; }
    fs::path temp_root() const { return fs::path(_root->path().toStdString()) / "tmp"; }
    std::unique_ptr<QTemporaryDir> _root;
    // HOME as it was at the start, put back after each test because one of them changes it.
    QByteArray _home;
    // Whether this process has a mount namespace of its own, where a test may mount a small
    // file system (root only; elsewhere those tests are skipped).
    bool _own_mounts = false;
};

void TstAppPaths::initTestCase() {
    ::umask(022);
    _home = qgetenv("HOME");
    // Needs the right to create a mount namespace. The second call runs only if the first
    // succeeded, and marks all mounts private so that a later tmpfs does not spread to the rest of
    // the system.
    _own_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void TstAppPaths::init() {
    _root = std::make_unique<QTemporaryDir>();
    QVERIFY(_root->isValid());
    // The temporary folder has to exist, because the fallback is created inside it.
    fs::create_directories(temp_root());
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_home().string()));
    qputenv("TMPDIR", QByteArray::fromStdString(temp_root().string()));
    // Keeps a test run started through sudo from leading the code to another user's folders.
    qunsetenv("SUDO_USER");
    // Set anew each time, since a test changes both names.
    QCoreApplication::setOrganizationName("Sorvanelle");
    QCoreApplication::setApplicationName("Sorvanelle Client");
}

void TstAppPaths::cleanup() {
    qputenv("HOME", _home);
    // Must come before the tree is removed and while _root still gives the path. MNT_DETACH takes
    // the mount away even if something still uses it; where nothing is mounted the call just
    // fails.
    if (_own_mounts)
        ::umount2(data_home().c_str(), MNT_DETACH);
    // Restore permissions so the scratch tree can be removed.
    std::error_code ec;
    // A folder gets its mode back before increment() steps into it, so one left at 0500 or less
    // can be entered. Errors end the loop instead of throwing.
    for (auto it = fs::recursive_directory_iterator(_root->path().toStdString(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        ::chmod(it->path().c_str(), 0700);
    fs::remove_all(_root->path().toStdString(), ec); // also names that Qt cannot spell
    _root.reset();
}

void TstAppPaths::data_dir_follows_application_name() {
    // Qt's own location has an organization folder above the application folder. That segment is
    // dropped, and the check two lines down makes sure it was not created either.
    QCOMPARE(get_user_data_dir(), data_home() / "Sorvanelle Client");
    QVERIFY(fs::is_directory(data_home() / "Sorvanelle Client"));
    QVERIFY(!fs::exists(data_home() / "Sorvanelle"));

    QCoreApplication::setApplicationName("Sorvanelle");
    QCOMPARE(get_user_data_dir(), data_home() / "Sorvanelle");

    QCoreApplication::setOrganizationName("");
    QCoreApplication::setApplicationName("Sorvanelle Client");
    // Without an organization name there is no segment to drop, so the fixed folder name is added
    // below the application folder instead.
    QCOMPARE(get_user_data_dir(), data_home() / "Sorvanelle Client" / "Sorvanelle");
}

void TstAppPaths::derived_dirs_created() {
    const fs::path base = data_home() / "Sorvanelle Client";
    QCOMPARE(get_runtime_state_dir(), base / "runtime");
    QCOMPARE(get_instance_lock_dir(), base / "runtime" / "locks");
    QCOMPARE(get_user_fixtures_dir(), base / "fixtures");
    // The two file getters only name a path. Their folders are made, but the files must not exist
    // afterwards, as the last two checks show.
    QCOMPARE(get_release_config_path(), base / "release_config.json");
    QCOMPARE(get_update_state_path(), base / "runtime" / "update_state.json");
    QVERIFY(fs::is_directory(base / "runtime" / "locks"));
    QVERIFY(fs::is_directory(base / "fixtures"));
    QVERIFY(!fs::exists(base / "release_config.json"));
    QVERIFY(!fs::exists(base / "runtime" / "update_state.json"));
}

void TstAppPaths::created_dirs_are_private() {
    // XDG_DATA_HOME itself exists with the usual mode; everything created below it is 0700.
    fs::create_directories(data_home());
    ::chmod(data_home().c_str(), 0755);
    const fs::path base = data_home() / "Sorvanelle Client";
    // Called for what they create on the way: the base folder, runtime, locks and fixtures.
    get_instance_lock_dir();
    get_user_fixtures_dir();
    const auto mode = [](const fs::path &path) {
        struct stat st {};
        // A failed stat gives 01000, which no mode masked with 0777 can equal, so a missing folder
        // fails the comparison instead of passing by chance.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    for (const fs::path &dir :
         {base, base / "runtime", base / "runtime" / "locks", base / "fixtures"})
        QVERIFY2(mode(dir) == 0700u, dir.c_str());
    // A folder that was there before keeps its mode; only what the code creates is made private.
    QCOMPARE(mode(data_home()), 0755u);
    // A missing XDG_DATA_HOME is created private as well.
    fs::remove_all(data_home());
    get_user_data_dir();
    // With the umask of 022 a plain mkdir would give 0755, so 0700 shows that the mode was asked
    // for.
    QCOMPARE(mode(data_home()), 0700u);
}

// The client's cache folder is Qt's cache location for it, the folder itself made private even
// where it exists; a plain file in the way gives no folder and the reason, never a fallback.
void TstAppPaths::cache_dir_kept_and_private() {
    const fs::path cache_home = fs::path(_root->path().toStdString()) / "cache";
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache_home.string()));
    // Unlike the data folder, the cache folder keeps the organization segment.
    const fs::path dir = cache_home / "Sorvanelle" / "Sorvanelle Client";
    const auto mode = [](const fs::path &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    QCOMPARE(user_cache_location(), dir);
    // Asking for the location creates nothing; it is user_cache_dir() that makes the folder.
    QVERIFY(!fs::exists(cache_home));
    QCOMPARE(user_cache_dir(), std::optional<fs::path>(dir));
    QCOMPARE(mode(dir), 0700u);
    QCOMPARE(mode(cache_home), 0700u);
    ::chmod(dir.c_str(), 0755);
    // The folder was widened to 0755 just before. The second call must return the same path and
    // bring the mode back to 0700.
    QCOMPARE(user_cache_dir(), std::optional<fs::path>(dir));
    QCOMPARE(mode(dir), 0700u);

    fs::remove_all(cache_home);
    // The file stands where the parent folder should be, so the folder below it cannot be made and
    // the reason is not_a_directory.
    test::write_file(cache_home, "not a directory");
    std::error_code why;
    QCOMPARE(user_cache_dir(&why), std::optional<fs::path>());
    QCOMPARE(why, std::make_error_code(std::errc::not_a_directory));
    // The temporary fallback of the data folder must not appear for the cache.
    QVERIFY(!fs::exists(temp_root() / "Sorvanelle"));
    // init() does not touch this variable, so it is taken back here for the tests that follow.
    qunsetenv("XDG_CACHE_HOME");
}

void TstAppPaths::plain_file_in_the_way_falls_back() {
    test::write_file(data_home() / "Sorvanelle Client", "not a directory");
    QCOMPARE(get_user_data_dir(), temp_root() / "Sorvanelle");
    // Folders below the data folder move along with it and are not judged against the blocked
    // place.
    QCOMPARE(get_instance_lock_dir(), temp_root() / "Sorvanelle" / "runtime" / "locks");
}

void TstAppPaths::unwritable_dir_falls_back() {
    if (::geteuid() == 0)
        QSKIP("root passes every access test");
    // Mode 0500 lets the owner list and enter the folder but not write in it, so it exists and is
    // still of no use.
    fs::create_directories(data_home() / "Sorvanelle Client");
    ::chmod((data_home() / "Sorvanelle Client").c_str(), 0500);
    QCOMPARE(get_user_data_dir(), temp_root() / "Sorvanelle");
}

void TstAppPaths::fallback_under_fallback() {
    test::write_file(data_home() / "Sorvanelle Client", "x");
    // The fallback's own runtime dir is blocked by a file: the same path is the fallback, and
    // creating it fails, which reaches the caller.
    test::write_file(temp_root() / "Sorvanelle" / "runtime", "x");
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, get_runtime_state_dir());
}

void TstAppPaths::temp_fallback_is_private() {
    const fs::path root = temp_fallback_root();
    QCOMPARE(root, temp_root() / "Sorvanelle");
    struct stat st {};
    // lstat and not stat: a symbolic link would be seen as a link here and not as the folder it
    // points to.
    QCOMPARE(::lstat(root.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(st.st_uid, ::geteuid());
    // A directory of ours left with a wider mode is tightened before use.
    ::chmod(root.c_str(), 0777);
    QCOMPARE(temp_fallback_root(), root);
    QCOMPARE(::lstat(root.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

void TstAppPaths::temp_fallback_refuses_foreign_link() {
    // A link planted under the shared name is never followed.
    const fs::path elsewhere = fs::path(_root->path().toStdString()) / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, temp_root() / "Sorvanelle");
    const fs::path root = temp_fallback_root();
    // With the shared name taken by a link, the user id is added to the name: for user id 1000 the
    // folder name ends in -1000.
    QCOMPARE(root, temp_root() / ("Sorvanelle-" + std::to_string(::geteuid())));
    test::write_file(data_home() / "Sorvanelle Client", "x");
    // The data folder must choose the same replacement as the direct call above, and nothing may
    // have been written through the link.
    QCOMPARE(get_user_data_dir(), root);
    QVERIFY(fs::is_empty(elsewhere));
}

void TstAppPaths::fallback_reason_is_logged() {
    test::LogCapture capture("app_paths");
    const std::string preferred = (data_home() / "Sorvanelle Client").string();
    // The whole message is spelled out: preferred path, reason, and the path used instead.
    const std::string expected = "Cannot use " + preferred + ": not a directory; using " +
                                 (temp_root() / "Sorvanelle").string() + " instead";
    test::write_file(data_home() / "Sorvanelle Client", "not a directory");
    // Taken before logging is up: said once it is.
    QCOMPARE(get_user_data_dir(), temp_root() / "Sorvanelle");
    start_reporting_directory_fallbacks();
    QCOMPARE(capture.count(spdlog::level::warn, expected), 1);
    // The same directory for the same reason is said once.
    get_user_data_dir();
    get_user_fixtures_dir();
    // The text stops after the path, so a second warning for this folder with another reason would
    // be counted too.
    QCOMPARE(capture.count(spdlog::level::warn, "Cannot use " + preferred), 1);
    // Once logging is up, a new fallback is said at once.
    const fs::path other = fs::path(_root->path().toStdString()) / "other";
    test::write_file(other / "Sorvanelle Client", "x");
    // A new data root gives a new preferred path, so this counts as another fallback and not as a
    // repeat of the first.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(other.string()));
    get_user_data_dir();
    QCOMPARE(capture.count(spdlog::level::warn, "Cannot use " +
                                                    (other / "Sorvanelle Client").string() +
                                                    ": not a directory; using "),
             1);
}

void TstAppPaths::full_file_system_keeps_its_directories_data() {
    QTest::addColumn<bool>("inodes");
    QTest::addRow("no free block") << false;
    QTest::addRow("no free inode") << true;
}

void TstAppPaths::full_file_system_keeps_its_directories() {
    // A full disk is no reason to move: a second start would take another lock beside the
    // first one's, and read other settings. It shows where a write fails.
    QFETCH(bool, inodes);
    get_instance_lock_dir(); // made while there was room
    get_user_fixtures_dir();
    test::LogCapture capture("app_paths");
    start_reporting_directory_fallbacks();
    // Set only after the folders were made, so the file system turns full between two uses, as for
    // a program started again later.
    g_full_prefix = data_home().string();
    g_full_of_inodes = inodes;
    struct statvfs vfs {};
    // Proves that the replaced statvfs is really in effect; without it the test could pass on a
    // disk that never looked full.
    const bool reported_full =
        ::statvfs(data_home().c_str(), &vfs) == 0 && (inodes ? vfs.f_favail : vfs.f_bavail) == 0;
    const fs::path base = data_home() / "Sorvanelle Client";
    // The results are only collected here. A failing QCOMPARE returns from the function at once,
    // and would leave the prefix set for later tests, so the checks wait until it is cleared.
    const fs::path data = get_user_data_dir();
    const fs::path locks = get_instance_lock_dir();
    const fs::path state = get_update_state_path();
    const fs::path fixtures = get_user_fixtures_dir();
    g_full_prefix.clear();
    QVERIFY(reported_full);
    QCOMPARE(data, base);
    QCOMPARE(locks, base / "runtime" / "locks");
    QCOMPARE(state, base / "runtime" / "update_state.json");
    QCOMPARE(fixtures, base / "fixtures");
    QCOMPARE(capture.count(spdlog::level::warn, "Cannot use "), 0);
}

void TstAppPaths::unusable_file_system_falls_back_data() {
    QTest::addColumn<QString>("state");
    // An empty reason means that no fallback is expected; otherwise it is the text the warning
    // must contain.
    QTest::addColumn<QString>("reason");
    // The data directory exists before the disk fills up: it stays.
    QTest::addRow("full") << "full"
                          << "";
    // It cannot even be made: every inode is used.
    QTest::addRow("no inode left") << "inodes"
                                   << "no space left on device";
    QTest::addRow("read-only") << "read-only"
                               << "read-only file system";
}

void TstAppPaths::unusable_file_system_falls_back() {
    QFETCH(QString, state);
    QFETCH(QString, reason);
    if (!_own_mounts)
        QSKIP("no mount namespace of our own (needs root)");
    fs::create_directories(data_home());
    // A real but tiny file system: 64 KiB and 16 inodes, visible only in this process's mount
    // namespace. cleanup() takes it off again.
    QCOMPARE(::mount("tmpfs", data_home().c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=0700"),
             0);
    if (state == "full") {
        // Makes the data and runtime folders while there is still room, which is what lets them
        // stay in use.
        get_update_state_path();
        std::ofstream filler(data_home() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // 64 blocks of 4096 bytes are 256 KiB, four times what the mount holds, so a write must
        // fail before the loop ends. Flushing each block makes that failure visible to the next
        // write.
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i)
            filler.flush();
    } else if (state == "inodes") {
        // The root of the mount already takes one of the 16 inodes, so 16 more folders cannot all
        // be made. Their errors are ignored, as running out is the aim.
        for (int i = 0; i < 16; ++i) {
            std::error_code ec;
            fs::create_directory(data_home() / std::to_string(i), ec);
        }
    } else {
        // Nothing was created on the mount before this, so the data folder is missing and can no
        // longer be made.
        QCOMPARE(::mount(nullptr, data_home().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                 0);
    }
    test::LogCapture capture("app_paths");
    start_reporting_directory_fallbacks();
    if (reason.isEmpty()) {
        // Full of data but with its folders in place, the preferred location stays and no warning
        // may be logged.
        QCOMPARE(get_user_data_dir(), data_home() / "Sorvanelle Client");
        QCOMPARE(get_update_state_path(),
                 data_home() / "Sorvanelle Client" / "runtime" / "update_state.json");
        QCOMPARE(capture.count(spdlog::level::warn, "Cannot use "), 0);
        return;
    }
    QCOMPARE(get_user_data_dir(), temp_root() / "Sorvanelle");
    QCOMPARE(get_update_state_path(), temp_root() / "Sorvanelle" / "runtime" / "update_state.json");
    QCOMPARE(capture.count(spdlog::level::warn,
                           "Cannot use " + (data_home() / "Sorvanelle Client").string() + ": " +
                               reason.toStdString() + "; using " +
                               (temp_root() / "Sorvanelle").string() + " instead"),
             1);
}

// The bytes used here are not valid UTF-8. Decoding them to a QString would put a replacement
// character in their place, and the folder would be made under another name.
void TstAppPaths::locations_keep_the_systems_bytes_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("expected");
    QTest::addRow("HOME") << QByteArray("HOME") << QByteArray("home-\xff")
                          << QByteArray("home-\xff/.local/share/Sorvanelle Client");
    // The slash at the end of HOME must not change the resulting path or end up doubled in it.
    QTest::addRow("HOME with a trailing slash")
        << QByteArray("HOME") << QByteArray("home-\xfe/")
        << QByteArray("home-\xfe/.local/share/Sorvanelle Client");
    QTest::addRow("XDG_DATA_HOME") << QByteArray("XDG_DATA_HOME") << QByteArray("data-\xff\xc3")
                                   << QByteArray("data-\xff\xc3/Sorvanelle Client");
    // Only the fallback uses TMPDIR, so this row expects the fallback's folder name and not the
    // application's.
    QTest::addRow("TMPDIR") << QByteArray("TMPDIR") << QByteArray("tmp-\xff")
                            << QByteArray("tmp-\xff/Sorvanelle");
}

void TstAppPaths::locations_keep_the_systems_bytes() {
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);
    const QByteArray root = QFile::encodeName(_root->path()) + "/";
    fs::create_directories((root + name).toStdString());
    // The raw bytes go into the environment directly, without passing through a QString.
    qputenv(variable, root + name);
    // init() sets XDG_DATA_HOME, which comes before HOME; only without it is .local/share below
    // HOME used.
    if (variable == "HOME")
        qunsetenv("XDG_DATA_HOME");
    if (variable == "TMPDIR") // the data directory is blocked, so the temporary fallback is used
        test::write_file(data_home() / "Sorvanelle Client", "x");
    // fs::path keeps the bytes as given on this platform, so this compares the exact bytes of the
    // names.
    QCOMPARE(get_user_data_dir(), fs::path((root + expected).toStdString()));
    QVERIFY(fs::is_directory((root + expected).toStdString()));
    // Nothing was made beside it under a name Qt spelled differently.
    for (const auto &entry : fs::recursive_directory_iterator(_root->path().toStdString()))
        QVERIFY2(entry.path().native().find("\xef\xbf\xbd") == std::string::npos,
                 entry.path().c_str());
}

void TstAppPaths::strip_organization_segment_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("expected");
    // The usual case: the organization folder is taken out and the application folder moves up one
    // level.
    QTest::addRow("client") << "/base/Sorvanelle/Sorvanelle Client"
                            << "/base/Sorvanelle Client";
    QTest::addRow("named like org") << "/base/Sorvanelle/Sorvanelle"
                                    << "/base/Sorvanelle";
    // With more than one level below the organization folder, the path is cut back to that folder.
    QTest::addRow("deeper") << "/base/Sorvanelle/a/b"
                            << "/base/Sorvanelle";
    // No organization segment is present, so one is added at the end rather than the path being
    // returned as it came.
    QTest::addRow("no org") << "/base/Sorvanelle Client"
                            << "/base/Sorvanelle Client/Sorvanelle";
    // Two equal names at the end become one, whatever the name is: /base/x/x gives /base/x.
    QTest::addRow("repeated last") << "/base/x/x"
                                   << "/base/x";
    // Names are compared with case, so a lower-case organization folder is not recognized and the
    // segment is added.
    QTest::addRow("case differs") << "/base/sorvanelle/App"
                                  << "/base/sorvanelle/App/Sorvanelle";
    // An empty path has nothing to strip and ends up as the bare folder name, a relative path.
    QTest::addRow("empty") << ""
                           << "Sorvanelle";
}

void TstAppPaths::strip_organization_segment() {
    QFETCH(QString, location);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(
                 internal::strip_organization_segment(location.toStdString()).string()),
             expected);
}

void TstAppPaths::sudo_user_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    // A null QByteArray stands for a variable that is not set at all, as opposed to the blank one
    // in the next row.
    QTest::addRow("unset") << QByteArray() << "";
    QTest::addRow("blank") << QByteArray("   ") << "";
    // Blanks around the name are cut off and case is ignored before the name is compared with
    // root, which gives no folder.
    QTest::addRow("root any case") << QByteArray(" RoOt ") << "";
    QTest::addRow("unknown user") << QByteArray("no-such-user-sv") << "";
    // The result starts with daemon's home from the user database, so this row needs a system
    // where that home is /usr/sbin.
    QTest::addRow("known user with blanks")
        << QByteArray(" daemon ") << "/usr/sbin/Library/Application Support/Sorvanelle";
}

void TstAppPaths::sudo_user() {
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    if (value.isNull())
        qunsetenv("SUDO_USER");
    else
        qputenv("SUDO_USER", value);
    const auto dir = internal::sudo_user_data_dir();
    // No folder becomes a null QString, which compares equal to the empty text in the rows.
    QCOMPARE(dir ? QString::fromStdString(dir->string()) : QString(), expected);
}

void TstAppPaths::load_optional_json_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");
    QTest::addRow("object") << QByteArray(R"({"a": 1, "b": [true]})")
                            << QByteArray(R"({"a":1,"b":[true]})");
    QTest::addRow("duplicate key keeps last")
        << QByteArray(R"({"a": 1, "a": 2})") << QByteArray(R"({"a":2})");
    // This and the next three rows are valid JSON but not an object, and give an empty object just
    // like broken text.
    QTest::addRow("array") << QByteArray("[1]") << QByteArray("{}");
    QTest::addRow("string") << QByteArray("\"x\"") << QByteArray("{}");
    QTest::addRow("number") << QByteArray("3") << QByteArray("{}");
    QTest::addRow("null") << QByteArray("null") << QByteArray("{}");
    QTest::addRow("empty") << QByteArray("") << QByteArray("{}");
    QTest::addRow("white space") << QByteArray(" \n") << QByteArray("{}");
    QTest::addRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}") << QByteArray("{}");
    QTest::addRow("broken") << QByteArray("{\"a\":") << QByteArray("{}");
    QTest::addRow("not utf-8") << QByteArray("{\"a\":\"\xFF\"}") << QByteArray("{}");
    // Builds an object holding `depth` arrays inside each other: nested(2) is {"a":[[]]}. The
    // object is itself one level, so the total depth is depth + 1.
    const auto nested = [](std::size_t depth) {
        return "{\"a\":" + QByteArray(int(depth), '[') + QByteArray(int(depth), ']') + "}";
    };
    const std::size_t limit = sv::json::kMaxJsonDepth;
    // limit - 1 arrays plus the object reach the limit exactly and are kept. One array more, in
    // the next row, and the whole content is refused.
    QTest::addRow("nesting at the limit") << nested(limit - 1) << nested(limit - 1);
    QTest::addRow("nesting just past the limit") << nested(limit) << QByteArray("{}");
    // A reader that calls itself for each level without a limit would go 100 000 calls deep here.
    QTest::addRow("100 000 levels") << nested(100000) << QByteArray("{}");
}

void TstAppPaths::load_optional_json() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    const fs::path file = fs::path(_root->path().toStdString()) / "f.json";
    test::write_file(file, content);
    // Compact output on both sides, so white space in the file does not matter: {"a": 1} and
    // {"a":1} compare equal.
    QCOMPARE(QByteArray::fromStdString(json::dump_compact(sv::load_optional_json(file))), expected);
    // A file that is not there gives an empty object, not an exception.
    QCOMPARE(QByteArray::fromStdString(json::dump_compact(
                 sv::load_optional_json(fs::path(_root->path().toStdString()) / "missing"))),
             QByteArray("{}"));
    // The path of a folder can be opened but not read as a file; it too must give an empty object.
    QCOMPARE(QByteArray::fromStdString(
                 json::dump_compact(sv::load_optional_json(_root->path().toStdString()))),
             QByteArray("{}"));
}

QTEST_GUILESS_MAIN(TstAppPaths)
#include "tst_app_paths.moc"
