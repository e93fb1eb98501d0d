/*
 * Loads the application's font files into Qt's font database and hands the family names Qt reports
 * for them to the QML pages. setup() runs the loading, which writes both names into one
 * process-wide state; the bridge's getters read that state, and the signal at the end makes bound
 * pages read again. Until then, and for a font that cannot be loaded, the built-in default names
 * stand.
 */
#include "typography.h"

#include "core/logging.h"
#include "ui/app_dir.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QStringList>

#include <array>
#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.registry");
    return instance;
}

struct FontState {
    QString family_ui = QStringLiteral("Inter Variable");
    QString family_mono = QStringLiteral("JetBrains Mono");
};

FontState &font_state() {
    static FontState state;
    return state;
}

const fs::path &fonts_dir() {
    static const fs::path dir = assets_qml_dir() / "fonts";
    return dir;
}

// Either test is enough: "JetBrains" must match in this case, "mono" in any. "Inter Variable"
// matches neither and so counts as the UI family.
bool is_mono_family(const QString &family) {
    return family.contains(QLatin1String("JetBrains"), Qt::CaseSensitive) ||
           family.contains(QLatin1String("mono"), Qt::CaseInsensitive);
}

void load_fonts() {
    static const std::array<std::pair<const char *, const char *>, 3> files{{
        {"Inter", "InterVariable.ttf"},
        {"Inter", "InterVariable-Italic.ttf"},
        {"JetBrainsMono", "JetBrainsMonoVariable.ttf"},
    }};
    FontState &state = font_state();
    // A file that is missing or fails leaves the names as they are and the loop goes on. Where two
    // files yield the same kind of family, the later one has the last word.
    for (const auto &[dir, name] : files) {
        const fs::path path = fonts_dir() / dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            logger()->warn("Font missing: {}", path);
            continue;
        }
        const int font_id = QFontDatabase::addApplicationFont(to_qstring(path));
        if (font_id == -1) {
            logger()->warn("Font load failed: {}", path);
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(font_id);
        if (families.isEmpty())
            continue;
        const QString &family = families.first();
        if (is_mono_family(family))
            state.family_mono = family;
        else
            state.family_ui = family;
        logger()->debug("Font loaded: {} -> {}", path.filename(), family);
    }
    emit registry::typography_bridge()->familyChanged();
}

} // namespace

QString TypographyBridge::familyUI() const {
    return font_state().family_ui;
}

QString TypographyBridge::familyMono() const {
    return font_state().family_mono;
}

namespace registry {

void setup() {
    load_fonts();
}

TypographyBridge *typography_bridge() {
    // Never deleted: engines may still refer to it while the process ends.
    static TypographyBridge *const instance = [] {
        auto *bridge = new TypographyBridge;
        // The bridge has no parent, so without this mark the QML engine could take it over and
        // delete it, leaving the static pointer dangling.
        QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
        return bridge;
    }();
    return instance;
}

} // namespace registry

} // namespace sv::ui
