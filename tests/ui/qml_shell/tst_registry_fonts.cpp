// Font loading at start-up: each file found, missing or refused gives its log line, and the first
// family of each loaded file names the UI or the monospace typeface. This executable has an
// application directory of its own, whose fonts directory each case lays out anew. The cases run
// in order: a role keeps the name an earlier run gave it.
#include "support/log_capture.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/typography.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using sv::test::LogCapture;
using sv::ui::registry::typography_bridge;

namespace {

// Puts real font files, a broken one or none where setup() looks for them, runs setup() and
// compares the captured log lines and the bridge's two family names with what that layout should
// give. The files are wiped before each case, but the bridge outlives them, so its names carry
// over. The UI name, for example, turns from "Inter Variable" to "Inter" in the case with the
// refused file and is still "Inter" in the last one. Whoever adds or moves a case must therefore
// check the names that later cases expect.
const char *const kLogger = "ui.qml_shell.registry";

fs::path fonts_dir() {
    return sv::ui::assets_qml_dir() / "fonts";
}
fs::path regular() {
    return fonts_dir() / "Inter" / "InterVariable.ttf";
}
fs::path italic() {
    return fonts_dir() / "Inter" / "InterVariable-Italic.ttf";
}
fs::path mono() {
    return fonts_dir() / "JetBrainsMono" / "JetBrainsMonoVariable.ttf";
}

// A family name that contains "Mono" but not "JetBrains", and differs from the default monospace
// name, so a change of that role shows. The file belongs to the system, so the cases that use it
// skip themselves where it is absent.
const fs::path kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// copy_file does not create directories, so the parent comes first. Both calls throw on failure,
// so a missing source font cannot pass for a missing target.
void place(const fs::path &source, const fs::path &target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

// The file exists but holds no font, which leads to "Font load failed" rather than "Font missing".
// The temporary stream closes at the end of the statement, so the bytes are written out before
// setup() opens the file.
void place_garbage(const fs::path &target) {
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "not a font file";
}

QString qs(const fs::path &path) {
    return QString::fromStdString(path.string());
}

// Builds a line as LogCapture gives it, such as "WARNING ui.qml_shell.registry: Font missing:
// <path>". One arg() call fills the three places in a single pass, so a percent sign in a path is
// not taken for a marker.
QString line(const char *level, const QString &message) {
    return QString("%1 %2: %3").arg(level, kLogger, message);
}

} // namespace

class TstRegistryFonts : public QObject {
    Q_OBJECT

private slots:
    void init() { fs::remove_all(fonts_dir()); }
    void bridge_exists_before_setup();
    void all_fonts_missing();
    void only_monospace_file_loads();
    void refused_regular_file_is_skipped();
    void all_fonts_found();
    void family_with_mono_goes_to_monospace_role();
    // init() runs before a case and not after it, so the files of the last case need this removal.
    void cleanupTestCase() { fs::remove_all(fonts_dir()); }
};

void TstRegistryFonts::bridge_exists_before_setup() {
    QVERIFY(typography_bridge() != nullptr);
    // The same object comes back on each call, which lets the later cases attach a spy to it
    // before they call setup().
    QCOMPARE(typography_bridge(), typography_bridge());
    QCOMPARE(typography_bridge()->familyUI(), "Inter Variable");
    QCOMPARE(typography_bridge()->familyMono(), "JetBrains Mono");
}

void TstRegistryFonts::all_fonts_missing() {
    LogCapture log(kLogger);
    QSignalSpy changed(typography_bridge(), &sv::ui::TypographyBridge::familyChanged);
    sv::ui::registry::setup();
    // The lines are compared in order: regular, italic, monospace. The parentheses around the
    // braced list keep its commas from splitting the macro's arguments.
    QCOMPARE(log.lines(), QStringList({line("WARNING", "Font missing: " + qs(regular())),
                                       line("WARNING", "Font missing: " + qs(italic())),
                                       line("WARNING", "Font missing: " + qs(mono()))}));
    // The signal comes once per setup(), not once per file, and even here, where both names stay
    // as they were.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(typography_bridge()->familyUI(), "Inter Variable");
    QCOMPARE(typography_bridge()->familyMono(), "JetBrains Mono");
}

void TstRegistryFonts::only_monospace_file_loads() {
    if (!fs::exists(kDejaVuMono))
        QSKIP("DejaVu Sans Mono is not installed");
    place(kDejaVuMono, mono());
    LogCapture log(kLogger);
    sv::ui::registry::setup();
    QCOMPARE(log.lines("WARNING").size(), 2);
    // The log names the file as it is called in the fonts directory, while the family after the
    // arrow comes from the font data inside it.
    QCOMPARE(
        log.lines("DEBUG"),
        QStringList{line("DEBUG", "Font loaded: JetBrainsMonoVariable.ttf -> DejaVu Sans Mono")});
    QCOMPARE(typography_bridge()->familyUI(), "Inter Variable");
    QCOMPARE(typography_bridge()->familyMono(), "DejaVu Sans Mono");
}

void TstRegistryFonts::refused_regular_file_is_skipped() {
    place_garbage(regular());
    place(SV_TEST_FONT_INTER_ITALIC, italic());
    LogCapture log(kLogger);
    QSignalSpy changed(typography_bridge(), &sv::ui::TypographyBridge::familyChanged);
    sv::ui::registry::setup();
    QCOMPARE(log.lines(),
             QStringList({line("WARNING", "Font load failed: " + qs(regular())),
                          line("DEBUG", "Font loaded: InterVariable-Italic.ttf -> Inter"),
                          line("WARNING", "Font missing: " + qs(mono()))}));
    QCOMPARE(changed.count(), 1);
    // With the regular file refused, this name can come only from the italic one. The monospace
    // name is not checked, since it depends on whether the DejaVu case ran or was skipped.
    QCOMPARE(typography_bridge()->familyUI(), "Inter");
}

void TstRegistryFonts::all_fonts_found() {
    place(SV_TEST_FONT_INTER, regular());
    place(SV_TEST_FONT_INTER_ITALIC, italic());
    place(SV_TEST_FONT_JETBRAINS, mono());
    LogCapture log(kLogger);
    sv::ui::registry::setup();
    QCOMPARE(
        log.lines(),
        QStringList({line("DEBUG", "Font loaded: InterVariable.ttf -> Inter"),
                     line("DEBUG", "Font loaded: InterVariable-Italic.ttf -> Inter"),
                     line("DEBUG", "Font loaded: JetBrainsMonoVariable.ttf -> JetBrains Mono")}));
    QCOMPARE(typography_bridge()->familyUI(), "Inter");
    QCOMPARE(typography_bridge()->familyMono(), "JetBrains Mono");
}

void TstRegistryFonts::family_with_mono_goes_to_monospace_role() {
    if (!fs::exists(kDejaVuMono))
        QSKIP("DejaVu Sans Mono is not installed");
    // A monospace family in the UI slot still names the monospace role; a JetBrains family in
    // the monospace slot then replaces it, and the UI role keeps its earlier name.
    place(kDejaVuMono, regular());
    LogCapture log(kLogger);
    sv::ui::registry::setup();
    QCOMPARE(typography_bridge()->familyMono(), "DejaVu Sans Mono");
    QCOMPARE(typography_bridge()->familyUI(), "Inter");
    place(SV_TEST_FONT_JETBRAINS, mono());
    // The DejaVu file is still in the regular slot, so this run meets both monospace families. The
    // monospace slot is read last, and its name stands.
    sv::ui::registry::setup();
    QCOMPARE(typography_bridge()->familyMono(), "JetBrains Mono");
    QCOMPARE(typography_bridge()->familyUI(), "Inter");
}

QTEST_MAIN(TstRegistryFonts)
#include "tst_registry_fonts.moc"
