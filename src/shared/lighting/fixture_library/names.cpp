// Fixture identifiers, safe file names and attribute names.

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "shared/lighting/fixture_library/fixture_builder.h"

#include <QString>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace sv {

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.fixture_builder");
    return instance;
}

bool is_letter_or_numeric(char32_t cp) {
    // Goes by Unicode category, so letters of any script and signs such as "½" count, while
    // combining marks do not: slug turns an "e" followed by a separate accent into "e_".
    switch (QChar::category(cp)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// Splits at "_", drops empty pieces and joins the rest with single "_".
std::string collapse_underscores(std::string_view text) {
    // "__a___b_" becomes "a_b", and text made only of underscores becomes empty. Working on bytes
    // is sound for UTF-8, where the byte of "_" does not occur inside a longer sequence.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == '_')
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != '_')
            ++i;
        if (i > start) {
            if (!out.empty())
                out += '_';
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string strip_trailing(std::string text, char ch) {
    while (!text.empty() && text.back() == ch)
        text.pop_back();
    return text;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// base with a final "_<digits>" removed, then final digits, then trailing "_".
std::string strip_index(const std::string &base) {
    // "gobo_1" loses "_1" in the first step; "red2_3" becomes "red2" and then "red". A name made
    // only of digits ends up empty, which callers have to expect.
    std::string out = base;
    std::size_t end = out.size();
    while (end > 0 && is_ascii_digit(out[end - 1]))
        --end;
    if (end < out.size() && end > 0 && out[end - 1] == '_')
        out.resize(end - 1);
    end = out.size();
    while (end > 0 && is_ascii_digit(out[end - 1]))
        --end;
    out.resize(end);
    return strip_trailing(out, '_');
}

const std::vector<std::pair<std::string, std::string>> &color_map() {
    // Single letters are colours only behind one of kColorPrefixes: map_gdtf_attribute looks here
    // for the text after such a prefix, so a bare "r" is not read as red.
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"r", "red"},           {"red", "red"},   {"g", "green"},       {"green", "green"},
        {"b", "blue"},          {"blue", "blue"}, {"w", "white"},       {"white", "white"},
        {"ww", "white"},        {"a", "amber"},   {"amber", "amber"},   {"uv", "uv"},
        {"ultraviolet", "uv"},  {"c", "cyan"},    {"cyan", "cyan"},     {"m", "magenta"},
        {"magenta", "magenta"}, {"y", "yellow"},  {"yellow", "yellow"},
    };
    return table;
}

const std::string *lookup(const std::vector<std::pair<std::string, std::string>> &table,
                          const std::string &key) {
    // The first match wins, and the result points into the table, so the table must outlive it.
    for (const auto &[k, v] : table)
        if (k == key)
            return &v;
    return nullptr;
}

// Real-path resolution that, unlike std::filesystem::weakly_canonical, also follows links whose
// target does not exist: a dangling link inside a directory must not hide where it points.
fs::path resolve_path(const fs::path &absolute_path) {
    // A stack of components still to be resolved, with the next one at the back, hence the
    // reversal below. Link targets are pushed onto the same stack.
    std::vector<fs::path> pending;
    for (const auto &part : absolute_path.relative_path())
        pending.push_back(part);
    std::reverse(pending.begin(), pending.end());
    fs::path result = absolute_path.root_path();
    int links_followed = 0;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // Taking the parent is right only because result holds no unresolved link. With
            // /a/link pointing to /b/c, the path /a/link/.. gives /b and not /a.
            result = result.parent_path();
            continue;
        }
        const fs::path next = result / part;
        std::error_code ec;
        // A component that does not exist is not a link and is appended as it stands, so the path
        // of a file yet to be written resolves too.
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            result = next;
            continue;
        }
        // Counts links over the whole path, so links that point at each other end in an error
        // after 40 instead of looping for ever.
        if (++links_followed > 40)
            throw fs::filesystem_error(
                "Too many levels of symbolic links", next,
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
        const fs::path target = fs::read_symlink(next);
        // An absolute target starts again at its root. A relative one continues from result, which
        // is still the directory holding the link because the link's own name was never added.
        if (target.is_absolute())
            result = target.root_path();
        std::vector<fs::path> target_parts;
        for (const auto &p : target.relative_path())
            target_parts.push_back(p);
        // Pushed back to front, so the target's first component comes off first and the rest of
        // the original path follows: a link to x/y with z remaining resolves as x, y, z.
        for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it)
            pending.push_back(*it);
    }
    return result;
}

// No entry is the beginning of another, so at most one matches a name and their order does not
// matter.
constexpr std::array<std::string_view, 6> kColorPrefixes = {"coloradd_",  "colouradd_", "colorrgb_",
                                                            "colourrgb_", "color_",     "colour_"};

} // namespace

const std::vector<std::pair<std::string, std::string>> ATTR_DISPLAY_NAMES = {
    {"uv", "UV"}, {"cto", "CTO"}, {"ctb", "CTB"}, {"ctc", "CTC"}, {"color_wheel", "Color Wheel"}};

const std::vector<std::string> PRESET_ATTR_NAMES = {
    "intensity", "pan",   "tilt",   "zoom",   "focus",       "iris",    "shutter",
    "frost",     "red",   "green",  "blue",   "white",       "amber",   "lime",
    "uv",        "cto",   "ctb",    "ctc",    "cyan",        "magenta", "yellow",
    "gobo1",     "gobo2", "prism1", "prism2", "color_wheel", "function"};

bool matches_attr_name(std::string_view name) {
    // One final newline is not counted as part of the name: "pan\n" matches, "pan\n\n" does not.
    if (!name.empty() && name.back() == '\n')
        name.remove_suffix(1);
    if (name.empty())
        return false;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(name[0]))
        return false;
    for (char c : name.substr(1))
        if (!is_alpha(c) && !is_ascii_digit(c) && c != '_' && c != '/' && c != '\\' && c != '-')
            return false;
    return true;
}

std::string build_fixture_id(std::string_view manufacturer, std::string_view model) {
    const std::string manu = internal::slug(manufacturer);
    const std::string mod = utf8::trim(model).empty() ? "fixture" : internal::slug(model);
    // Tested on the raw text, because slug turns a blank manufacturer into "fixture" and would put
    // that in front of the model. "" with "Spot 200" gives "spot_200"; two blank texts give
    // "fixture".
    if (utf8::trim(manufacturer).empty())
        return mod;
    return manu + "_" + mod;
}

std::string clean_attr_input(std::string_view raw) {
    const std::string stripped = utf8::trim(raw);
    std::string out;
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        if (stripped[i] == ' ') {
            // Skips the rest of a run, so "Color  Wheel" with two spaces becomes "Color_Wheel".
            // Only the space character is replaced; case, tabs inside the text and existing
            // underscores stay.
            while (i + 1 < stripped.size() && stripped[i + 1] == ' ')
                ++i;
            out += '_';
        } else {
            out += stripped[i];
        }
    }
    return out;
}

bool is_path_safe_fixture_id(const json::Json &fixture_type_id) {
    const std::string raw = values::text_of(fixture_type_id);
    if (utf8::trim(raw).empty())
        return false;
    // Refuses names made only of dots and spaces, among them "." and "..", which would name a
    // directory.
    if (raw.find_first_not_of(". ") == std::string::npos)
        return false;
    // The explicit length of 3 brings the NUL into the set; taken from the literal alone, the view
    // would end before it.
    if (raw.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return false;
    return raw != "." && raw != "..";
}

std::string safe_fixture_id(const json::Json &fixture_type_id) {
    const std::string raw = values::text_of(fixture_type_id);
    // The stripped text is what becomes the file stem, so that is what must pass the test:
    // "\t..\t" passes as it stands but strips to "..". (A safe stripped text implies a safe raw
    // one: white space is never a dot, a separator or NUL.)
    const std::string stripped = utf8::trim(raw);
    if (is_path_safe_fixture_id(json::Json(stripped)))
        return stripped;
    // slug leaves no dot, separator or NUL and is never empty, so "a/b" becomes "a_b" and the
    // result can always serve as a file stem.
    const std::string safe = internal::slug(raw);
    logger()->warn("Unsafe fixture_type_id {} rewritten as {}", values::repr_value(fixture_type_id),
                   values::repr(safe));
    return safe;
}

fs::path resolve_within(const fs::path &directory, std::string_view filename) {
    // Both paths go through the same resolution, so links in the directory itself do not make the
    // comparison below fail.
    const fs::path base = resolve_path(fs::absolute(directory));
    fs::path candidate = base;
    if (!filename.empty())
        candidate = resolve_path(base / fs::path(std::string(filename)));
    // A trailing separator leaves an empty last component; it names the same place.
    auto components = [](const fs::path &p) {
        std::vector<fs::path> parts;
        for (const auto &part : p)
            if (!part.empty())
                parts.push_back(part);
        return parts;
    };
    const auto base_parts = components(base);
    const auto cand_parts = components(candidate);
    bool inside = cand_parts.size() >= base_parts.size();
    // Compares whole components and not text: /lib2/x begins with the characters of /lib but does
    // not lie inside it.
    for (std::size_t i = 0; inside && i < base_parts.size(); ++i)
        inside = base_parts[i] == cand_parts[i];
    if (!inside)
        throw FixtureError(FixtureError::Kind::Value, "Refusing to write outside " + base.string() +
                                                          ": " + candidate.string());
    fs::path result;
    for (const auto &part : cand_parts)
        result /= part;
    return result;
}

namespace internal {

// Keys must be written as norm_attr_name leaves them, since the lookup is exact. Entries that map
// a name to itself are needed: "pan2" becomes "pan" only because its stripped form is found here.
const std::vector<std::pair<std::string, std::string>> kPrimaryAttrAliases = {
    {"dimmer", "intensity"},
    {"dummy", "intensity"},
    {"master_dimmer", "intensity"},
    {"masterdimmer", "intensity"},
    {"masterintensity", "intensity"},
    {"dimmermsb", "intensity"},
    {"intensitymsb", "intensity"},
    {"intensity", "intensity"},
    {"pan", "pan"},
    {"panmsb", "pan"},
    {"tilt", "tilt"},
    {"tiltmsb", "tilt"},
    {"zoom", "zoom"},
    {"zoommsb", "zoom"},
    {"focus", "focus"},
    {"focusmsb", "focus"},
    {"iris", "iris"},
    {"irismsb", "iris"},
    {"shutter", "shutter"},
    {"strobe", "shutter"},
    {"red", "red"},
    {"green", "green"},
    {"blue", "blue"},
    {"white", "white"},
    {"amber", "amber"},
    {"uv", "uv"},
    {"ultraviolet", "uv"},
    {"cyan", "cyan"},
    {"magenta", "magenta"},
    {"yellow", "yellow"},
};

std::string slug(std::string_view s) {
    const QString stripped = utf8::qstr(utf8::trim(s));
    QString mapped;
    // Goes by code points, so a character outside the 16-bit range is judged whole and not as two
    // surrogates.
    for (const char32_t cp : stripped.toUcs4()) {
        if (is_letter_or_numeric(cp))
            mapped += QString::fromUcs4(&cp, 1).toLower();
        else
            mapped += QLatin1Char('_');
    }
    // "Spot-200 (v2)" is mapped to "spot_200__v2_" and collapsed to "spot_200_v2". Text without a
    // letter or number, such as "---", leaves nothing and falls back to "fixture".
    const std::string slug = collapse_underscores(utf8::encode(mapped));
    return slug.empty() ? "fixture" : slug;
}

std::string norm_attr_name(std::string_view raw) {
    const std::string lowered = utf8::encode(utf8::qstr(utf8::trim(raw)).toLower());
    std::string out;
    bool in_run = false;
    // Works on bytes: those of a non-ASCII letter fall into the same run as their neighbours, so
    // "Größe" gives "gr_e". Case changes do not split words: "ColorAdd_R" gives "coloradd_r".
    // Unlike slug, the result may be empty.
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || is_ascii_digit(c)) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    return collapse_underscores(out);
}

std::string safe_attr_name(std::string_view raw) {
    std::string n = norm_attr_name(raw);
    if (n.empty())
        n = "attr";
    // norm_attr_name leaves no leading underscore, so only a digit gets here: "3d" becomes
    // "attr_3d". The result always passes matches_attr_name.
    if (!(n[0] >= 'a' && n[0] <= 'z'))
        return "attr_" + n;
    return n;
}

int auto_default(std::string_view attr) {
    const std::string n = norm_attr_name(attr);
    // Names are compared after normalising but without aliases: "Strobe" gets 0 here, while the
    // "shutter" that map_gdtf_attribute makes of it gets 255.
    if (n == "pan" || n == "tilt" || n == "zoom")
        return 128;
    if (n == "shutter" || n == "red" || n == "green" || n == "blue" || n == "white" ||
        n == "amber" || n == "uv")
        return 255;
    return 0;
}

std::pair<std::string, bool> map_gdtf_attribute(std::string_view raw) {
    std::string n = norm_attr_name(raw);
    if (n.empty())
        return {"attr", false};
    bool hint = false;
    // Handles a suffix written onto the name as well as a separate one: "panfine" and "pan_fine"
    // both leave "pan". The second member of the result tells the caller that such a marker was
    // removed.
    if (ends_with(n, "fine")) {
        hint = true;
        n = strip_trailing(n.substr(0, n.size() - 4), '_');
    } else if (ends_with(n, "lsb")) {
        hint = true;
        n = strip_trailing(n.substr(0, n.size() - 3), '_');
    }
    std::vector<std::string> tokens;
    {
        std::size_t i = 0;
        while (i <= n.size()) {
            const std::size_t next = std::min(n.find('_', i), n.size());
            if (next > i)
                tokens.push_back(n.substr(i, next - i));
            i = next + 1;
        }
    }
    // Removes markers that remain after the first cut: "pan_fine_fine" is "pan_fine" by now and
    // becomes "pan".
    while (!tokens.empty() && (tokens.back() == "fine" || tokens.back() == "lsb")) {
        tokens.pop_back();
        hint = true;
    }
    std::string base;
    for (const auto &token : tokens)
        base += (base.empty() ? "" : "_") + token;
    // When the markers were all there was, what the first cut left is used: "fine_lsb" gives
    // "fine", while "fine" alone leaves empty text and ends as "attr".
    if (tokens.empty())
        base = n;
    if (const std::string *alias = lookup(kPrimaryAttrAliases, base))
        return {*alias, hint};
    const std::string base_no_idx = strip_index(base);
    // The index is dropped only if the shorter name is a known alias. "dimmer2" becomes
    // "intensity", but "gobo1" matches nothing as "gobo" and keeps its number, since base itself
    // is unchanged.
    if (!base_no_idx.empty() && base_no_idx != base) {
        if (const std::string *alias = lookup(kPrimaryAttrAliases, base_no_idx))
            return {*alias, hint};
    }
    for (const std::string_view prefix : kColorPrefixes) {
        if (!starts_with(base, prefix))
            continue;
        // "coloradd_r2" leaves "r2", then "r", which maps to "red". "color_wheel" leaves "wheel",
        // which is no colour, so the name falls through and is returned whole.
        const std::string tail = strip_index(base.substr(prefix.size()));
        if (const std::string *colour = lookup(color_map(), tail))
            return {*colour, hint};
    }
    return {safe_attr_name(base), hint};
}

} // namespace internal

} // namespace sv
