#include "utf8.h"

#include <QStringEncoder>

namespace sv::utf8 {

namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

Sequence sequence_at(std::string_view text, std::size_t pos, std::size_t *broken) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (broken)
        *broken = 1;
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {};
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (pos + i >= text.size())
            return {};
        const unsigned char b = byte(pos + i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(static_cast<char>(b));
        if (!ok)
            return {};
        cp = (cp << 6) | (b & 0x3F);
        if (broken)
            *broken = i + 1;
    }
    return {cp, len};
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
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start]))
            --start;
        if (start + space_at(start) != end)
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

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
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = encoder(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes.toStdString();
}

} // namespace sv::utf8
