// GDTF import: archives built at run time with libzip from the XML texts below, the real
// manufacturers' archives of the shared data directory, the description readers, and the
// failures (not an archive, no description, malformed XML, oversized member, deep nesting, and
// small descriptions that would expand without bound).

#include "shared/lighting/fixture_library/fixture_builder.h"
#include "shared/lighting/fixture_library/gdtf_xml.h"
#include "support/log_capture.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <QDir>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using sv::FixtureDef;
using sv::FixtureError;
using sv::json::Json;
using sv::test::LogCapture;

namespace {

using Members = std::vector<std::pair<std::string, QByteArray>>;

// Writes a ZIP archive holding the members, in order; the data must outlive zip_close.
void make_archive(const fs::path &path, const Members &members) {
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // QVERIFY leaves the enclosing function with a bare return, so this helper has to return void.
    QVERIFY(archive != nullptr);
    // The binding is by reference on purpose. libzip is given a zero free flag, so it neither
    // copies nor owns the bytes and reads them in zip_close. A per-iteration copy of the pair
    // would already be gone by then.
    for (const auto &[name, data] : members) {
        zip_source_t *source =
            zip_source_buffer(archive, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        QVERIFY(source != nullptr);
        QVERIFY(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    // The members are read, compressed and written here, so the archive can be opened by the
    // importer only after this call.
    QCOMPARE(zip_close(archive), 0);
}

// Both arguments are pasted in unescaped, so the caller supplies well-formed XML. The body lands
// directly under FixtureType. Many rows put DMXMode and GeometryReference there without the usual
// wrapper elements, which works because the importer finds them at that level as well.
QByteArray description(const QByteArray &fixture_attrs, const QByteArray &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GDTF DataVersion=\"1.1\">"
           "<FixtureType " +
           fixture_attrs + ">" + body + "</FixtureType></GDTF>";
}

// "mode name|channels|attr:coarse:fine:default;..." per mode, joined by "\n".
QString summary(const FixtureDef &fixture) {
    QStringList modes;
    for (const auto &mode : fixture.modes) {
        QStringList attrs;
        // An absent optional prints as "-", which keeps it apart from a real 0. For example
        // "channel_5:5:-:0" is coarse channel 5, no fine channel and a default of 0. The
        // attributes are printed in stored order, so the comparison checks the sorting too.
        for (const auto &a : mode.attrs)
            attrs << QString("%1:%2:%3:%4")
                         .arg(QString::fromStdString(a.attr))
                         .arg(a.coarse ? QString::number(*a.coarse) : "-")
                         .arg(a.fine ? QString::number(*a.fine) : "-")
                         .arg(a.default_value ? QString::number(*a.default_value) : "-");
        modes << QString("%1|%2|%3")
                     .arg(QString::fromStdString(mode.name))
                     .arg(mode.channels)
                     .arg(attrs.join(';'));
    }
    return modes.join('\n');
}

// Gives three instances of Pixel, one of them only after its name is trimmed, and one of Head. The
// reference with no Geometry names nothing and must not count. A geometry used once, like Head,
// gets no "_px" suffix in the expected rows.
const QByteArray kPixelGeometry = "<Geometries><Geometry Name=\"Body\">"
                                  "<GeometryReference Geometry=\"Pixel\"/>"
                                  "<GeometryReference Geometry=\"Pixel\"/>"
                                  "<GeometryReference Geometry=\" Pixel \"/>"
                                  "<GeometryReference Geometry=\"Head\"/>"
                                  "<GeometryReference/>"
                                  "</Geometry></Geometries>";

} // namespace

// Each name with a _data twin runs once per row that the twin adds. The tests down to
// real_archives go through sv::parse_gdtf_fixture on an archive on disk, while the last five call
// the sv::internal readers directly on text and need no file.
class TstGdtfImport : public QObject {
    Q_OBJECT
private slots:
    void init();
    void imports_modes_data();
    void imports_modes();
    void identity_data();
    void identity();
    void chooses_description_member_data();
    void chooses_description_member();
    void failures_data();
    void failures();
    void oversized_member_is_refused();
    void missing_file_is_an_os_error();
    void expansion_is_capped_data();
    void expansion_is_capped();
    void long_names_are_refused_data();
    void long_names_are_refused();
    void imports_up_to_the_caps_data();
    void imports_up_to_the_caps();
    void real_archives_data();
    void real_archives();

    void first_int_data();
    void first_int();
    void default_8bit_data();
    void default_8bit();
    void offsets_data();
    void offsets();
    void channel_attribute_and_default();
    void fixture_node_and_namespaces();

private:
    fs::path _path(const std::string &name) const {
        return fs::path(_dir->path().toStdString()) / name;
    }
    // Owns the directory that holds the archive of the current row. It is a pointer so that init
    // can replace the directory between rows.
    std::unique_ptr<QTemporaryDir> _dir;
};

// Qt Test calls this before each test function and before each data row, so no row sees an archive
// left by another. Assigning the new directory destroys the previous one, which removes its files.
void TstGdtfImport::init() {
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void TstGdtfImport::imports_modes_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    // The two Pixel channels 3 and 4 span two slots, so instance n is shifted by 2 * (n - 1): 3
    // and 4, then 5 and 6, then 7 and 8. Zoom has no geometry and stays at 10. Its third offset
    // does not fit a coarse and fine pair, so it becomes a row of its own, "zoom_2" at 12. No
    // defaults are given, so they follow the attribute: 128 for pan and zoom, 255 for colours.
    const QByteArray pixel_mode =
        "<DMXModes><DMXMode Name=\"Pixels\"><DMXChannels>"
        "<DMXChannel Offset=\"1,2\" Geometry=\"Head\"><LogicalChannel "
        "Attribute=\"Pan\"/></DMXChannel>"
        "<DMXChannel Offset=\"3\" Geometry=\"Pixel\"><LogicalChannel "
        "Attribute=\"ColorAdd_R\"/></DMXChannel>"
        "<DMXChannel Offset=\"4\" Geometry=\"Pixel\"><LogicalChannel "
        "Attribute=\"ColorAdd_G\"/></DMXChannel>"
        "<DMXChannel Offset=\"10,11,12\"><LogicalChannel Attribute=\"Zoom\"/></DMXChannel>"
        "</DMXChannels></DMXMode></DMXModes>";
    QTest::newRow("replicated geometry")
        << kPixelGeometry + pixel_mode
        << "Pixels|12|pan:1:2:128;red_px1:3:-:255;green_px1:4:-:255;red_px2:5:-:255;"
           "green_px2:6:-:255;red_px3:7:-:255;green_px3:8:-:255;zoom:10:11:128;zoom_2:12:-:128";
    // The first mode has no offsets and is dropped but still counted, so the next unnamed one is
    // "Mode 2". Offsets "1,1,2" collapse to the pair 1 and 2. A positive footprint is kept as
    // given, 4 here in spite of channel 8, while 0 and -2 give way to the highest channel. In the
    // third mode suffixes follow channel order: channel 2 already holds "gobo1_2", so the second
    // gobo1, on channel 3, becomes "gobo1_2_2". Two modes may share a name.
    QTest::newRow("modes, names, defaults and footprint")
        << QByteArray(
               "<DMXModes>"
               "<DMXMode><DMXChannels><DMXChannel/></DMXChannels></DMXMode>"
               "<DMXMode DMXFootprint=\"4\"><DMXChannels>"
               "<DMXChannel Offset=\"1,1,2\" Default=\"32768/2\"><LogicalChannel "
               "Attribute=\"Tilt\"/></DMXChannel>"
               "<DMXChannel Offset=\"8\"><LogicalChannel Attribute=\"Dimmer\" "
               "Default=\"0/1\"/></DMXChannel>"
               "<DMXChannel Offset=\"5\"/>"
               "</DMXChannels></DMXMode>"
               "<DMXMode Name=\" Same \" DMXFootprint=\"0\"><DMXChannels>"
               "<DMXChannel Offset=\"3\"><LogicalChannel Attribute=\"Gobo1\"/></DMXChannel>"
               "<DMXChannel Offset=\"1\"><LogicalChannel Attribute=\"gobo1\"/></DMXChannel>"
               "<DMXChannel Offset=\"2\"><LogicalChannel Attribute=\"Gobo1_2\"/></DMXChannel>"
               "</DMXChannels></DMXMode>"
               "<DMXMode Name=\"Same\" DMXFootprint=\"-2\"><DMXChannels>"
               "<DMXChannel Offset=\"2\"><ChannelFunction Attribute=\"Shutter1\" "
               "DMXFrom=\"200/1\"/></DMXChannel>"
               "</DMXChannels></DMXMode>"
               "</DMXModes>")
        << "Mode 2|4|tilt:1:2:128;channel_5:5:-:0;intensity:8:-:0\n"
           "Same|3|gobo1:1:-:0;gobo1_2:2:-:0;gobo1_2_2:3:-:0\n"
           "Same|2|shutter:2:-:200";
    // The channel spans three slots, so the second instance starts at 4. The suffix for the spare
    // third offset comes after the instance suffix: "intensity_px1_2" is the extra channel of
    // instance 1, not a further instance.
    QTest::newRow("replica with three offsets")
        << QByteArray("<GeometryReference Geometry=\"P\"/><GeometryReference Geometry=\"P\"/>"
                      "<DMXMode><DMXChannel Offset=\"1,2,3\" Geometry=\"P\">"
                      "<LogicalChannel Attribute=\"Dimmer\"/></DMXChannel></DMXMode>")
        << "Mode 1|6|intensity_px1:1:2:0;intensity_px1_2:3:-:0;intensity_px2:4:5:0;"
           "intensity_px2_2:6:-:0";
    // The span runs from the lowest to the highest offset, gaps included: 500 - 300 + 1 = 201. The
    // second instance is therefore 501 and 701, and the mode has 701 channels, since nothing is
    // cut off at the 512 channels of one DMX universe.
    QTest::newRow("replication past 512")
        << QByteArray("<GeometryReference Geometry=\"P\"/><GeometryReference Geometry=\"P\"/>"
                      "<DMXMode Name=\"Big\"><DMXChannel Offset=\"300,500\" Geometry=\"P\">"
                      "<LogicalChannel Attribute=\"Pan\"/></DMXChannel></DMXMode>")
        << "Big|701|pan_px1:300:500:128;pan_px2:501:701:128";
    // A base name that is another's replica name, and rows on the same channels: equal pairs
    // keep the order they were made in, whether the channels lie close together or far apart.
    QTest::newRow("names that meet, rows on shared channels")
        << QByteArray("<GeometryReference Geometry=\"P\"/><GeometryReference Geometry=\"P\"/>"
                      "<DMXMode><DMXChannel Offset=\"3\" Geometry=\"P\"><LogicalChannel "
                      "Attribute=\"ColorAdd_R\"/></DMXChannel>"
                      "<DMXChannel Offset=\"3,1\"><LogicalChannel Attribute=\"Red_Px1\"/>"
                      "</DMXChannel><DMXChannel Offset=\"4\"><LogicalChannel Attribute=\"Red\"/>"
                      "</DMXChannel></DMXMode>"
                      "<DMXMode Name=\"Sparse\"><DMXChannel Offset=\"900\"><LogicalChannel "
                      "Attribute=\"Pan\"/></DMXChannel><DMXChannel Offset=\"5\"><LogicalChannel "
                      "Attribute=\"Tilt\"/></DMXChannel><DMXChannel Offset=\"900\"><LogicalChannel "
                      "Attribute=\"Dimmer\"/></DMXChannel></DMXMode>")
        << "Mode 1|4|red_px1:3:-:255;red_px1_2:3:1:0;red_px2:4:-:255;red:4:-:255\n"
           "Sparse|900|tilt:5:-:128;pan:900:-:128;intensity:900:-:0";
}

void TstGdtfImport::imports_modes() {
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    const fs::path path = _path("fixture.gdtf");
    make_archive(path,
                 {{"description.xml", description("Manufacturer=\"Maker\" Name=\"Spot\"", body)}});
    const FixtureDef fixture = sv::parse_gdtf_fixture(path);
    QCOMPARE(summary(fixture), expected);
    // The id joins manufacturer and name in lower case with an underscore. Both are the same in
    // each row, so one fixed value does for the whole table.
    QCOMPARE(fixture.fixture_type_id, std::string("maker_spot"));
}

void TstGdtfImport::identity_data() {
    QTest::addColumn<QByteArray>("attrs");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("id");
    // With no Name attribute the LongName is used, and the manufacturer is trimmed before it goes
    // into the id.
    QTest::newRow("long name") << QByteArray("Manufacturer=\" Maker One \" LongName=\"Spot 1\"")
                               << "a.gdtf"
                               << "Maker One"
                               << "Spot 1"
                               << "maker_one_spot_1";
    // A Name of blanks is not empty, so it is chosen over LongName, and only then does trimming
    // leave nothing and the file stem take over. An empty Name does fall through to LongName, as
    // the "long name taken for the model" row shows. The stem loses only its last extension, and
    // blanks and dots become underscores in the id.
    QTest::newRow("blank name wins")
        << QByteArray("Name=\"   \" LongName=\"Spot 1\"") << "My Stem.v2.gdtf"
        << ""
        << "My Stem.v2"
        << "my_stem_v2";
    QTest::newRow("no names") << QByteArray("") << "Beam.gdtf"
                              << ""
                              << "Beam"
                              << "beam";
    // For a name that starts with its only dot, std::filesystem treats the whole name as the stem,
    // so the model is ".gdtf". The id drops the leading separator.
    QTest::newRow("dot file") << QByteArray("") << ".gdtf"
                              << ""
                              << ".gdtf"
                              << "gdtf";
}

void TstGdtfImport::identity() {
    QFETCH(QByteArray, attrs);
    QFETCH(QString, file);
    QFETCH(QString, manufacturer);
    QFETCH(QString, model);
    QFETCH(QString, id);
    const fs::path path = _path(file.toStdString());
    make_archive(path, {{"description.xml",
                         description(attrs, "<DMXMode><DMXChannel Offset=\"1\"/></DMXMode>")}});
    const FixtureDef fixture = sv::parse_gdtf_fixture(path);
    QCOMPARE(QString::fromStdString(fixture.manufacturer), manufacturer);
    QCOMPARE(QString::fromStdString(fixture.model), model);
    QCOMPARE(QString::fromStdString(fixture.fixture_type_id), id);
}

void TstGdtfImport::chooses_description_member_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("model");
    // A member with "description" in its name wins over an earlier XML member, whatever its folder
    // and letter case.
    QTest::newRow("description preferred")
        << QStringList{"notes.xml", "Sub/FixtureDescription.XML"} << "Sub/FixtureDescription.XML";
    QTest::newRow("first xml otherwise")
        << QStringList{"a.txt", "notes.xml", "other.xml"} << "notes.xml";
}

void TstGdtfImport::chooses_description_member() {
    QFETCH(QStringList, names);
    QFETCH(QString, model);
    Members members;
    // Each member carries its own file name as the fixture name, so the imported model tells which
    // member was read. The order of the list is the order in the archive, which decides the "first
    // xml otherwise" row.
    for (const QString &name : names)
        members.emplace_back(name.toStdString(),
                             description("Name=\"" + name.toUtf8() + "\"",
                                         "<DMXMode><DMXChannel Offset=\"1\"/></DMXMode>"));
    const fs::path path = _path("choose.gdtf");
    make_archive(path, members);
    QCOMPARE(QString::fromStdString(sv::parse_gdtf_fixture(path).model), model);
}

void TstGdtfImport::failures_data() {
    QTest::addColumn<QByteArray>("member"); // empty: the file is plain text, not an archive
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    const QString invalid_xml = "Invalid XML inside GDTF file.";
    QTest::newRow("not a zip") << QByteArray() << ""
                               << "Invalid GDTF file (not a valid zip archive).";
    QTest::newRow("no xml member") << QByteArray("x") << "readme.txt"
                                   << "GDTF file has no XML description.";
    QTest::newRow("malformed xml")
        << QByteArray("<FixtureType><DMXMode></FixtureType>") << "description.xml" << invalid_xml;
    QTest::newRow("empty xml") << QByteArray("") << "description.xml" << invalid_xml;
    // The tags balance, so the document is well formed and is refused for its depth alone.
    QByteArray deep = QByteArray("<a>").repeated(300) + QByteArray("</a>").repeated(300);
    QTest::newRow("nested too deep") << deep << "description.xml" << invalid_xml;
    QTest::newRow("external entity")
        << QByteArray("<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                      "<FixtureType Name=\"&e;\"><DMXMode><DMXChannel "
                      "Offset=\"1\"/></DMXMode></FixtureType>")
        << "description.xml" << invalid_xml;
    // Each level repeats the one below ten times: l0 is 3 characters, l1 is 30, and l9 would be 3
    // * 10^9. A few hundred bytes of text would thus become about three billion characters if the
    // entities were expanded.
    QByteArray laughs = "<!DOCTYPE x [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY l" + QByteArray::number(i) + " \"" +
                  ("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    QTest::newRow("entity expansion")
        << laughs + "]><FixtureType Name=\"&l9;\"><DMXMode><DMXChannel "
                    "Offset=\"1\"/></DMXMode></FixtureType>"
        << "description.xml" << invalid_xml;
    // The channel has no offset, so the mode yields no rows and is passed over. Its unreadable
    // footprint is not reported in that case. The next row gives the channel an offset, and then
    // the same footprint is an error.
    QTest::newRow("no modes with rows")
        << description("Name=\"X\"", "<DMXMode DMXFootprint=\"abc\"><DMXChannel/></DMXMode>")
        << "description.xml"
        << "No importable DMX modes found in GDTF file.";
    QTest::newRow("bad footprint")
        << description("Name=\"X\"",
                       "<DMXMode DMXFootprint=\"abc\"><DMXChannel Offset=\"1\"/></DMXMode>")
        << "description.xml"
        << "Not a whole number: 'abc'";
}

void TstGdtfImport::failures() {
    QFETCH(QByteArray, member);
    QFETCH(QString, name);
    QFETCH(QString, message);
    const fs::path path = _path("broken.gdtf");
    // The empty name, not the empty member, selects the plain text file. The member may be empty
    // for a real archive too, as in the "empty xml" row.
    if (name.isEmpty()) {
        std::ofstream(path) << "just some text\n";
    } else if (!(name == "description.xml" && member.isEmpty())) {
        make_archive(path, {{name.toStdString(), member}});
    } else {
        // The "empty xml" row is stored as a single blank, so the XML reader gets whitespace with
        // no root element.
        make_archive(path, {{name.toStdString(), QByteArray(" ")}});
    }
    try {
        sv::parse_gdtf_fixture(path);
        // QFAIL returns from the test and throws nothing, so the handler below sees only what the
        // importer threw. Other exception types are not caught here and therefore do not pass as
        // the expected failure.
        QFAIL("no failure");
    } catch (const FixtureError &error) {
        QCOMPARE(error.kind(), FixtureError::Kind::Value);
        QCOMPARE(QString(error.what()), message);
    }
}

// The blanks alone fill the limit exactly, and the two tags add 27 bytes, so the member is just
// over it.
void TstGdtfImport::oversized_member_is_refused() {
    // Highly compressible, so the archive itself stays small.
    const QByteArray big =
        "<FixtureType>" + QByteArray(sv::kGdtfMaxMemberBytes, ' ') + "</FixtureType>";
    const fs::path path = _path("big.gdtf");
    make_archive(path, {{"description.xml", big}});
    // Makes sure the refusal depends on the unpacked size: the file on disk is under 1 MiB, so a
    // check of the archive's own size would not explain it.
    QVERIFY(fs::file_size(path) < 1024 * 1024);
    try {
        sv::parse_gdtf_fixture(path);
        QFAIL("no failure");
    } catch (const FixtureError &error) {
        QCOMPARE(QString(error.what()),
                 QString("GDTF description is larger than %1 bytes.").arg(sv::kGdtfMaxMemberBytes));
    }
}

// A file that is not there is reported as a filesystem_error and not as a FixtureError, so callers
// can tell an unreadable path from bad content.
void TstGdtfImport::missing_file_is_an_os_error() {
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                             sv::parse_gdtf_fixture(_path("missing.gdtf")));
}

void TstGdtfImport::expansion_is_capped_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    const auto repeated = [](const QByteArray &text, int n) { return text.repeated(n); };
    const QString mode_channels =
        QString("GDTF DMX mode 1 has more than %1 channels.").arg(sv::kGdtfMaxModeChannels);
    // Twenty thousand instances of a two-channel pixel: a few kilobytes once compressed.
    QTest::newRow("geometry references")
        << repeated("<GeometryReference Geometry=\"Pixel\"/>", 20000) +
               "<DMXMode><DMXChannel Offset=\"1,2\" Geometry=\"Head\"/>"
               "<DMXChannel Offset=\"3\" Geometry=\"Pixel\"/>"
               "<DMXChannel Offset=\"4\" Geometry=\"Pixel\"/></DMXMode>"
        << mode_channels;
    // Counts up to one more than the limit, all within a single DMXChannel, so the offsets
    // themselves must count against the mode and not only the channel elements.
    QStringList offsets;
    for (int i = 1; i <= sv::kGdtfMaxModeChannels + 1; ++i)
        offsets << QString::number(i);
    QTest::newRow("offsets of one channel")
        << "<DMXMode><DMXChannel Offset=\"" + offsets.join(',').toUtf8() + "\"/></DMXMode>"
        << mode_channels;
    // These channels have no offset and would give no rows, yet they count. The limit applies to
    // the elements as well as to what is made of them.
    QTest::newRow("channels of one mode")
        << "<DMXMode>" + repeated("<DMXChannel/>", sv::kGdtfMaxModeChannels + 1) + "</DMXMode>"
        << mode_channels;
    // Empty modes count too. Otherwise this body would end as a file with no importable modes,
    // which is a different message.
    QTest::newRow("modes")
        << repeated("<DMXMode/>", sv::kGdtfMaxDmxModes + 1)
        << QString("GDTF file has more than %1 DMX modes.").arg(sv::kGdtfMaxDmxModes);
    // Each mode also holds the channels of the modes inside it.
    QByteArray channels;
    // 1400 channels stay within the limit for one mode. Each of the 200 nested modes sees them
    // all, though, which makes 280,000 attributes, so it is the total over the whole file that has
    // to stop this.
    for (int i = 1; i <= 1400; ++i)
        channels += "<DMXChannel Offset=\"" + QByteArray::number(i) + "\"/>";
    QTest::newRow("nested modes")
        << repeated("<DMXMode>", 200) + channels + repeated("</DMXMode>", 200)
        << QString("GDTF file has more than %1 attributes.").arg(sv::kGdtfMaxAttributes);
    // Each channel's name and default are looked for in every element below it.
    QTest::newRow("nested channels")
        << "<DMXMode>" + repeated("<DMXChannel Offset=\"1\">", 240) + repeated("<x/>", 100000) +
               repeated("</DMXChannel>", 240) + "</DMXMode>"
        << QString("GDTF import needs more than %1 steps of work.").arg(sv::kGdtfMaxWorkSteps);
    // The GDTF and FixtureType elements that description() adds bring the total to two above the
    // limit.
    QTest::newRow("elements")
        << repeated("<x/>", sv::kGdtfMaxXmlElements)
        << QString("GDTF description has more than %1 elements.").arg(sv::kGdtfMaxXmlElements);
    // The span is 9223372036854775806. The second instance's coarse channel, 1 plus the span, is
    // 9223372036854775807 and still just fits a signed 64-bit integer, but its fine channel is
    // about twice that. The sum must be checked before it is made, because signed overflow is
    // undefined.
    QTest::newRow("replicated offset past 64 bits")
        << QByteArray("<GeometryReference Geometry=\"P\"/><GeometryReference Geometry=\"P\"/>"
                      "<DMXMode><DMXChannel Offset=\"1,9223372036854775806\" Geometry=\"P\"/>"
                      "</DMXMode>")
        << "GDTF replicated channel offset is larger than 9223372036854775807.";
}

void TstGdtfImport::expansion_is_capped() {
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const fs::path path = _path("bomb.gdtf");
    make_archive(path, {{"description.xml", description("Name=\"Bomb\"", body)}});
    // Keeps the rows honest: each archive has to stay small on disk, so that the limit under test
    // is the one on expansion.
    QVERIFY(fs::file_size(path) < 256 * 1024);
    try {
        const FixtureDef fixture = sv::parse_gdtf_fixture(path);
        // Reached only when no limit applied. The mode count in the message shows how far the
        // import went.
        QFAIL(qPrintable(QString("imported %1 modes").arg(fixture.modes.size())));
    } catch (const FixtureError &error) {
        QCOMPARE(error.kind(), FixtureError::Kind::Value);
        QCOMPARE(QString(error.what()), message);
    }
}

void TstGdtfImport::long_names_are_refused_data() {
    QTest::addColumn<QByteArray>("attrs");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    constexpr int max = int(sv::kGdtfMaxNameChars);
    // At the bound in characters but twice that in bytes, so this string passes only if the limit
    // counts characters. The ASCII string below is one character over.
    const QByteArray longest = QString(max, QChar(0xe9)).toUtf8(); // two bytes each
    const QByteArray over = QByteArray(max + 1, 'n');
    const QByteArray channel = "<DMXMode><DMXChannel Offset=\"1\"/></DMXMode>";
    // The lambda can use max without capturing it because max is a constexpr whose value alone is
    // needed.
    const auto longer = [](const char *what) {
        return QString("GDTF %1 is longer than %2 characters.").arg(what).arg(max);
    };
    // An empty message marks the one row that must import. It puts the longest permitted text in
    // all four places that have a limit: manufacturer, fixture, mode and attribute.
    QTest::newRow("names at the bound")
        << "Manufacturer=\"" + longest + "\" Name=\"" + longest + "\""
        << "<DMXMode Name=\"" + longest +
               "\"><DMXChannel Offset=\"1\"><LogicalChannel "
               "Attribute=\"" +
               longest + "\"/></DMXChannel></DMXMode>"
        << "";
    QTest::newRow("fixture name") << "Name=\"" + over + "\"" << channel << longer("fixture name");
    // 15 << 20 is 15,728,640 bytes. The row expects the name error, so this has to remain below
    // kGdtfMaxMemberBytes, or the size of the member would be reported first.
    QTest::newRow("fixture name of 15 MiB")
        << "Name=\"" + QByteArray(15 << 20, 'n') + "\"" << channel << longer("fixture name");
    QTest::newRow("long name taken for the model")
        << "Name=\"\" LongName=\"" + over + "\"" << channel << longer("fixture name");
    QTest::newRow("manufacturer") << "Name=\"N\" Manufacturer=\"" + over + "\"" << channel
                                  << longer("manufacturer name");
    // The first mode is valid, so the 2 in the message shows that modes are identified by
    // position, counted from 1.
    QTest::newRow("mode name") << QByteArray("Name=\"N\"")
                               << channel + "<DMXMode Name=\"" + over +
                                      "\"><DMXChannel Offset=\"1\"/></DMXMode>"
                               << longer("DMX mode 2 name");
    QTest::newRow("attribute name")
        << QByteArray("Name=\"N\"")
        << "<DMXMode><DMXChannel Offset=\"1\"><LogicalChannel Attribute=\"" + over +
               "\"/></DMXChannel></DMXMode>"
        << longer("DMX mode 1 attribute name");
}

void TstGdtfImport::long_names_are_refused() {
    QFETCH(QByteArray, attrs);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const fs::path path = _path("names.gdtf");
    make_archive(path, {{"description.xml", description(attrs, body)}});
    try {
        const FixtureDef fixture = sv::parse_gdtf_fixture(path);
        // Only the row with the empty message may get here. If that row throws instead, the
        // handler compares the error text with the empty string, and the failure output shows what
        // was refused.
        QVERIFY2(message.isEmpty(), "imported");
        const QString longest(int(sv::kGdtfMaxNameChars), QChar(0xe9));
        QCOMPARE(QString::fromStdString(fixture.manufacturer), longest);
        QCOMPARE(QString::fromStdString(fixture.model), longest);
        QCOMPARE(QString::fromStdString(fixture.modes.front().name), longest);
    } catch (const FixtureError &error) {
        QCOMPARE(error.kind(), FixtureError::Kind::Value);
        QCOMPARE(QString(error.what()), message);
    }
}

void TstGdtfImport::imports_up_to_the_caps_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("modes");
    QTest::addColumn<QString>("last"); // the last attribute of the last mode
    // Two channels per instance fill the mode exactly. Green of instance n sits on channel 2n, so
    // the last one is on the limit itself. This holds only while kGdtfMaxModeChannels is even,
    // because the halving rounds down.
    const int instances = static_cast<int>(sv::kGdtfMaxModeChannels / 2);
    QTest::newRow("channels of one mode")
        << QByteArray("<GeometryReference Geometry=\"P\"/>").repeated(instances) +
               "<DMXMode><DMXChannel Offset=\"1\" Geometry=\"P\"><LogicalChannel "
               "Attribute=\"ColorAdd_R\"/></DMXChannel><DMXChannel Offset=\"2\" "
               "Geometry=\"P\"><LogicalChannel Attribute=\"ColorAdd_G\"/></DMXChannel></DMXMode>"
        << 1 << QString("green_px%1:%2").arg(instances).arg(sv::kGdtfMaxModeChannels);
    // The modes have no names and no attributes, so each one falls back to a name made from its
    // channel number, here "channel_7".
    QTest::newRow("modes") << QByteArray("<DMXMode><DMXChannel Offset=\"7\"/></DMXMode>")
                                  .repeated(static_cast<int>(sv::kGdtfMaxDmxModes))
                           << static_cast<int>(sv::kGdtfMaxDmxModes) << "channel_7:7";
}

void TstGdtfImport::imports_up_to_the_caps() {
    QFETCH(QByteArray, body);
    QFETCH(int, modes);
    QFETCH(QString, last);
    const fs::path path = _path("large.gdtf");
    make_archive(path, {{"description.xml", description("Name=\"Large\"", body)}});
    const FixtureDef fixture = sv::parse_gdtf_fixture(path);
    QCOMPARE(static_cast<int>(fixture.modes.size()), modes);
    // Attributes are sorted by channel, so the last one holds the highest channel of the mode.
    // Reading it also proves that the end of the list was kept and not cut off.
    const sv::AttrDef &attr = fixture.modes.back().attrs.back();
    QCOMPARE(QString("%1:%2").arg(QString::fromStdString(attr.attr)).arg(*attr.coarse), last);
}

void TstGdtfImport::real_archives_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("modes"); // as summary() prints them
    // 8-bit channels only; tilt's default 32767/2 reads as 127, pan's 32768/2 as 128.
    QTest::newRow("ACME AE-610 BEAM")
        << "ACME@ACME_AE-610_BEAM@ACME_AE-610_BEAM.gdtf"
        << "ACME"
        << "ACME AE-610 BEAM"
        << "acme_acme_ae_610_beam"
        << "Mode 1 12 DMX|12|pan:1:2:128;tilt:3:4:127;pt_speed:5:-:0;intensity:6:-:0;"
           "shutter:7:-:12;color1:8:-:0;gobo1:9:-:0;prism1:10:-:0;prism1pos:11:-:0;"
           "lampcontrol:12:-:0";
    // No DMXFootprint: the counts come from the highest channel. 16-bit pan, tilt and more in
    // the extended mode; defaults from the channel functions.
    QTest::newRow("SGM G-7 Spot")
        << "SGM_Light@G-7_Spot@Rev_A.gdtf"
        << "SGM Light"
        << "G-7 Spot"
        << "sgm_light_g_7_spot"
        << "Standard|22|shutter:1:-:8;intensity:2:-:0;cyan:3:-:0;magenta:4:-:0;yellow:5:-:0;"
           "cto:6:-:0;color1:7:-:0;pan:8:9:128;tilt:10:11:128;gobo1:12:-:0;"
           "gobo1wheelindex:13:14:0;gobo2:15:-:0;iris:16:-:0;prism1:17:-:0;frost1:18:-:0;"
           "zoom:19:-:0;focus:20:-:0;reserved:21:-:0;function:22:-:0\n"
           "Extended|29|shutter:1:-:8;intensity:2:3:0;cyan:4:5:0;magenta:6:7:0;yellow:8:9:0;"
           "cto:10:11:0;color1:12:-:0;pan:13:14:128;tilt:15:16:128;gobo1:17:-:0;"
           "gobo1wheelindex:18:19:0;gobo2:20:-:0;iris:21:-:0;prism1:22:-:0;frost1:23:-:0;"
           "zoom:24:25:0;focus:26:27:0;reserved:28:-:0;function:29:-:0";
}

void TstGdtfImport::real_archives() {
    QFETCH(QString, file);
    QFETCH(QString, manufacturer);
    QFETCH(QString, model);
    QFETCH(QString, id);
    QFETCH(QString, modes);
    // The environment variable and the compile-time macro share a name. The variable wins whenever
    // it is set, even to an empty value, so a run can point at another directory without a
    // rebuild.
    const QString dir = qEnvironmentVariableIsSet("SV_GDTF_DATA_DIR")
                            ? qEnvironmentVariable("SV_GDTF_DATA_DIR")
                            : QString(SV_GDTF_DATA_DIR);
    const QString path = QDir(dir).filePath(file);
    // The archives are outside the test's control, so a missing one skips its row and does not
    // fail it.
    if (!QFileInfo::exists(path))
        QSKIP(qPrintable("no GDTF archive at " + path));
    const FixtureDef fixture = sv::parse_gdtf_fixture(path.toStdString());
    QCOMPARE(QString::fromStdString(fixture.manufacturer), manufacturer);
    QCOMPARE(QString::fromStdString(fixture.model), model);
    QCOMPARE(QString::fromStdString(fixture.fixture_type_id), id);
    QCOMPARE(summary(fixture), modes);
    // What the import makes of a real fixture passes the library's own validation.
    QCOMPARE(sv::validate_library(fixture), std::nullopt);
}

void TstGdtfImport::first_int_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");
    // The first run of digits counts, together with a sign directly in front of it. In "--5" only
    // the second minus belongs to the number, and "5-3" ends at 5. Reading stops at the first
    // character that is not a digit, so "1e3" is 1 and "0x1F" is 0. An empty second column means
    // no number was found.
    const char *rows[][2] = {{"128/1", "128"}, {"a-5", "-5"},  {"--5", "-5"}, {"+5", "5"},
                             {"5-3", "5"},     {"12.7", "12"}, {"1e3", "1"},  {"0x1F", "0"},
                             {"abc", ""},      {"", ""}};
    for (const auto &row : rows)
        QTest::addRow("%s", row[0]) << QString(row[0]) << QString(row[1]);
}

void TstGdtfImport::first_int() {
    QFETCH(QString, text);
    QFETCH(QString, value);
    const auto n = sv::internal::first_int(text.toStdString());
    // No result becomes a null QString, which compares equal to the empty text in the table. A
    // result of 0 prints as "0", so the two cases stay apart.
    QCOMPARE(n ? QString::number(*n) : QString(), value);
}

void TstGdtfImport::default_8bit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value"); // -1: nothing
    // Values up to 255 are kept as they are, even in "1/2". The 16-bit rows fit 65535 scaled onto
    // 255, which is division by 257 with rounding: 385 / 257 = 1.498 gives 1, 386 / 257 = 1.502
    // gives 2, and 32768 / 257 = 127.502 gives 128. Division by 256 would round 385 up to 2.
    // Negative values end at 0 and huge ones at 255.
    const std::pair<const char *, int> rows[] = {{"0/1", 0},       {"1/2", 1},
                                                 {"128/1", 128},   {"255/1", 255},
                                                 {"256/2", 1},     {"300", 1},
                                                 {"385/2", 1},     {"386/2", 2},
                                                 {"32767/2", 127}, {"32768/2", 128},
                                                 {"65535/2", 255}, {"16777215/3", 255},
                                                 {"-5", 0},        {"99999999999999999999", 255},
                                                 {"none", -1},     {"", -1}};
    for (const auto &[text, value] : rows)
        QTest::addRow("%s", text) << QString(text) << value;
}

void TstGdtfImport::default_8bit() {
    QFETCH(QString, text);
    QFETCH(int, value);
    const auto n = sv::internal::parse_default_8bit(text.toStdString());
    // -1 can stand for no value because results lie between 0 and 255; even "-5" gives 0.
    QCOMPARE(n ? *n : -1, value);
}

void TstGdtfImport::offsets_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("offsets");
    QTest::addColumn<QString>("logged");
    // Commas, semicolons, slashes and blanks all separate. With a dot, only the part after it
    // counts: "2.3" is channel 3. Gaps between separators and numbers below 1 are dropped without
    // a log entry, while a token that cannot be read is logged; "5." leaves an empty token and so
    // is logged. Repeats are kept here and merged later by the import, as its "1,1,2" row shows.
    const char *rows[][3] = {{"1,2", "1,2", ""},
                             {"1;2/3 4", "1,2,3,4", ""},
                             {"  5 , 6  ", "5,6", ""},
                             {"1,,2", "1,2", ""},
                             {"2.3,2.4", "3,4", ""},
                             {"0,1", "1", ""},
                             {"-1,3", "3", ""},
                             {"3,3", "3,3", ""},
                             {"1_0", "10", ""},
                             {",1,", "1", ""},
                             {"x,2", "2", "debug|Cannot parse channel offset token 'x'"},
                             {"5.", "", "debug|Cannot parse channel offset token ''"},
                             {"", "", ""}};
    for (const auto &row : rows)
        QTest::addRow("%s", row[0]) << QString(row[0]) << QString(row[1]) << QString(row[2]);
}

void TstGdtfImport::offsets() {
    QFETCH(QString, text);
    QFETCH(QString, offsets);
    QFETCH(QString, logged);
    // Must be in place before parse_offsets runs, or the messages would be missed.
    LogCapture log("core.fixture_builder");
    QStringList got;
    for (auto o : sv::internal::parse_offsets(text.toStdString()))
        got << QString::number(o);
    QCOMPARE(got.join(','), offsets);
    // Rows with nothing in the third column demand an empty log, so values that are dropped
    // quietly must stay quiet.
    QCOMPARE(log.records(), logged.isEmpty() ? QStringList() : QStringList{logged});
}

void TstGdtfImport::channel_attribute_and_default() {
    // Returns the owned tree of a single channel. Each assignment to c below frees the previous
    // tree, so no reference into it may be kept across cases.
    const auto channel = [](const char *xml) {
        return sv::internal::parse_xml_document(QByteArray(xml), sv::kGdtfMaxXmlDepth);
    };
    using sv::internal::extract_gdtf_attr_name;
    using sv::internal::extract_gdtf_default;
    // An empty Attribute is passed over in favour of AttributeName on the same element.
    auto c = channel(
        "<DMXChannel><LogicalChannel Attribute=\"\" AttributeName=\"Dimmer\"/></DMXChannel>");
    QCOMPARE(extract_gdtf_attr_name(*c), std::string("Dimmer"));
    // An Attribute of blanks is not empty, so "Skip" is not consulted. It trims to nothing, and
    // the search goes on to the next LogicalChannel before it would settle for the channel's own
    // Name.
    c = channel("<DMXChannel Name=\"Own\"><LogicalChannel Attribute=\"  \" AttributeName=\"Skip\"/>"
                "<LogicalChannel Attribute=\"Second\"/></DMXChannel>");
    QCOMPARE(extract_gdtf_attr_name(*c), std::string("Second"));
    // With no usable LogicalChannel the ChannelFunction inside it is next, still ahead of the
    // channel's own Name. The result is trimmed.
    c = channel("<DMXChannel Name=\"Own\"><LogicalChannel Attribute=\"  \" AttributeName=\"Skip\">"
                "<ChannelFunction Attribute=\" Func \"/></LogicalChannel></DMXChannel>");
    QCOMPARE(extract_gdtf_attr_name(*c), std::string("Func"));
    c = channel("<DMXChannel Name=\"  Own name \"/>");
    QCOMPARE(extract_gdtf_attr_name(*c), std::string("Own name"));
    // No name at all gives an empty string. The import then builds one from the offset, like
    // "channel_5" in the mode rows.
    c = channel("<DMXChannel/>");
    QCOMPARE(extract_gdtf_attr_name(*c), std::string());

    // A default of 0 is a found value and ends the search. Testing the number for truth instead of
    // testing the optional would wrongly go on to the 9 below.
    c = channel("<DMXChannel Default=\"0/1\"><LogicalChannel Default=\"9/1\"/></DMXChannel>");
    QCOMPARE(extract_gdtf_default(*c), std::optional<int>(0));
    // A Default with no number in it does not end the search. DMXFrom on the same element is tried
    // next, before any child element.
    c = channel("<DMXChannel Default=\"none\" DMXFrom=\"7/1\"><LogicalChannel "
                "Default=\"9/1\"/></DMXChannel>");
    QCOMPARE(extract_gdtf_default(*c), std::optional<int>(7));
    c = channel("<DMXChannel><LogicalChannel><ChannelFunction "
                "DMXFrom=\"256/2\"/></LogicalChannel></DMXChannel>");
    QCOMPARE(extract_gdtf_default(*c), std::optional<int>(1));
    // The reader reports that nothing was given and leaves it to the import to choose a value by
    // attribute, such as 128 for pan.
    c = channel("<DMXChannel/>");
    QCOMPARE(extract_gdtf_default(*c), std::optional<int>());
}

void TstGdtfImport::fixture_node_and_namespaces() {
    using namespace sv::internal;
    auto doc = parse_xml_document("<g:FixtureType xmlns:g=\"urn:gdtf\" "
                                  "Name=\"Root\"><g:FixtureType Name=\"Inner\"/></g:FixtureType>",
                                  sv::kGdtfMaxXmlDepth);
    // The prefix is replaced by the namespace in braces, so tags compare the same whatever prefix
    // a file uses.
    QCOMPARE(doc->tag, std::string("{urn:gdtf}FixtureType"));
    // The root is itself a candidate and wins over a FixtureType nested inside it. The search on
    // the next line likewise includes the starting element and matches by local name, hence two
    // hits.
    QCOMPARE(pick_fixture_node(*doc).attribute_or_empty("Name"), std::string("Root"));
    QCOMPARE(find_all(*doc, "FixtureType").size(), std::size_t(2));
    doc = parse_xml_document("<GDTF><X/><FixtureType Name=\"A\"/><FixtureType Name=\"B\"/></GDTF>",
                             sv::kGdtfMaxXmlDepth);
    QCOMPARE(pick_fixture_node(*doc).attribute_or_empty("Name"), std::string("A"));
    doc = parse_xml_document("<GDTF/>", sv::kGdtfMaxXmlDepth);
    // Compares addresses: with no FixtureType the root itself is returned, by reference into the
    // tree and not as a copy. The document therefore has to outlive the node picked from it.
    QCOMPARE(&pick_fixture_node(*doc), doc.get());
    QCOMPARE(local_tag_of("{ns}DMXChannel"), std::string("DMXChannel"));
    // The tag is cut after the first closing brace, so later braces stay in the name, and a tag
    // that ends with the brace has an empty local name.
    QCOMPARE(local_tag_of("a}b}c"), std::string("b}c"));
    QCOMPARE(local_tag_of("a}"), std::string());
}

// Runs with a QCoreApplication, so no display is needed. The moc output has to be included below
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TstGdtfImport)
#include "tst_gdtf_import.moc"
