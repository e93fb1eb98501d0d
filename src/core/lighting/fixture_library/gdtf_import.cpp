// GDTF import: the fixture description inside a GDTF archive turned into one FixtureDef.

#include "gdtf_xml.h"

#include "core/json_util.h"
#include "core/lighting/fixture_library/fixture_builder.h"

#include <QByteArray>
#include <QString>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace sv {

using internal::XmlElement;

namespace {

// Keeps one fixed message for archive failures and passes libzip's own wording separately as the
// cause. Being noreturn, it can end a guard in read_description without a return after it.
[[noreturn]] void invalid_archive(const std::string &cause) {
    throw FixtureError(FixtureError::Kind::Value, "Invalid GDTF file (not a valid zip archive).",
                       cause);
}

// Uses zip_discard because the archive is just read and has nothing to write back.
// read_description declares the member handle after the archive handle, so the member is closed
// first however the function is left, thrown errors included.
struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// A failed zip_open gives back a number and no archive to ask for a message, so the text is built
// from that number. It must be copied into a string before zip_error_fini releases what the
// message may point into.
std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The bytes of the description member. Missing or unreadable files are OS errors; anything
// libzip cannot take as an archive, or member data it reports damaged, is an invalid archive.
QByteArray read_description(const fs::path &path) {
    // Open the file ourselves first so that a missing or unreadable file reports as such.
    {
        std::error_code ec;
        // Reports through ec, so a missing path keeps its own error code. A directory raises no
        // error here and needs the separate test below.
        const auto status = fs::status(path, ec);
        if (ec)
            throw fs::filesystem_error("Cannot open GDTF file", path, ec);
        if (fs::is_directory(status))
            throw fs::filesystem_error("Cannot open GDTF file", path,
                                       std::make_error_code(std::errc::is_a_directory));
    }
    int error_code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error_code));
    if (!archive) {
        // These two codes mean the file itself could not be opened or read. An errno of 0 would
        // make an error_code that reads as success, so EIO takes its place.
        if (error_code == ZIP_ER_OPEN || error_code == ZIP_ER_READ)
            throw fs::filesystem_error(
                "Cannot open GDTF file", path,
                std::error_code(errno ? errno : EIO, std::generic_category()));
        invalid_archive(zip_error_text(error_code));
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::pair<zip_uint64_t, std::string>> xml_members;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name =
            zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr)
            continue;
        // Lowercase names let Description.XML pass both suffix tests. The index is kept beside the
        // name because the member is later opened by index, which stays exact even when two names
        // differ just in case.
        const std::string lowered = QString::fromUtf8(name).toLower().toStdString();
        if (lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".xml") == 0)
            xml_members.emplace_back(static_cast<zip_uint64_t>(i), lowered);
    }
    if (xml_members.empty())
        throw FixtureError(FixtureError::Kind::Value, "GDTF file has no XML description.");
    // The first .xml member in archive order is the fallback. The loop replaces it with the first
    // name ending in description.xml, so a copy inside a folder is found too.
    zip_uint64_t chosen = xml_members.front().first;
    for (const auto &[index, lowered] : xml_members) {
        constexpr std::string_view suffix = "description.xml";
        if (lowered.size() >= suffix.size() &&
            lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0) {
            chosen = index;
            break;
        }
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), chosen, 0, &stat) != 0)
        invalid_archive(zip_strerror(archive.get()));
    // The size field has meaning just when libzip flags it as valid. Testing it here refuses an
    // oversized member before any of it is inflated.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 &&
        stat.size > static_cast<zip_uint64_t>(GDTF_MAX_MEMBER_BYTES))
        throw FixtureError(FixtureError::Kind::Value, "GDTF description is larger than " +
                                                          std::to_string(GDTF_MAX_MEMBER_BYTES) +
                                                          " bytes.");
    std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive.get(), chosen, 0));
    if (!member)
        invalid_archive(zip_strerror(archive.get()));
    QByteArray bytes;
    char buffer[65536];
    while (true) {
        // Returns the bytes read, 0 at the end and a negative number on failure, so a read that
        // breaks off is never mistaken for a complete text.
        const zip_int64_t n = zip_fread(member.get(), buffer, sizeof buffer);
        if (n < 0)
            invalid_archive(zip_file_strerror(member.get()));
        if (n == 0)
            break;
        // The declared size may lie; the cap holds for what is actually inflated.
        if (bytes.size() + n > GDTF_MAX_MEMBER_BYTES)
            throw FixtureError(FixtureError::Kind::Value,
                               "GDTF description is larger than " +
                                   std::to_string(GDTF_MAX_MEMBER_BYTES) + " bytes.");
        bytes.append(buffer, static_cast<qsizetype>(n));
    }
    return bytes;
}

// One DMX channel of a mode. The base name (the safe form of the mapped attribute) and the
// default (the channel's own, else the automatic one for that name) are the same for every row
// the channel yields, so they are worked out once here.
struct Template {
    std::vector<std::int64_t> offsets; // positive and distinct, in text order
    std::string base;
    int default_value = 0;
    // Trimmed like the keys of geom_ref_counts, so the two can be matched. Empty means the channel
    // is never replicated.
    std::string geometry;
};

// One future attribute before it has a name. source points into the templates vector of
// build_mode, so that vector must not grow once rows exist.
struct RawRow {
    const Template *source = nullptr;
    std::int64_t coarse = 0;
    std::optional<std::int64_t> fine;
    // Zero-based copy number, set just for replicated rows. Names show it plus one, so replica 0
    // becomes _px1.
    std::optional<std::int64_t> replica;
    bool replicated = false;
};

// Drops just the last extension: spot.v2.gdtf gives spot.v2.
std::string path_stem(const fs::path &path) {
    return path.filename().stem().string();
}

// An absent or empty footprint gives 0, which build_mode takes as a request to work out the
// channel count from the offsets. Text that is not a whole number ends the import.
std::int64_t footprint_of(const XmlElement &mode) {
    const std::string text = mode.attribute_or_empty("DMXFootprint");
    if (text.empty())
        return 0;
    if (auto value = json::to_int(json::Json(text)))
        return *value;
    throw FixtureError(FixtureError::Kind::Value, "Not a whole number: " + json::repr(text));
}

[[noreturn]] void too_many_channels(std::size_t position) {
    throw FixtureError(FixtureError::Kind::Value,
                       "GDTF DMX mode " + std::to_string(position) + " has more than " +
                           std::to_string(GDTF_MAX_MODE_CHANNELS) + " channels.");
}

// offset + replica * span, failing instead of overflowing.
std::int64_t replicated_offset(std::int64_t offset, std::int64_t replica, std::int64_t span) {
    // Replica 0 leaves the offset as it is. With offset 3, replica 2 and span 10 the shift is 20
    // and the result 23.
    std::int64_t shift = 0;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(replica, span, &shift) ||
        __builtin_add_overflow(offset, shift, &result))
        throw FixtureError(FixtureError::Kind::Value,
                           "GDTF replicated channel offset is larger than " +
                               std::to_string(std::numeric_limits<std::int64_t>::max()) + ".");
    return result;
}

// What every mode of one import shares: the instance counts, the work budget and the number of
// attributes made so far.
struct ImportState {
    // Filled once by parse_gdtf_fixture before the first mode is built and just read after that. A
    // geometry that is absent here counts as 0 references.
    std::map<std::string, std::int64_t> geom_ref_counts;
    internal::WorkBudget budget;
    // Grows after each mode that yields rows, which makes the attribute limit apply to the whole
    // file and not to one mode.
    std::int64_t attributes = 0;
};

// Works in passes: read the channels into templates, measure each geometry's span, expand
// templates into rows, sort the rows, then name them. The order matters, because a span needs all
// channels of its geometry and the name numbering follows the sorted rows. Returns nothing when no
// channel has a usable offset.
std::optional<ModeDef> build_mode(const XmlElement &mode_node, std::size_t position,
                                  ImportState &state) {
    std::string name = json::trim(mode_node.attribute_or_empty("Name"));
    if (name.empty())
        name = "Mode " + std::to_string(position);

    const std::vector<const XmlElement *> channels =
        internal::_find_all(mode_node, "DMXChannel", &state.budget);
    if (static_cast<std::int64_t>(channels.size()) > GDTF_MAX_MODE_CHANNELS)
        too_many_channels(position);
    std::vector<Template> templates;
    // Only the lowest and the highest offset of a geometry decide its span.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> geom_offsets;
    std::int64_t offsets_read = 0;
    for (const XmlElement *channel : channels) {
        Template t;
        // Each offset names a channel of the mode; repeats within one channel count once.
        const std::vector<std::int64_t> offsets =
            internal::_parse_offsets(channel->attribute_or_empty("Offset"));
        // Counts repeats as well, since it runs before they are dropped. The limit therefore
        // bounds the parsed offsets of the whole mode, not just the rows they lead to.
        offsets_read += static_cast<std::int64_t>(offsets.size());
        if (offsets_read > GDTF_MAX_MODE_CHANNELS)
            too_many_channels(position);
        state.budget.spend(static_cast<std::int64_t>(offsets.size()));
        // Keeps the first appearance and the text order, so 1,2,1 becomes 1,2. Order matters
        // because add_rows reads the offsets as coarse, then fine.
        std::unordered_set<std::int64_t> seen;
        for (std::int64_t o : offsets)
            if (seen.insert(o).second)
                t.offsets.push_back(o);
        std::string raw_name = internal::_extract_gdtf_attr_name(*channel, &state.budget);
        // A nameless channel is called after its first offset in the text, for example channel_5.
        if (raw_name.empty())
            raw_name =
                t.offsets.empty() ? "channel" : "channel_" + std::to_string(t.offsets.front());
        t.base = internal::_safe_attr_name(internal::_map_gdtf_attribute(raw_name).first);
        const std::optional<int> own_default =
            internal::_extract_gdtf_default(*channel, &state.budget);
        t.default_value = own_default ? *own_default : internal::_auto_default(t.base);
        t.geometry = json::trim(channel->attribute_or_empty("Geometry"));
        if (!t.offsets.empty() && !t.geometry.empty()) {
            // Widens the range across all channels that share the geometry, in whatever order they
            // come.
            const auto [low, high] = std::minmax_element(t.offsets.begin(), t.offsets.end());
            const auto [it, added] = geom_offsets.try_emplace(t.geometry, *low, *high);
            if (!added)
                it->second = {std::min(it->second.first, *low), std::max(it->second.second, *high)};
        }
        templates.push_back(std::move(t));
    }
    std::map<std::string, std::int64_t> geom_spans;
    // Channels at offsets 1 to 3 and 5 on one geometry give a span of 5, so the second copy starts
    // at offset 6. Gaps inside the range count as part of it.
    for (const auto &[geometry, range] : geom_offsets)
        geom_spans[geometry] = std::max<std::int64_t>(1, range.second - range.first + 1);

    // Every template's offsets are positive and distinct, and a shift keeps them so: each pair of
    // them is one row. Rows are counted before they are made, so no cap is passed in memory.
    std::vector<RawRow> rows;
    const auto add_rows = [&rows](const Template &t, const std::vector<std::int64_t> &offsets,
                                  std::optional<std::int64_t> replica, bool replicated) {
        // Offsets 1,2,3 become one row with coarse 1 and fine 2, then a second row with coarse 3
        // and no fine. Both rows share the base name and are told apart later by a suffix.
        for (std::size_t i = 0; i < offsets.size(); i += 2) {
            RawRow row{&t, offsets[i], std::nullopt, replica, replicated};
            if (i + 1 < offsets.size())
                row.fine = offsets[i + 1];
            rows.push_back(std::move(row));
        }
    };
    for (const Template &t : templates) {
        std::int64_t n = 0;
        std::int64_t span = 0;
        if (!t.geometry.empty()) {
            if (auto it = state.geom_ref_counts.find(t.geometry); it != state.geom_ref_counts.end())
                n = it->second;
            if (auto it = geom_spans.find(t.geometry); it != geom_spans.end())
                span = it->second;
        }
        // A geometry referenced once, or not at all, keeps its channel at the written offsets and
        // gets no _px name. Two or more references make one copy for each.
        const bool replicate = !t.offsets.empty() && n > 1 && span > 0;
        // Rounds up so that an odd last offset gets its own row. Three offsets make 2 rows, and
        // with 4 copies that is 8 new rows; a channel without offsets adds none.
        const auto per_copy = static_cast<std::int64_t>((t.offsets.size() + 1) / 2);
        // n is at most the number of elements and per_copy at most the channel cap: no overflow.
        const std::int64_t new_rows = (replicate ? n : 1) * per_copy;
        if (static_cast<std::int64_t>(rows.size()) + new_rows > GDTF_MAX_MODE_CHANNELS)
            too_many_channels(position);
        // state.attributes still covers just the earlier modes here, so the rows of this mode are
        // added in for the test.
        if (state.attributes + static_cast<std::int64_t>(rows.size()) + new_rows >
            GDTF_MAX_ATTRIBUTES)
            throw FixtureError(FixtureError::Kind::Value, "GDTF file has more than " +
                                                              std::to_string(GDTF_MAX_ATTRIBUTES) +
                                                              " attributes.");
        state.budget.spend(new_rows);
        if (replicate) {
            std::vector<std::int64_t> shifted(t.offsets.size());
            for (std::int64_t r = 0; r < n; ++r) {
                for (std::size_t i = 0; i < t.offsets.size(); ++i)
                    shifted[i] = replicated_offset(t.offsets[i], r, span);
                add_rows(t, shifted, r, true);
            }
        } else {
            add_rows(t, t.offsets, std::nullopt, false);
        }
    }
    if (rows.empty())
        return std::nullopt;
    state.attributes += static_cast<std::int64_t>(rows.size());
    // Puts rows in address order before they are named, so the lowest address gets the name
    // without a number. A missing fine offset sorts as 0, and the stable sort leaves equal rows in
    // document order.
    std::stable_sort(rows.begin(), rows.end(), [](const RawRow &a, const RawRow &b) {
        return std::pair(a.coarse, a.fine.value_or(0)) < std::pair(b.coarse, b.fine.value_or(0));
    });

    ModeDef mode{name, 0, {}};
    std::unordered_set<std::string> used_names;
    std::unordered_map<std::string, int> base_counts;
    std::unordered_map<std::string, std::unordered_map<std::int64_t, int>> replica_counts;
    for (const RawRow &row : rows) {
        const std::string &base = row.source->base;
        std::string candidate;
        if (row.replicated && row.replica) {
            // Counted per base and replica, so each copy numbers its own repeats: red_px1,
            // red_px1_2, then red_px2 for the next copy.
            const int k = ++replica_counts[base][*row.replica];
            candidate = base + "_px" + std::to_string(*row.replica + 1);
            if (k > 1)
                candidate += "_" + std::to_string(k);
        } else {
            const int k = ++base_counts[base];
            candidate = k == 1 ? base : base + "_" + std::to_string(k);
        }
        std::string attr_name = candidate;
        // A numbered candidate can equal another row's base. Rows with bases pan, pan_2 and pan
        // get the names pan and pan_2, and the third, whose candidate is pan_2, becomes pan_2_2.
        // Each retry costs budget, which bounds long runs of collisions.
        for (int suffix = 2; used_names.count(attr_name) != 0; ++suffix) {
            state.budget.spend(1);
            attr_name = candidate + "_" + std::to_string(suffix);
        }
        used_names.insert(attr_name);
        mode.attrs.push_back(AttrDef{attr_name, row.coarse, row.fine, row.source->default_value});
    }
    std::int64_t channel_count = footprint_of(mode_node);
    // Without a positive footprint the mode is as wide as its highest coarse or fine offset. Rows
    // at 1 with fine 2 and at 3 give 3 channels.
    if (channel_count <= 0) {
        channel_count = 0;
        for (const AttrDef &a : mode.attrs)
            channel_count = std::max({channel_count, a.coarse.value_or(0), a.fine.value_or(0)});
        if (channel_count <= 0)
            channel_count = 1;
    }
    mode.channels = channel_count;
    return mode;
}

} // namespace

// Turns one archive into one FixtureDef or throws; no partly filled fixture is returned. The
// element tree stays in root until the end, because the fixture node, the mode nodes and the
// channels are plain references and pointers into it.
FixtureDef parse_gdtf_fixture(const fs::path &path) {
    const QByteArray bytes = read_description(path);
    const auto root = internal::_parse_xml_document(bytes, GDTF_MAX_XML_DEPTH);
    const XmlElement &fixture_node = internal::_pick_fixture_node(*root);

    FixtureDef fixture;
    fixture.manufacturer = json::trim(fixture_node.attribute_or_empty("Manufacturer"));
    std::string model;
    for (const char *key : {"Name", "LongName", "ShortName"}) {
        // The first key with a value wins, and the file's stem steps in when all three are empty.
        model = fixture_node.attribute_or_empty(key);
        if (!model.empty())
            break;
    }
    const std::string stem = path_stem(path);
    if (model.empty())
        model = stem;
    model = json::trim(model);
    // Trimming can empty a name made of spaces, so the fallback is needed a second time.
    if (model.empty())
        model = stem.empty() ? "Imported Fixture" : stem;
    fixture.model = model;
    const std::string model_slug = internal::_slug(fixture.model);
    // Leaves out the separator without a manufacturer, so the id does not start with a stray
    // underscore.
    fixture.fixture_type_id = fixture.manufacturer.empty()
                                  ? model_slug
                                  : internal::_slug(fixture.manufacturer) + "_" + model_slug;

    ImportState state;
    for (const XmlElement *ref :
         internal::_find_all(fixture_node, "GeometryReference", &state.budget)) {
        const std::string geometry = json::trim(ref->attribute_or_empty("Geometry"));
        // Three references to a geometry called Pixel give a count of 3, and each mode then makes
        // three copies of the channels placed on Pixel.
        if (!geometry.empty())
            ++state.geom_ref_counts[geometry];
    }
    const std::vector<const XmlElement *> mode_nodes =
        internal::_find_all(fixture_node, "DMXMode", &state.budget);
    if (static_cast<std::int64_t>(mode_nodes.size()) > GDTF_MAX_DMX_MODES)
        throw FixtureError(FixtureError::Kind::Value, "GDTF file has more than " +
                                                          std::to_string(GDTF_MAX_DMX_MODES) +
                                                          " DMX modes.");
    std::size_t position = 0;
    for (const XmlElement *mode_node : mode_nodes) {
        // Advances for skipped modes too, so a default name such as Mode 3 and the position in an
        // error message match the place in the file.
        ++position;
        if (auto mode = build_mode(*mode_node, position, state))
            fixture.modes.push_back(std::move(*mode));
    }
    // Modes without rows are dropped one by one, but a file where none is left is an error and not
    // an empty fixture.
    if (fixture.modes.empty())
        throw FixtureError(FixtureError::Kind::Value,
                           "No importable DMX modes found in GDTF file.");
    return fixture;
}

} // namespace sv
