/*
 * Decodes UTF-8 one sequence at a time and builds filtering and trimming on that decoder, while
 * Qt's converters handle the exchange with QString. A table keyed by the first byte settles a
 * sequence's length and the allowed range of its second byte, so malformed input is rejected while
 * it is read. Callers walk a text by the returned length; a length of 0 means they must stop or
 * skip bytes themselves.
 */
#include "utf8.h"

#include <QStringEncoder>

#include <algorithm>
#include <iterator>

namespace sv::utf8 {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The first bytes of the well-formed sequences: the sequence's length and the range of its
// second byte, which excludes overlong forms, surrogates and code points beyond U+10FFFF. Every
// later byte is a continuation byte.
struct Lead {
    unsigned char first, last;
    std::size_t length;
    unsigned char second_min, second_max;
};
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

} // namespace

Sequence sequence_at(std::string_view text, std::size_t pos, std::size_t *broken) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    // Set before any return, so a caller that skips this many bytes always moves forward.
    if (broken)
        *broken = 1;
    if (b0 < 0x80)
        return {b0, 1};
    const auto lead = std::find_if(std::begin(kLeads), std::end(kLeads),
                                   [&](const Lead &l) { return b0 >= l.first && b0 <= l.last; });
    if (lead == std::end(kLeads))
        return {};
    // The shift leaves just the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2,
    // 3 and 4. E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC.
    char32_t cp = b0 & (0x7F >> lead->length);
    for (std::size_t i = 1; i < lead->length; ++i) {
        if (pos + i >= text.size())
            return {};
        const unsigned char b = byte(pos + i);
        if (i == 1 ? (b < lead->second_min || b > lead->second_max) : !is_continuation(b))
            return {};
        cp = (cp << 6) | (b & 0x3F);
        // Counts only bytes accepted so far. For E2 82 41 it stays at 2, so the 41 is read again
        // as a letter.
        if (broken)
            *broken = i + 1;
    }
    return {cp, lead->length};
}

std::string drop_invalid(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto b0 = static_cast<unsigned char>(data[pos]);
        if (b0 < 0x80) {
            // Runs of ASCII are by far the common case.
            std::size_t end = pos + 1;
            while (end < data.size() && static_cast<unsigned char>(data[end]) < 0x80)
                ++end;
            out.append(data.substr(pos, end - pos));
            pos = end;
            continue;
        }
        std::size_t broken = 1;
        const std::size_t len = sequence_at(data, pos, &broken).length;
        if (len == 0) {
            pos += broken;
            continue;
        }
        out.append(data.substr(pos, len));
        pos += len;
    }
    return out;
}

bool is_space(char32_t ch) {
    return (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x20) || ch == 0x85 || ch == 0xA0 ||
           ch == 0x1680 || (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 ||
           ch == 0x202F || ch == 0x205F || ch == 0x3000;
}

std::string trim(std::string_view text) {
    const auto space_at = [&](std::size_t pos) {
        const Sequence found = sequence_at(text, pos);
        return found.length != 0 && is_space(found.code_point) ? found.length : 0;
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = space_at(begin);
        if (len == 0)
            break;
        begin += len;
    }
    std::size_t end = text.size();
    // Steps back over continuation bytes to a possible first byte. The sequence there must be
    // white space and end exactly at `end`: in E3 80 80 80 the space covers three bytes, so the
    // stray fourth one stops the trimming.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        if (start + space_at(start) != end)
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Testing single UTF-16 units is enough, because every white space code point lies below U+10000
// and no surrogate matches.
QString trim(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_space(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_space(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

QString qstr(const std::string &text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string encode(const QString &text) {
    return text.toStdString();
}

std::optional<std::string> encode_strict(const QString &text) {
    // Stateless makes a high surrogate at the end of the text an error instead of being held back
    // for a next call.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    // The conversion runs when the result becomes a QByteArray, so hasError() is meaningful only
    // after this line.
    const QByteArray bytes = encoder(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes.toStdString();
}

} // namespace sv::utf8
