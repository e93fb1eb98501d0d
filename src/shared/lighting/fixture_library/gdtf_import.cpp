// GDTF import: the fixture description inside a GDTF archive turned into one FixtureDef.

#include "gdtf_xml.h"

#include "core/loose_values.h"
#include "core/utf8.h"
#include "shared/lighting/fixture_library/fixture_builder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace sv {

using internal::XmlElement;

namespace {

[[noreturn]] void invalid_archive(const std::string &cause) {
    throw FixtureError(FixtureError::Kind::Value, "Invalid GDTF file (not a valid zip archive).",
                       cause);
}

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

[[noreturn]] void member_too_large() {
    throw FixtureError(FixtureError::Kind::Value, "GDTF description is larger than " +
                                                      std::to_string(kGdtfMaxMemberBytes) +
                                                      " bytes.");
}

// Missing or unreadable files are OS errors; anything libzip cannot take as an archive is an
// invalid archive.
Archive open_archive(const fs::path &path) {
    // Look at the file ourselves first so that a missing or unreadable file reports as such.
    {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec)
            throw fs::filesystem_error("Cannot open GDTF file", path, ec);
        if (fs::is_directory(status))
            throw fs::filesystem_error("Cannot open GDTF file", path,
                                       std::make_error_code(std::errc::is_a_directory));
    }
    int error_code = 0;
    Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &error_code));
    if (!archive) {
        if (error_code == ZIP_ER_OPEN || error_code == ZIP_ER_READ)
            throw fs::filesystem_error(
                "Cannot open GDTF file", path,
                std::error_code(errno ? errno : EIO, std::generic_category()));
        invalid_archive(zip_error_text(error_code));
    }
    return archive;
}

// The member that holds the description: among the members whose lower-cased names end in
// ".xml", the first that ends in "description.xml", else the first.
zip_uint64_t description_member(zip_t *archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::optional<zip_uint64_t> first_xml;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (name == nullptr)
            continue;
        const std::string lowered = QString::fromUtf8(name).toLower().toStdString();
        if (!lowered.ends_with(".xml"))
            continue;
        if (lowered.ends_with("description.xml"))
            return index;
        if (!first_xml)
            first_xml = index;
    }
    if (!first_xml)
        throw FixtureError(FixtureError::Kind::Value, "GDTF file has no XML description.");
    return *first_xml;
}

// The member's bytes, inflated whole; damaged data makes the archive invalid.
QByteArray read_member(zip_t *archive, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0)
        invalid_archive(zip_strerror(archive));
    if ((stat.valid & ZIP_STAT_SIZE) != 0 &&
        stat.size > static_cast<zip_uint64_t>(kGdtfMaxMemberBytes))
        member_too_large();
    std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive, index, 0));
    if (!member)
        invalid_archive(zip_strerror(archive));
    QByteArray bytes;
    if ((stat.valid & ZIP_STAT_SIZE) != 0)
        bytes.reserve(static_cast<qsizetype>(stat.size));
    char buffer[65536];
    while (true) {
        const zip_int64_t n = zip_fread(member.get(), buffer, sizeof buffer);
        if (n < 0)
            invalid_archive(zip_file_strerror(member.get()));
        if (n == 0)
            break;
        // The declared size may lie; the cap holds for what is actually inflated.
        if (bytes.size() + n > kGdtfMaxMemberBytes)
            member_too_large();
        bytes.append(buffer, static_cast<qsizetype>(n));
    }
    return bytes;
}

QByteArray read_description(const fs::path &path) {
    const Archive archive = open_archive(path);
    return read_member(archive.get(), description_member(archive.get()));
}

// One DMX channel of a mode. The base name (the safe form of the mapped attribute) and the
// default (the channel's own, else the automatic one for that name) are the same for every row
// the channel yields, so they are worked out once here.
struct Template {
    std::vector<std::int64_t> offsets; // positive and distinct, in text order
    std::string base;
    int default_value = 0;
    std::string geometry;
};

// The channel templates of one mode, in document order, and the span of each geometry they use.
struct ModeTemplates {
    std::vector<Template> templates;
    std::map<std::string, std::int64_t, std::less<>> geom_spans;
};

// One channel row before naming. Offsets are positive, so 0 stands for "no fine channel". A mode
// has at most kGdtfMaxModeChannels rows, which bounds instance and template indices.
struct RawRow {
    std::int64_t coarse = 0;
    std::int64_t fine = 0;
    std::int32_t replica = -1; // the instance index of a replicated channel, -1 when unreplicated
    std::uint32_t source = 0;  // index of the row's template
};

// What every mode of one import shares: the instance counts, the work budget and the number of
// attributes made so far.
struct ImportState {
    std::map<std::string, std::int64_t, std::less<>> geom_ref_counts;
    internal::WorkBudget budget;
    std::int64_t attributes = 0;
};

std::string path_stem(const fs::path &path) {
    return path.filename().stem().string();
}

std::int64_t footprint_of(const std::string &text) {
    if (text.empty())
        return 0;
    if (auto value = values::to_int(json::Json(text)))
        return *value;
    throw FixtureError(FixtureError::Kind::Value, "Not a whole number: " + values::repr(text));
}

// Refuses a name longer than a real fixture's, in characters (every byte that does not continue a
// UTF-8 sequence starts one), before any work on it.
void check_name(std::string_view name, const std::string &what) {
    if (static_cast<std::int64_t>(name.size()) <= kGdtfMaxNameChars)
        return;
    const auto chars = std::count_if(name.begin(), name.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    if (chars > kGdtfMaxNameChars)
        throw FixtureError(FixtureError::Kind::Value, "GDTF " + what + " is longer than " +
                                                          std::to_string(kGdtfMaxNameChars) +
                                                          " characters.");
}

[[noreturn]] void too_many_channels(std::size_t position) {
    throw FixtureError(FixtureError::Kind::Value,
                       "GDTF DMX mode " + std::to_string(position) + " has more than " +
                           std::to_string(kGdtfMaxModeChannels) + " channels.");
}

// offset + replica * span, failing instead of overflowing.
std::int64_t replicated_offset(std::int64_t offset, std::int64_t replica, std::int64_t span) {
    std::int64_t shift = 0;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(replica, span, &shift) ||
        __builtin_add_overflow(offset, shift, &result))
        throw FixtureError(FixtureError::Kind::Value,
                           "GDTF replicated channel offset is larger than " +
                               std::to_string(std::numeric_limits<std::int64_t>::max()) + ".");
    return result;
}

// Each offset names a channel of the mode; repeats within one channel count once, the first
// staying in its place.
std::vector<std::int64_t> distinct(std::vector<std::int64_t> offsets) {
    if (offsets.size() <= 8) {
        auto end = offsets.begin();
        for (auto it = offsets.begin(); it != offsets.end(); ++it)
            if (std::find(offsets.begin(), end, *it) == end)
                *end++ = *it;
        offsets.erase(end, offsets.end());
        return offsets;
    }
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> kept;
    for (std::int64_t o : offsets)
        if (seen.insert(o).second)
            kept.push_back(o);
    return kept;
}

// A channel's template from its element and its distinct offsets.
Template describe_channel(const XmlElement &channel, std::vector<std::int64_t> offsets,
                          std::size_t position, internal::WorkBudget &budget) {
    Template t;
    t.offsets = std::move(offsets);
    std::string raw_name = internal::extract_gdtf_attr_name(channel, &budget);
    check_name(raw_name, "DMX mode " + std::to_string(position) + " attribute name");
    if (raw_name.empty())
        raw_name = t.offsets.empty() ? "channel" : "channel_" + std::to_string(t.offsets.front());
    t.base = internal::safe_attr_name(internal::map_gdtf_attribute(raw_name).first);
    const std::optional<int> own_default = internal::extract_gdtf_default(channel, &budget);
    t.default_value = own_default ? *own_default : internal::auto_default(t.base);
    t.geometry = utf8::trim(channel.attribute_view("Geometry"));
    return t;
}

ModeTemplates read_templates(const XmlElement &mode_node, std::size_t position,
                             ImportState &state) {
    const std::vector<const XmlElement *> channels =
        internal::find_all(mode_node, "DMXChannel", &state.budget);
    if (static_cast<std::int64_t>(channels.size()) > kGdtfMaxModeChannels)
        too_many_channels(position);
    ModeTemplates mode;
    mode.templates.reserve(channels.size());
    // Only the lowest and the highest offset of a geometry decide its span.
    std::map<std::string_view, std::pair<std::int64_t, std::int64_t>> geom_offsets;
    std::int64_t offsets_read = 0;
    for (const XmlElement *channel : channels) {
        std::vector<std::int64_t> offsets =
            internal::parse_offsets(channel->attribute_view("Offset"));
        offsets_read += static_cast<std::int64_t>(offsets.size());
        if (offsets_read > kGdtfMaxModeChannels)
            too_many_channels(position);
        state.budget.spend(static_cast<std::int64_t>(offsets.size()));
        const Template &t = mode.templates.emplace_back(
            describe_channel(*channel, distinct(std::move(offsets)), position, state.budget));
        if (t.offsets.empty() || t.geometry.empty())
            continue;
        const auto [low, high] = std::minmax_element(t.offsets.begin(), t.offsets.end());
        const auto [it, added] = geom_offsets.try_emplace(t.geometry, *low, *high);
        if (!added)
            it->second = {std::min(it->second.first, *low), std::max(it->second.second, *high)};
    }
    for (const auto &[geometry, range] : geom_offsets)
        mode.geom_spans.emplace(geometry,
                                std::max<std::int64_t>(1, range.second - range.first + 1));
    return mode;
}

// How many instances a template's channel is made for (1: not replicated) and how far apart.
std::pair<std::int64_t, std::int64_t> replication_of(const Template &t, const ModeTemplates &mode,
                                                     const ImportState &state) {
    if (t.offsets.empty() || t.geometry.empty())
        return {1, 0};
    const auto count = state.geom_ref_counts.find(t.geometry);
    const auto span = mode.geom_spans.find(t.geometry);
    const std::int64_t n = count == state.geom_ref_counts.end() ? 0 : count->second;
    const std::int64_t s = span == mode.geom_spans.end() ? 0 : span->second;
    return n > 1 && s > 0 ? std::pair(n, s) : std::pair<std::int64_t, std::int64_t>(1, 0);
}

// The rows of every template in order: each pair of offsets is one row, once per instance of a
// replicated channel. Rows are counted before they are made, so no cap is passed in memory.
std::vector<RawRow> expand_rows(const ModeTemplates &mode, std::size_t position,
                                ImportState &state) {
    // Reserved whole: growing a large array step by step touches fresh memory at every step.
    std::int64_t expected = 0;
    for (const Template &t : mode.templates)
        expected += replication_of(t, mode, state).first *
                    static_cast<std::int64_t>((t.offsets.size() + 1) / 2);
    std::vector<RawRow> rows;
    rows.reserve(static_cast<std::size_t>(std::min(expected, kGdtfMaxModeChannels)));
    for (std::size_t source = 0; source < mode.templates.size(); ++source) {
        const Template &t = mode.templates[source];
        const auto [instances, span] = replication_of(t, mode, state);
        const auto per_copy = static_cast<std::int64_t>((t.offsets.size() + 1) / 2);
        // instances is at most the number of elements and per_copy at most the channel cap.
        const std::int64_t new_rows = instances * per_copy;
        if (static_cast<std::int64_t>(rows.size()) + new_rows > kGdtfMaxModeChannels)
            too_many_channels(position);
        if (state.attributes + static_cast<std::int64_t>(rows.size()) + new_rows >
            kGdtfMaxAttributes)
            throw FixtureError(FixtureError::Kind::Value, "GDTF file has more than " +
                                                              std::to_string(kGdtfMaxAttributes) +
                                                              " attributes.");
        state.budget.spend(new_rows);
        const bool replicated = span > 0;
        if (replicated) // the highest offset of the last instance decides whether any overflows
            replicated_offset(*std::max_element(t.offsets.begin(), t.offsets.end()), instances - 1,
                              span);
        for (std::int64_t r = 0; r < instances; ++r) {
            const std::int64_t shift = r * span;
            for (std::size_t i = 0; i < t.offsets.size(); i += 2) {
                RawRow &row = rows.emplace_back();
                row.coarse = t.offsets[i] + shift;
                if (i + 1 < t.offsets.size())
                    row.fine = t.offsets[i + 1] + shift;
                row.replica = replicated ? static_cast<std::int32_t>(r) : -1;
                row.source = static_cast<std::uint32_t>(source);
            }
        }
    }
    return rows;
}

// The indices of the rows sorted by (coarse, fine), rows with equal channels staying in the
// order they were made. Rows of replicated channels come in one run per channel; when their
// channels are dense (the usual case), a stable counting sort by coarse channel places them in
// linear time.
std::vector<std::uint32_t> sorted_order(const std::vector<RawRow> &rows) {
    const auto before = [&rows](std::uint32_t a, std::uint32_t b) {
        return rows[a].coarse < rows[b].coarse ||
               (rows[a].coarse == rows[b].coarse && rows[a].fine < rows[b].fine);
    };
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0U);
    if (std::is_sorted(order.begin(), order.end(), before))
        return order;
    const auto [low, high] =
        std::minmax_element(rows.begin(), rows.end(),
                            [](const RawRow &a, const RawRow &b) { return a.coarse < b.coarse; });
    const std::int64_t lowest = low->coarse;
    // Offsets are positive: the difference cannot overflow.
    const auto range = static_cast<std::uint64_t>(high->coarse - lowest) + 1;
    if (range > 4 * static_cast<std::uint64_t>(rows.size())) {
        std::stable_sort(order.begin(), order.end(), before);
        return order;
    }
    std::vector<std::uint32_t> starts(range + 1, 0);
    for (const RawRow &row : rows)
        ++starts[static_cast<std::size_t>(row.coarse - lowest) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    for (std::uint32_t i = 0; i < rows.size(); ++i)
        order[starts[static_cast<std::size_t>(rows[i].coarse - lowest)]++] = i;
    // Rows that share a coarse channel now stand together in their first order: sort by fine.
    for (auto first = order.begin(); first != order.end();) {
        const std::int64_t coarse = rows[*first].coarse;
        const auto last = std::find_if(first, order.end(),
                                       [&](std::uint32_t i) { return rows[i].coarse != coarse; });
        if (last - first > 1)
            std::stable_sort(first, last, before);
        first = last;
    }
    return order;
}

// Per-mode numbering of the rows that share a base name. Templates with the same base name
// share its counters, so the base names are numbered once per mode.
class RowNumbers {
public:
    explicit RowNumbers(const std::vector<Template> &templates)
        : _base_of(templates.size()) {
        std::unordered_map<std::string_view, std::size_t> ids;
        for (std::size_t i = 0; i < templates.size(); ++i)
            _base_of[i] = ids.try_emplace(templates[i].base, ids.size()).first->second;
        _base_counts.resize(ids.size());
        _replica_counts.resize(ids.size());
        _may_collide = false;
        for (const auto &[base, id] : ids)
            for (auto p = base.find('_'); p != std::string_view::npos; p = base.find('_', p + 1))
                _may_collide = _may_collide || ids.count(base.substr(0, p)) != 0;
    }

    // Every candidate is a base name alone or followed by "_" and more, and the candidates of
    // one base name all differ. So two rows can only get the same candidate when one base name
    // begins with another followed by "_"; otherwise no candidate needs checking.
    bool may_collide() const { return _may_collide; }

    // The row's name before it is made unique: the base name, "_px" and the instance number for
    // a replicated channel, then "_k" for the k-th such row (k > 1).
    void candidate(const RawRow &row, const std::string &base, std::string &name) {
        const std::size_t id = _base_of[row.source];
        char suffix[64];
        char *end = suffix;
        int k = 0;
        if (row.replica >= 0) {
            std::vector<int> &counts = _replica_counts[id];
            const auto replica = static_cast<std::size_t>(row.replica);
            if (counts.size() <= replica)
                counts.resize(replica + 1);
            k = ++counts[replica];
            end = std::copy_n("_px", 3, end);
            end = std::to_chars(end, std::end(suffix), row.replica + 1).ptr;
        } else {
            k = ++_base_counts[id];
        }
        if (k > 1) {
            *end++ = '_';
            end = std::to_chars(end, std::end(suffix), k).ptr;
        }
        name.resize(base.size() + static_cast<std::size_t>(end - suffix));
        std::copy(base.begin(), base.end(), name.begin());
        std::copy(suffix, end, name.begin() + static_cast<std::ptrdiff_t>(base.size()));
    }

private:
    std::vector<std::size_t> _base_of;
    std::vector<int> _base_counts;
    std::vector<std::vector<int>> _replica_counts; // by base name, then instance index
    bool _may_collide = false;
};

// The attributes of sorted rows, named as RowNumbers says; a name already given in the mode gets
// the first free "_2", "_3", ... after it.
std::vector<AttrDef> name_rows(const std::vector<RawRow> &rows,
                               const std::vector<std::uint32_t> &order,
                               const std::vector<Template> &templates,
                               internal::WorkBudget &budget) {
    RowNumbers numbers(templates);
    std::vector<AttrDef> attrs;
    attrs.reserve(rows.size()); // the set below views names inside these elements
    const bool check = numbers.may_collide();
    QSet<QByteArrayView> used_names;
    if (check)
        used_names.reserve(static_cast<qsizetype>(rows.size()));
    const auto used = [&used_names](const std::string &name) {
        return used_names.contains(
            QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
    };
    for (const std::uint32_t index : order) {
        const RawRow &row = rows[index];
        const Template &t = templates[row.source];
        // Made in place: a name is one of many thousands in a large replicated fixture.
        AttrDef &attr = attrs.emplace_back();
        numbers.candidate(row, t.base, attr.attr);
        if (check && used(attr.attr)) {
            const std::string candidate = attr.attr;
            for (int suffix = 2;; ++suffix) {
                budget.spend(1);
                attr.attr = candidate + "_" + std::to_string(suffix);
                if (!used(attr.attr))
                    break;
            }
        }
        attr.coarse = row.coarse;
        if (row.fine > 0)
            attr.fine = row.fine;
        attr.default_value = t.default_value;
        if (check)
            used_names.insert(
                QByteArrayView(attr.attr.data(), static_cast<qsizetype>(attr.attr.size())));
    }
    return attrs;
}

// The mode's footprint when it is positive, else the highest channel its attributes use (at
// least 1).
std::int64_t channel_count(const std::string &footprint_text, const std::vector<AttrDef> &attrs) {
    const std::int64_t footprint = footprint_of(footprint_text);
    if (footprint > 0)
        return footprint;
    std::int64_t highest = 0;
    for (const AttrDef &a : attrs)
        highest = std::max({highest, a.coarse.value_or(0), a.fine.value_or(0)});
    return highest > 0 ? highest : 1;
}

// What a mode takes from the description; the rest of its import needs no element.
struct ModeSource {
    std::string name;
    std::string footprint;
    ModeTemplates templates;
};

ModeSource read_mode(const XmlElement &mode_node, std::size_t position, ImportState &state) {
    ModeSource mode;
    mode.name = utf8::trim(mode_node.attribute_view("Name"));
    check_name(mode.name, "DMX mode " + std::to_string(position) + " name");
    if (mode.name.empty())
        mode.name = "Mode " + std::to_string(position);
    mode.templates = read_templates(mode_node, position, state);
    mode.footprint = mode_node.attribute_or_empty("DMXFootprint");
    return mode;
}

std::optional<ModeDef> build_mode(ModeSource source, std::size_t position, ImportState &state) {
    const std::vector<RawRow> rows = expand_rows(source.templates, position, state);
    if (rows.empty())
        return std::nullopt;
    state.attributes += static_cast<std::int64_t>(rows.size());
    const std::vector<std::uint32_t> order = sorted_order(rows);
    ModeDef mode{std::move(source.name), 0,
                 name_rows(rows, order, source.templates.templates, state.budget)};
    mode.channels = channel_count(source.footprint, mode.attrs);
    return mode;
}

// Manufacturer, model and fixture type id from the fixture node, the model falling back on the
// file's stem.
void read_identity(const XmlElement &fixture_node, const fs::path &path, FixtureDef &fixture) {
    fixture.manufacturer = utf8::trim(fixture_node.attribute_view("Manufacturer"));
    check_name(fixture.manufacturer, "manufacturer name");
    std::string model;
    for (const char *key : {"Name", "LongName", "ShortName"}) {
        model = fixture_node.attribute_or_empty(key);
        if (!model.empty())
            break;
    }
    const std::string stem = path_stem(path);
    if (model.empty())
        model = stem;
    model = utf8::trim(model);
    check_name(model, "fixture name");
    if (model.empty())
        model = stem.empty() ? "Imported Fixture" : stem;
    fixture.model = model;
    const std::string model_slug = internal::slug(fixture.model);
    fixture.fixture_type_id = fixture.manufacturer.empty()
                                  ? model_slug
                                  : internal::slug(fixture.manufacturer) + "_" + model_slug;
}

// The text without white space at its ends: a view of it when there is none (the usual case).
std::string_view stripped(std::string_view text, std::string &storage) {
    // Printable ASCII is never white space; anything else is left to the full trim.
    const auto plain = [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
    };
    if (!text.empty() && plain(text.front()) && plain(text.back()))
        return text;
    storage = utf8::trim(text);
    return storage;
}

void count_geometry_references(const XmlElement &fixture_node, ImportState &state) {
    std::string storage;
    internal::iter_tag(
        fixture_node, "GeometryReference",
        [&state, &storage](const XmlElement &ref) {
            const std::string_view geometry = stripped(ref.attribute_view("Geometry"), storage);
            if (geometry.empty())
                return true;
            if (const auto it = state.geom_ref_counts.find(geometry);
                it != state.geom_ref_counts.end())
                ++it->second;
            else
                state.geom_ref_counts.emplace(geometry, 1);
            return true;
        },
        &state.budget);
}

} // namespace

FixtureDef parse_gdtf_fixture(const fs::path &path) {
    std::unique_ptr<XmlElement> root =
        internal::parse_xml_document(read_description(path), kGdtfMaxXmlDepth);
    const XmlElement &fixture_node = internal::pick_fixture_node(*root);

    FixtureDef fixture;
    read_identity(fixture_node, path, fixture);
    ImportState state;
    count_geometry_references(fixture_node, state);
    std::vector<const XmlElement *> mode_nodes =
        internal::find_all(fixture_node, "DMXMode", &state.budget);
    if (static_cast<std::int64_t>(mode_nodes.size()) > kGdtfMaxDmxModes)
        throw FixtureError(FixtureError::Kind::Value, "GDTF file has more than " +
                                                          std::to_string(kGdtfMaxDmxModes) +
                                                          " DMX modes.");
    const std::size_t count = mode_nodes.size();
    for (std::size_t position = 1; position <= count; ++position) {
        ModeSource source = read_mode(*mode_nodes[position - 1], position, state);
        if (position == count) {
            // The description is read: its memory serves the rows and names of the last mode.
            mode_nodes.clear();
            root.reset();
        }
        if (auto mode = build_mode(std::move(source), position, state))
            fixture.modes.push_back(std::move(*mode));
    }
    if (fixture.modes.empty())
        throw FixtureError(FixtureError::Kind::Value,
                           "No importable DMX modes found in GDTF file.");
    return fixture;
}

} // namespace sv
