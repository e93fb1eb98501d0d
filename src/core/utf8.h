#pragma once
// UTF-8 text: the one decoder of UTF-8 sequences (the JSON writer, log lines and trimming read
// text through it), Unicode white space and trimming, and the conversions between UTF-8 text and
// QString. Stateless; safe on any thread.

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sv::utf8 {

// A code point and the length of the UTF-8 sequence that holds it.
struct Sequence {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The well-formed UTF-8 sequence that starts at text[pos] (pos < text.size()); length 0 when
// the bytes there are not one: a stray continuation byte, an overlong form, a surrogate, a code
// point beyond U+10FFFF, a truncated sequence. `broken`, when given, then says how many bytes
// belong to the broken sequence, so that a caller skipping them re-examines the byte that broke
// it.
Sequence sequence_at(std::string_view text, std::size_t pos, std::size_t *broken = nullptr);

// The text with every byte dropped that is not part of a well-formed sequence.
std::string drop_invalid(std::string_view text);

// Whether a code point is white space: ASCII blanks and controls \t..\r, U+001C..U+001F,
// U+0085, U+00A0 and the Unicode space, line and paragraph separators.
bool is_space(char32_t ch);

// The text without its leading and trailing white space. Bytes that are not well-formed UTF-8
// are never white space.
std::string trim(std::string_view text);
QString trim(const QString &text);

// UTF-8 text as a QString; a broken sequence becomes U+FFFD.
QString qstr(const std::string &text);
// A QString as UTF-8. Lenient: a lone surrogate becomes "?" (for texts that only travel inside
// the program).
std::string encode(const QString &text);
// Strict: nothing when the text holds a lone surrogate, which UTF-8 cannot represent.
std::optional<std::string> encode_strict(const QString &text);

} // namespace sv::utf8
