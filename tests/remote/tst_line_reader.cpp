// The control connection's line reader: lines cut at line feeds across any split of the bytes,
// the bound on one line (with and without its line feed), and the last line at the end of the
// stream.

#include "remote/line_reader.h"

#include <QTest>

#include <string>

namespace {

using Status = sv::remote::LineReader::Status;

// What a reader gives for `chunks` fed one by one, each taken as far as it goes: the lines as
// "[line]", then "TooLong", or at the end "rest:[line]" / "end".
QStringList read_all(const QStringList &chunks, std::size_t bound) {
    sv::remote::LineReader reader(bound);
    QStringList seen;
    std::string line;
    for (const QString &chunk : chunks) {
        reader.feed(chunk.toStdString());
        Status status;
        while ((status = reader.next(line)) == Status::Line) {
            seen << "[" + QString::fromStdString(line) + "]";
        }
        if (status == Status::TooLong) {
            return seen << "TooLong";
        }
    }
    if (reader.take_rest(line)) {
        return seen << "rest:[" + QString::fromStdString(line) + "]";
    }
    return seen << "end";
}

} // namespace

class TstLineReader : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
};

void TstLineReader::lines_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("expected");
    // The bound is 8 bytes, line feed included.
    QTest::addRow("two lines in one chunk")
        << QStringList{"ab\ncd\n"} << QStringList{"[ab\n]", "[cd\n]", "end"};
    QTest::addRow("a line split across chunks")
        << QStringList{"a", "b", "c\nd", "e\n"} << QStringList{"[abc\n]", "[de\n]", "end"};
    QTest::addRow("empty lines") << QStringList{"\n\n"} << QStringList{"[\n]", "[\n]", "end"};
    QTest::addRow("last line without its feed")
        << QStringList{"ab\ncd"} << QStringList{"[ab\n]", "rest:[cd]"};
    QTest::addRow("a line of the bound")
        << QStringList{"1234567\n"} << QStringList{"[1234567\n]", "end"};
    QTest::addRow("a line one over the bound")
        << QStringList{"12345678\n"} << QStringList{"TooLong"};
    QTest::addRow("the bound reached without a feed")
        << QStringList{"1234", "5678"} << QStringList{"TooLong"};
    QTest::addRow("one short of the bound without a feed, then the end")
        << QStringList{"1234567"} << QStringList{"rest:[1234567]"};
    QTest::addRow("long line after short ones")
        << QStringList{"a\nb\n", "123456789"} << QStringList{"[a\n]", "[b\n]", "TooLong"};
    QTest::addRow("many lines, more than the bound in all")
        << QStringList{"123\n456\n789\n"} << QStringList{"[123\n]", "[456\n]", "[789\n]", "end"};
}

void TstLineReader::lines() {
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, expected);
    QCOMPARE(read_all(chunks, 8), expected);
}

QTEST_GUILESS_MAIN(TstLineReader)
#include "tst_line_reader.moc"
