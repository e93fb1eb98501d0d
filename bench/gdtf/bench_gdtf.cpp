// GDTF import time beside the least any import must do: open the archive, inflate the
// description and run the XML reader through it without building anything. Inputs: every
// "*.gdtf" in the real-archive directory (SV_GDTF_DATA_DIR, or the path given at build time),
// and the pixel-replication example (three instances of a pixel after a 16-bit pan) scaled up to
// 4096 instances of an RGBW pixel, written at run time.

#include "common/machine_load.h"
#include "shared/lighting/fixture_library/fixture_builder.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Volatile, so each body's stored result counts as observable and the optimiser can't drop the
// work that produced it.
volatile std::size_t g_sink = 0;

// Field order matters: the values are filled by position and unpacked by position in report().
// Both are doubles, so swapping them would compile and silently invert the printed ratio.
struct Medians {
    double import_ms = 0;
    double baseline_ms = 0;
};

// Needs at least one sample and reorders the caller's vector. An even count gives the upper of the
// two middle values: with 12 samples, index 6 is the seventh smallest.
double median(std::vector<double> &times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// Median wall times of the two bodies, run in alternating order within each round so that the
// load of a shared machine weighs on both alike: at least 11 rounds and about one second.
Medians interleaved_medians(const std::function<void()> &import_body,
                            const std::function<void()> &baseline_body) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [](const std::function<void()> &body) {
        const auto t0 = Clock::now();
        body();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    import_body(); // warm the caches
    baseline_body();
    std::vector<double> imports;
    std::vector<double> baselines;
    const auto start = Clock::now();
    // Both limits must be met. A pair taking 300 ms stops after 11 rounds, about 3.3 s, while a
    // pair taking 1 ms goes on for about a thousand rounds. The clock is read only between rounds,
    // so both vectors end up the same length.
    for (std::size_t round = 0;
         round < 11 || Clock::now() - start < std::chrono::milliseconds(1000); ++round) {
        if (round % 2 == 0) {
            imports.push_back(timed(import_body));
            baselines.push_back(timed(baseline_body));
        } else {
            baselines.push_back(timed(baseline_body));
            imports.push_back(timed(import_body));
        }
    }
    return {median(imports), median(baselines)};
}

// The baseline: the description member inflated and tokenised, nothing kept.
void unzip_and_parse(const fs::path &path) {
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr)
        return;
    // A missing entry gives a negative index, which leaves the bytes empty. The reader then stops
    // with an error and counts no elements.
    const zip_int64_t index = zip_name_locate(archive, "description.xml", ZIP_FL_NOCASE);
    zip_file_t *member = index < 0 ? nullptr : zip_fopen_index(archive, index, 0);
    QByteArray bytes;
    if (member != nullptr) {
        char buffer[65536];
        zip_int64_t n = 0;
        // Zero marks the end of the entry and a negative value a read error; either one ends the
        // loop.
        while ((n = zip_fread(member, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<qsizetype>(n));
        zip_fclose(member);
    }
    zip_discard(archive);
    QXmlStreamReader reader(bytes);
    std::size_t elements = 0;
    // atEnd() also turns true after a parse error, so malformed XML can't loop forever.
    while (!reader.atEnd())
        if (reader.readNext() == QXmlStreamReader::StartElement)
            ++elements;
    g_sink = g_sink + elements;
}

// The fixture is destroyed before this returns, so the measured time includes freeing it.
void import(const fs::path &path) {
    const sv::FixtureDef fixture = sv::parse_gdtf_fixture(path);
    g_sink = g_sink + fixture.modes.size();
}

bool write_archive(const fs::path &path, const QByteArray &description) {
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        return false;
    // The final 0 means libzip neither copies nor frees the buffer, so the description must stay
    // alive until zip_close() has read it.
    zip_source_t *source = zip_source_buffer(archive, description.constData(),
                                             static_cast<zip_uint64_t>(description.size()), 0);
    if (source == nullptr || zip_file_add(archive, "description.xml", source, 0) < 0) {
        zip_discard(archive);
        return false;
    }
    // libzip writes the file only on closing, so this result decides whether the archive exists.
    return zip_close(archive) == 0;
}

// Each instance adds just one GeometryReference; the channel list stays at five entries however
// large the count.
QByteArray scaled_replication_example(int instances) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GDTF DataVersion=\"1.1\">"
                     "<FixtureType Manufacturer=\"Bench\" Name=\"Pixel Bar\"><Geometries>"
                     "<Geometry Name=\"Body\">";
    for (int i = 0; i < instances; ++i)
        xml +=
            "<GeometryReference Name=\"P" + QByteArray::number(i + 1) + "\" Geometry=\"Pixel\"/>";
    xml += "</Geometry></Geometries><DMXModes><DMXMode Name=\"Pixels\"><DMXChannels>"
           "<DMXChannel Offset=\"1,2\" Geometry=\"Head\"><LogicalChannel Attribute=\"Pan\"/>"
           "</DMXChannel>";
    const char *colours[] = {"ColorAdd_R", "ColorAdd_G", "ColorAdd_B", "ColorAdd_W"};
    // Offsets run from 3 to 6, following the two bytes that pan takes.
    for (int c = 0; c < 4; ++c)
        xml += "<DMXChannel Offset=\"" + QByteArray::number(3 + c) +
               "\" Geometry=\"Pixel\"><LogicalChannel Attribute=\"" + colours[c] +
               "\"><ChannelFunction Default=\"0/1\"/></LogicalChannel></DMXChannel>";
    xml += "</DMXChannels></DMXMode></DMXModes></FixtureType></GDTF>";
    return xml;
}

void report(const QString &name, const fs::path &path) {
    std::size_t attributes = 0;
    // This untimed import counts the attributes and also screens the archive: one that throws is
    // reported here and never reaches the timed runs, which have no handler.
    try {
        for (const sv::ModeDef &mode : sv::parse_gdtf_fixture(path).modes)
            attributes += mode.attrs.size();
    } catch (const std::exception &error) {
        std::printf("%-48s import failed: %s\n", qPrintable(name), error.what());
        return;
    }
    const auto [imported, baseline] =
        interleaved_medians([&] { import(path); }, [&] { unzip_and_parse(path); });
    std::printf("%-48s %7zu attrs  import %8.3f ms   unzip+XML parse %8.3f ms   (x%.2f)\n",
                qPrintable(name), attributes, imported, baseline, imported / baseline);
}

} // namespace

int main() {
    const sv::bench::MachineLoadReport machine;
    std::printf("import time beside unzip + XML parse of the same archive (goal: at most x1.30)\n");
    // The environment variable wins whenever it is set, even to an empty value.
    const QString dir = qEnvironmentVariableIsSet("SV_GDTF_DATA_DIR")
                            ? qEnvironmentVariable("SV_GDTF_DATA_DIR")
                            : QString(SV_GDTF_DATA_DIR);
    const QStringList archives = QDir(dir).entryList({"*.gdtf"}, QDir::Files, QDir::Name);
    if (archives.isEmpty())
        std::printf("no real archives in %s (set SV_GDTF_DATA_DIR)\n", qPrintable(dir));
    for (const QString &file : archives)
        report(file, QDir(dir).filePath(file).toStdString());

    // Its destructor deletes the directory, so it must outlive the report on the archive inside.
    QTemporaryDir tmp;
    const fs::path scaled = fs::path(tmp.path().toStdString()) / "pixel_bar.gdtf";
    // Only a failure here makes the exit status 1; failed imports and ratios above the goal are
    // just printed.
    if (!tmp.isValid() || !write_archive(scaled, scaled_replication_example(4096))) {
        std::printf("cannot write the scaled replication example\n");
        return 1;
    }
    report("replication example, 4096 RGBW pixels", scaled);
    return 0;
}
