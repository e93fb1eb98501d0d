// Intensity mask records (lenient JSON reading, writing, list conversions) and the attenuation
// rule for one and several masks.

#include "core/json_write.h"
#include "shared/lighting/intensity_masks.h"
#include "support/log_capture.h"

#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <limits>

using sv::IntensityMask;
using sv::json::Json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bad text here is a mistake in the test data, so it aborts the whole program instead of failing
// one row. The value is therefore present at the return.
Json parse(const QByteArray &text) {
    auto value = sv::json::parse(text.toStdString());
    if (!value)
        qFatal("bad JSON in test data: %s", text.constData());
    return *value;
}

// A drawn id is eight lowercase hexadecimal digits. The pattern is static, so it is built once.
bool is_new_id(const std::string &id) {
    static const QRegularExpression pattern("^[0-9a-f]{8}$");
    return pattern.match(QString::fromStdString(id)).hasMatch();
}

// Mask A of the attenuation table: half-sizes 0.25 and 0.125, inner edge 0.5.
IntensityMask mask_a() {
    // Centre, rotation and name keep their defaults. At (0.6875, 0.5) the distance is 0.1875 /
    // 0.25 = 0.75 of the half-width, and the ramp gives (1 - 0.75) / 0.5 = 0.5. Many tests below
    // use this point.
    return IntensityMask{.id = "a", .width = 0.5, .height = 0.25, .feather = 0.5};
}

} // namespace

// The first group covers reading and writing of records, the second the attenuation rule. The last
// test joins them: it reads masks from JSON and then attenuates with them.
class TstIntensityMasks : public QObject {
    Q_OBJECT
private slots:
    void new_ids();
    void from_dict_data();
    void from_dict();
    void from_dict_rejects_non_objects();
    void to_dict_and_round_trip();
    void masks_from_json_data();
    void masks_from_json();
    void sizes_bounded_data();
    void sizes_bounded();

    void attenuation_data();
    void attenuation();
    void several_masks();
    void infinite_rotation_fails_unless_an_earlier_mask_is_full();
    void unreadable_rotation_from_json_attenuates();
};

void TstIntensityMasks::new_ids() {
    const IntensityMask first;
    const IntensityMask second;
    QVERIFY(is_new_id(first.id));
    QVERIFY(is_new_id(second.id));
    QVERIFY(first.id != second.id);
    // Positional initialisation relies on `id` being the first member, and the designated form on
    // the others keeping their defaults. Moving members would break such uses.
    QCOMPARE(IntensityMask{"m1"}.id, std::string("m1"));
    QCOMPARE(IntensityMask{.name = "n"}.cx, 0.5);
}

void TstIntensityMasks::from_dict_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("id"); // "<new>": a freshly drawn id
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<double>>("numbers"); // cx, cy, width, height, rotation, feather
    QTest::addColumn<QStringList>("warnings");

    // The order matches the `numbers` column and the list built in from_dict(); `with` replaces
    // one entry by its index, so with(4, 1.0) means a rotation of 1.
    const QList<double> defaults{0.5, 0.5, 0.15, 0.1, 0.0, 0.3};
    const auto with = [&](int field, double value) {
        QList<double> n = defaults;
        n[field] = value;
        return n;
    };

    QTest::addRow("empty") << QByteArray("{}") << "<new>"
                           << "" << defaults << QStringList();
    // A key that is present but null counts as an id, in contrast to the row above, where the
    // missing key leads to a drawn one.
    QTest::addRow("null id is the text None") << QByteArray(R"({"id": null})") << "None"
                                              << "" << defaults << QStringList();
    QTest::addRow("numbers as id and name") << QByteArray(R"({"id": 5, "name": 7})") << "5"
                                            << "7" << defaults << QStringList();
    // The unknown key `extra` is dropped without a warning.
    QTest::addRow("complete")
        << QByteArray(R"({"id": "m1", "name": "Desk", "cx": 0.1, "cy": 0.2, "width": 0.3,
                      "height": 0.4, "rotation": 45, "feather": 0.6, "extra": [1]})")
        << "m1"
        << "Desk" << QList<double>{0.1, 0.2, 0.3, 0.4, 45.0, 0.6} << QStringList();
    QTest::addRow("numeric text") << QByteArray(R"({"id": "m", "cx": " 0.25 "})") << "m"
                                  << "" << with(0, 0.25) << QStringList();
    QTest::addRow("true as a number") << QByteArray(R"({"id": "m", "rotation": true})") << "m"
                                      << "" << with(4, 1.0) << QStringList();
    QTest::addRow("integer") << QByteArray(R"({"id": "m", "cx": 1})") << "m"
                             << "" << with(0, 1.0) << QStringList();
    // The warning shows the id as the record has it, None when missing, and not the id that was
    // drawn for the mask. Text ids appear in quotes, numeric ones without, as the rows below show.
    QTest::addRow("text that is no number, no id")
        << QByteArray(R"({"cx": "left"})") << "<new>"
        << "" << defaults << QStringList{"warning|Mask None has invalid cx='left', using 0.5"};
    QTest::addRow("null width") << QByteArray(R"({"id": "m1", "width": null})") << "m1"
                                << "" << defaults
                                << QStringList{
                                       "warning|Mask 'm1' has invalid width=None, using 0.15"};
    // The keys are deliberately out of order in the record: the warnings must follow the order cy,
    // rotation, feather, not the order of the keys.
    QTest::addRow("warnings in field order")
        << QByteArray(R"({"feather": {}, "id": 3, "rotation": [1], "cy": "x"})") << "3"
        << "" << defaults
        << QStringList{"warning|Mask 3 has invalid cy='x', using 0.5",
                       "warning|Mask 3 has invalid rotation=[1], using 0.0",
                       "warning|Mask 3 has invalid feather={}, using 0.3"};
    // A feather out of range is brought into 0..1 without a warning. Only a value that does not
    // read as a number falls back to 0.3 with one.
    QTest::addRow("feather above 1") << QByteArray(R"({"id": "m", "feather": 2})") << "m"
                                     << "" << with(5, 1.0) << QStringList();
    QTest::addRow("feather below 0") << QByteArray(R"({"id": "m", "feather": -0.5})") << "m"
                                     << "" << with(5, 0.0) << QStringList();
    // For feather a NaN counts as readable and becomes 1, again silently; for rotation the same
    // text is refused further down.
    QTest::addRow("feather NaN") << QByteArray(R"({"id": "m", "feather": "nan"})") << "m"
                                 << "" << with(5, 1.0) << QStringList();
    QTest::addRow("feather -inf") << QByteArray(R"({"id": "m", "feather": "-inf"})") << "m"
                                  << "" << with(5, 0.0) << QStringList();
    QTest::addRow("feather null") << QByteArray(R"({"id": "m", "feather": null})") << "m"
                                  << "" << defaults
                                  << QStringList{
                                         "warning|Mask 'm' has invalid feather=None, using 0.3"};
    // Sizes are not bounded on reading. The attenuation rows show that a mask with a negative size
    // simply gives 0.
    QTest::addRow("negative width stored") << QByteArray(R"({"id": "m", "width": -0.2})") << "m"
                                           << "" << with(2, -0.2) << QStringList();
    QTest::addRow("infinite centre stored") << QByteArray(R"({"id": "m", "cx": "inf"})") << "m"
                                            << "" << with(0, kInf) << QStringList();
    // A rotation that is not finite would make every attenuation of the mask fail (infinity) or
    // dim every point fully (NaN): it reads as unreadable.
    QTest::addRow("infinite rotation")
        << QByteArray(R"({"id": "m", "rotation": "inf"})") << "m"
        << "" << defaults << QStringList{"warning|Mask 'm' has invalid rotation='inf', using 0.0"};
    // Surrounding spaces and the long spelling are understood, and the warning quotes the text
    // unchanged, spaces included.
    QTest::addRow("negative infinite rotation")
        << QByteArray(R"({"id": "m", "rotation": " -Infinity "})") << "m"
        << "" << defaults
        << QStringList{"warning|Mask 'm' has invalid rotation=' -Infinity ', using 0.0"};
    QTest::addRow("NaN rotation") << QByteArray(R"({"id": "m", "rotation": "nan"})") << "m"
                                  << "" << defaults
                                  << QStringList{
                                         "warning|Mask 'm' has invalid rotation='nan', using 0.0"};
    // Being finite is the only demand on a rotation; its size does not matter.
    QTest::addRow("large finite rotation stored")
        << QByteArray(R"({"id": "m", "rotation": 1e300})") << "m"
        << "" << with(4, 1e300) << QStringList();
}

void TstIntensityMasks::from_dict() {
    QFETCH(QByteArray, input);
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QList<double>, numbers);
    QFETCH(QStringList, warnings);

    // The capture has to exist before the record is read, as the warnings are raised during
    // from_dict.
    sv::test::LogCapture log("core.intensity_masks");
    const IntensityMask mask = IntensityMask::from_dict(parse(input));
    if (id == "<new>")
        QVERIFY2(is_new_id(mask.id), mask.id.c_str());
    else
        QCOMPARE(QString::fromStdString(mask.id), id);
    QCOMPARE(QString::fromStdString(mask.name), name);
    const QList<double> got{mask.cx, mask.cy, mask.width, mask.height, mask.rotation, mask.feather};
    QCOMPARE(got, numbers);
    // Rows without warnings compare against an empty list, so an unexpected warning fails them
    // too.
    QCOMPARE(log.records(), warnings);
}

void TstIntensityMasks::from_dict_rejects_non_objects() {
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, IntensityMask::from_dict(Json::array()));
}

void TstIntensityMasks::to_dict_and_round_trip() {
    // The exact text fixes the order of the keys and the way numbers are written: a rotation of
    // zero comes out as 0.0, not 0.
    const Json d = IntensityMask{.id = "m1"}.to_dict();
    QCOMPARE(QString::fromStdString(sv::json::dump_compact(d)),
             QString(R"({"id":"m1","name":"","cx":0.5,"cy":0.5,"width":0.15,"height":0.1,)"
                     R"("rotation":0.0,"feather":0.3})"));
    // No masks must still give an empty array, not null.
    QVERIFY(sv::masks_to_json({}).is_array());
    QVERIFY(sv::masks_to_json({}).empty());

    // The first record has whole numbers where the mask holds doubles, so the round trip shows
    // what becomes of them: equal in value, but written with a fraction, 1 as 1.0.
    const Json stored = parse(R"([{"id": "a", "name": "Desk", "cx": 1, "cy": 0.25, "width": 0.5,
        "height": 0.125, "rotation": -30, "feather": 0}, {"id": "b", "name": "", "cx": 0.5,
        "cy": 0.5, "width": 0.15, "height": 0.1, "rotation": 0.0, "feather": 0.3}])");
    const Json written = sv::masks_to_json(sv::masks_from_json(stored));
    QCOMPARE(written, stored); // numerically equal, keys in the same order
    QVERIFY(written[0]["cx"].is_number_float());
    QCOMPARE(QString::fromStdString(sv::json::dump_compact(written[0])),
             QString(R"({"id":"a","name":"Desk","cx":1.0,"cy":0.25,"width":0.5,"height":0.125,)"
                     R"("rotation":-30.0,"feather":0.0})"));
}

// Entries that are not objects are skipped and the rest keep their order. Null and an empty object
// both stand for no masks.
void TstIntensityMasks::masks_from_json_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("ids");
    QTest::addRow("objects among other values")
        << QByteArray(R"([{"id": "a"}, 5, "x", null, [1], {"id": "b"}])") << QStringList{"a", "b"};
    QTest::addRow("null") << QByteArray("null") << QStringList();
    QTest::addRow("empty") << QByteArray("[]") << QStringList();
    QTest::addRow("empty object") << QByteArray("{}") << QStringList();
}

void TstIntensityMasks::masks_from_json() {
    QFETCH(QByteArray, data);
    QFETCH(QStringList, ids);
    sv::test::LogCapture log("core.intensity_masks");
    QStringList got;
    for (const IntensityMask &mask : sv::masks_from_json(parse(data)))
        got << QString::fromStdString(mask.id);
    QCOMPARE(got, ids);
    // Skipping an entry is silent.
    QCOMPARE(log.records(), QStringList());
    // An object is accepted in place of a list only when it is empty. The check does not depend on
    // the row and is repeated for each.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, sv::masks_from_json(parse(R"({"a": 1})")));
}

void TstIntensityMasks::sizes_bounded_data() {
    QTest::addColumn<int>("masks");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("refusal"); // empty: taken
    const int max = int(sv::kMaxMasksPerZone);
    const int chars = int(sv::kMaxMaskTextChars);
    // Only the first placeholder is filled here. The second stays in the text until a row adds the
    // actual length with another arg().
    const QString long_name = QString("An intensity mask name may be at most %1 characters long "
                                      "(got %2).")
                                  .arg(chars);
    QTest::addRow("as many masks as a zone may hold") << max << "n"
                                                      << ""
                                                      << "";
    QTest::addRow("one mask more")
        << max + 1 << "n"
        << ""
        << QString("A zone may hold at most %1 intensity masks (got %2).").arg(max).arg(max + 1);
    // The character takes two bytes in UTF-8, so this name has twice as many bytes as the limit
    // has characters. It passes only if characters are counted.
    QTest::addRow("the longest name, in two-byte characters")
        << 1 << QString(chars, QChar(0xe9)) << ""
        << "";
    QTest::addRow("a name one character longer")
        << 1 << QString(chars + 1, QChar('n')) << "" << long_name.arg(chars + 1);
    // 15 << 20 is 15728640 characters. Such a name must get the ordinary refusal, with its real
    // length in the message.
    QTest::addRow("a name of 15 MiB")
        << 1 << QString(15 << 20, QChar('n')) << "" << long_name.arg(15 << 20);
    QTest::addRow("an id one character longer")
        << 1 << "n" << QString(chars + 1, QChar('i'))
        << QString("An intensity mask id may be at most %1 characters long (got %2).")
               .arg(chars)
               .arg(chars + 1);
}

void TstIntensityMasks::sizes_bounded() {
    QFETCH(int, masks);
    QFETCH(QString, name);
    QFETCH(QString, id);
    QFETCH(QString, refusal);
    Json list = Json::array();
    for (int i = 0; i < masks; ++i) {
        Json mask = {{"name", name.toStdString()}};
        // The id is left out when the row gives none, so an empty column stands for a missing key
        // and not for an empty id.
        if (!id.isEmpty())
            mask["id"] = id.toStdString();
        list.push_back(std::move(mask));
    }
    try {
        const std::vector<IntensityMask> read = sv::masks_from_json(list);
        // Reached only when the list was taken, so a row that expects a refusal fails here.
        QVERIFY2(refusal.isEmpty(), "taken");
        QCOMPARE(int(read.size()), masks);
        QCOMPARE(QString::fromStdString(read.back().name), name);
    } catch (const std::invalid_argument &error) {
        // When a row expects no refusal, the text is compared with an empty string and the test
        // fails, showing the message.
        QCOMPARE(QString::fromUtf8(error.what()), refusal);
    }
}

void TstIntensityMasks::attenuation_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<double>("rotation");
    QTest::addColumn<double>("feather");
    QTest::addColumn<double>("nx");
    QTest::addColumn<double>("ny");
    QTest::addColumn<double>("expected");

    const auto a = [](const char *name, double nx, double ny, double expected) {
        QTest::addRow("A %s", name) << 0.5 << 0.25 << 0.0 << 0.5 << nx << ny << expected;
    };
    // The distance is measured in half-sizes: 0 at the centre, 0.5 at the inner edge, 1 on the
    // outer edge. For x = 0.625 it is 0.125 / 0.25 = 0.5, still full; from there the value falls
    // evenly to 0 at x = 0.75.
    a("centre", 0.5, 0.5, 1.0);
    a("inner edge", 0.625, 0.5, 1.0);
    a("mid-border along x", 0.6875, 0.5, 0.5);
    a("mid-border along y", 0.5, 0.59375, 0.5);
    a("on the edge: ramp end", 0.75, 0.5, 0.0);
    a("just outside", 0.7500001, 0.5, 0.0);
    // A NaN coordinate gives the full value, while a NaN width further down gives 0. Rewriting a
    // comparison in the rule can easily swap these results.
    a("NaN point", kNaN, 0.5, 1.0);

    const auto feathered = [](const char *name, double feather, double nx, double expected) {
        QTest::addRow("A feather %s", name)
            << 0.5 << 0.25 << 0.0 << feather << nx << 0.5 << expected;
    };
    // Without a feather there is no ramp, and a point exactly on the edge still gets the full
    // value; with mask A's feather the same point gets 0.
    feathered("0 on the edge", 0.0, 0.75, 1.0);
    feathered("0 just outside", 0.0, 0.7500001, 0.0);
    feathered("-2 inside", -2.0, 0.74, 1.0);
    // These masks are built directly and not read from JSON, so the limits on feather must hold in
    // the attenuation itself. With 7 taken as 1 the ramp starts at the centre: (1 - 0.5) / 1 =
    // 0.5.
    feathered("7 as 1", 7.0, 0.625, 0.5);
    feathered("NaN as 1", kNaN, 0.625, 0.5);

    const auto rotated = [](const char *name, double rotation, double nx, double ny,
                            double expected) {
        QTest::addRow("rotated %s", name) << 0.5 << 0.25 << rotation << 0.5 << nx << ny << expected;
    };
    // Turned by 90 degrees, the half-width of 0.25 lies along y: 0.1875 / 0.25 = 0.75 gives 0.5.
    // Along x the half-height of 0.125 now counts, so the same step of 0.1875 is at 1.5 and
    // outside.
    rotated("90, width along y", 90.0, 0.5, 0.6875, 0.5);
    rotated("90, height along x", 90.0, 0.59375, 0.5, 0.5);
    rotated("90, outside along x", 90.0, 0.6875, 0.5, 0.0);
    rotated("NaN: full everywhere", kNaN, 0.0, 0.0, 1.0);

    const auto diagonal = [](const char *name, double rotation, double nx, double ny,
                             double expected) {
        QTest::addRow("diagonal %s", name) << 0.5 << 0.1 << rotation << 0.0 << nx << ny << expected;
    };
    // The mask is long and thin, with half-sizes 0.25 and 0.05 and no feather. The step (0.125,
    // 0.125) is about 0.177 long: inside along the width, outside across it. A positive rotation
    // must turn the width towards growing x and y, and a wrong sign would swap the results for 45
    // and -45.
    diagonal("45 up-right", 45.0, 0.625, 0.625, 1.0);
    diagonal("45 down-left", 45.0, 0.375, 0.375, 1.0);
    diagonal("45 across", 45.0, 0.625, 0.375, 0.0);
    diagonal("-45 up-right", -45.0, 0.625, 0.625, 0.0);
    diagonal("-45 across", -45.0, 0.625, 0.375, 1.0);

    QTest::addRow("zero width at its centre") << 0.0 << 0.25 << 0.0 << 0.5 << 0.5 << 0.5 << 0.0;
    QTest::addRow("negative height at its centre")
        << 0.5 << -0.25 << 0.0 << 0.5 << 0.5 << 0.5 << 0.0;
    QTest::addRow("NaN width") << kNaN << 0.25 << 0.0 << 0.5 << 0.5 << 0.5 << 0.0;
    // The step of 99.5 divided by an infinite half-width is 0, so the mask covers every x and only
    // the height limits it.
    QTest::addRow("infinite width: ratio 0 along x")
        << kInf << 0.25 << 0.0 << 0.5 << 100.0 << 0.5 << 1.0;
}

void TstIntensityMasks::attenuation() {
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(double, rotation);
    QFETCH(double, feather);
    QFETCH(double, nx);
    QFETCH(double, ny);
    QFETCH(double, expected);

    const IntensityMask mask{
        .width = width, .height = height, .rotation = rotation, .feather = feather};
    const double att = sv::single_mask_attenuation(mask, nx, ny);
    // For doubles QCOMPARE allows a tiny relative difference, which the rotated rows need because
    // the cosine of 90 degrees is not exactly 0 in floating point.
    QCOMPARE(att, expected);
    // A list of one mask must give the same value as the mask alone.
    QCOMPARE(sv::compute_mask_attenuation({mask}, nx, ny), expected);
}

void TstIntensityMasks::several_masks() {
    // No masks means 0, not the full value.
    QCOMPARE(sv::compute_mask_attenuation({}, 0.5, 0.5), 0.0);
    const IntensityMask def;
    QCOMPARE(sv::compute_mask_attenuation({def}, 0.5, 0.5), 1.0);
    // The default mask has a half-width of 0.075, so a step of 0.1 is already outside.
    QCOMPARE(sv::compute_mask_attenuation({def}, 0.6, 0.5), 0.0);

    IntensityMask far = mask_a();
    // With its centre at 5 this mask gives 0 at the query and must not lower the result of the
    // other one.
    far.cx = 5.0;
    QCOMPARE(sv::compute_mask_attenuation({far, mask_a()}, 0.6875, 0.5), 0.5);

    // The strongest mask wins, whatever its place.
    IntensityMask soft = mask_a();
    soft.feather = 1.0; // 0.25 at d = 0.75
    // Both orders are tried, so neither the first nor the last mask can win by place. The result
    // is the larger value, 0.5, and not the sum of 0.25 and 0.5.
    QCOMPARE(sv::compute_mask_attenuation({soft, mask_a()}, 0.6875, 0.5), 0.5);
    QCOMPARE(sv::compute_mask_attenuation({mask_a(), soft}, 0.6875, 0.5), 0.5);
    QCOMPARE(sv::compute_mask_attenuation({soft}, 0.6875, 0.5), 0.25);
}

void TstIntensityMasks::infinite_rotation_fails_unless_an_earlier_mask_is_full() {
    IntensityMask broken = mask_a();
    broken.rotation = kInf;
    // Mask A gives 1 at its centre, the highest value possible, so the search ends there and the
    // broken mask is never evaluated.
    QCOMPARE(sv::compute_mask_attenuation({mask_a(), broken}, 0.5, 0.5), 1.0);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             sv::compute_mask_attenuation({broken, mask_a()}, 0.5, 0.5));
    // Away from the centre mask A gives only 0.5. A later mask could be stronger, so the broken
    // one is evaluated and throws. Dropping the early end, or ending it below 1, would change one
    // of these results.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             sv::compute_mask_attenuation({mask_a(), broken}, 0.6875, 0.5));
}

void TstIntensityMasks::unreadable_rotation_from_json_attenuates() {
    // Mask A as stored with a rotation that does not read as a finite number: it behaves as A.
    const auto masks = sv::masks_from_json(parse(R"([
        {"id": "inf", "width": 0.5, "height": 0.25, "feather": 0.5, "rotation": "-inf"},
        {"id": "nan", "width": 0.5, "height": 0.25, "feather": 0.5, "rotation": "NaN"}])"));
    QCOMPARE(masks.size(), std::size_t(2));
    for (const IntensityMask &mask : masks) {
        QCOMPARE(sv::compute_mask_attenuation({mask}, 0.6875, 0.5), 0.5);
        // The point is 0.4 / 0.25 = 1.6 half-widths away and must give 0. A NaN rotation kept from
        // the record would give 1 here, as everywhere, so this is the check that tells the two
        // apart.
        QCOMPARE(sv::compute_mask_attenuation({mask}, 0.9, 0.9), 0.0);
    }
}

// No application object is created, so nothing in these tests may depend on one. The include below
// brings in the moc output for the class defined in this source file.
QTEST_APPLESS_MAIN(TstIntensityMasks)
#include "tst_intensity_masks.moc"
