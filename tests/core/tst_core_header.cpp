// The core module's umbrella header offers the lighting operations under their own names.

#include "core/core.h"

#include <QTest>

#include <utility>

class TstCoreHeader : public QObject {
    Q_OBJECT
private slots:
    void names_reachable();
};

void TstCoreHeader::names_reachable() {
    const sv::json::Json catalog = sv::json::Json::object();
    QCOMPARE(QString::fromStdString(sv::fixture_label(catalog, "unknown.type")),
             QString("unknown.type"));
    const sv::IntensityMask mask{};
    QCOMPARE(sv::compute_mask_attenuation({mask}, 0.5, 0.5), 1.0);
    QCOMPARE(sv::masks_from_json(sv::masks_to_json({mask})).size(), std::size_t(1));
    QVERIFY(sv::compute_transforms_from_calib_data(sv::json::Json::object()).empty());
    // One triangle that doubles every coordinate: both names map a point inside it alike.
    const sv::json::Json doubling = sv::json::Json::parse(
        R"({"triangles": [[0,1,2]], "src": [[0.0,0.0],[1.0,0.0],[0.0,1.0]],
            "dst": [[0.0,0.0],[2.0,0.0],[0.0,2.0]], "hull": [[0,1],[1,2],[2,0]]})");
    QCOMPARE(sv::apply_transform(doubling, 0.25, 0.25), std::make_pair(0.5, 0.5));
    QCOMPARE(sv::apply_homography(doubling, 0.25, 0.25), std::make_pair(0.5, 0.5));
}

QTEST_APPLESS_MAIN(TstCoreHeader)
#include "tst_core_header.moc"
