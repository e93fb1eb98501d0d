/*
 * Checks how the assets directory is found from the path of an entry file. Each layout is built as
 * a real tree in a temporary directory, and the answer is compared with the path expected inside
 * it. Further tests reach the entry through a symbolic link and tie the program-wide lookup to the
 * same function.
 */
#include "core/asset_paths.h"
#include "shared/lighting/fixture_library/fixture_catalog.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

namespace fs = std::filesystem;

class TstAssetPaths : public QObject {
    Q_OBJECT
private slots:
    void layouts_data();
    void layouts();
    void entry_through_link();
    void one_lookup_for_the_program();
};

void TstAssetPaths::layouts_data() {
    QTest::addColumn<bool>("source_dir");
    QTest::addColumn<bool>("source_is_file");
    QTest::addColumn<bool>("packaged_dir");
    QTest::addColumn<QString>("expected");
    QTest::addRow("both") << true << false << true << "root/assets";
    // With no candidate present the lookup still answers root/assets, so a returned path does not
    // prove that the directory exists.
    QTest::addRow("neither") << false << false << false << "root/assets";
    QTest::addRow("packaged only") << false << false << true << "root/bin/assets";
    QTest::addRow("file in the way") << false << true << true << "root/bin/assets";
}

void TstAssetPaths::layouts() {
    QFETCH(bool, source_dir);
    QFETCH(bool, source_is_file);
    QFETCH(bool, packaged_dir);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    const fs::path base = fs::canonical(tmp.path().toStdString());
    fs::create_directories(base / "root" / "bin");
    if (source_dir)
        fs::create_directories(base / "root" / "assets");
    if (source_is_file)
        std::ofstream(base / "root" / "assets") << "x";
    if (packaged_dir)
        fs::create_directories(base / "root" / "bin" / "assets");
    // The entry file is never created here; its place in root/bin is enough for the lookup.
    QCOMPARE(sv::find_assets_dir(base / "root" / "bin" / "sorvanelle-client"),
             base / expected.toStdString());
}

void TstAssetPaths::entry_through_link() {
    QTemporaryDir tmp;
    // The lookup resolves the link in the entry, so base must hold no links of its own or the two
    // paths would differ.
    const fs::path base = fs::canonical(tmp.path().toStdString());
    fs::create_directories(base / "real" / "bin" / "assets");
    std::ofstream(base / "real" / "bin" / "client") << "x";
    fs::create_directories(base / "links");
    fs::create_symlink(base / "real" / "bin" / "client", base / "links" / "client");
    QCOMPARE(sv::find_assets_dir(base / "links" / "client"), base / "real" / "bin" / "assets");
}

void TstAssetPaths::one_lookup_for_the_program() {
    // The program's assets are this executable's, found by the same rule as any entry file's;
    // the built-in fixtures are read from there too (the QML shell's paths are checked by the
    // install test, which starts the client in each layout).
    QCOMPARE(sv::program_assets_dir(), sv::find_assets_dir(fs::read_symlink("/proc/self/exe")));
    // An empty path clears the override, which makes assets_dir answer with the program's own
    // directory.
    sv::set_assets_dir({});
    QCOMPARE(sv::assets_dir(), sv::program_assets_dir());
}

QTEST_APPLESS_MAIN(TstAssetPaths)
#include "tst_asset_paths.moc"
