#pragma once
// The form in which a text from a peer (a server, an advert, an update manifest, a camera) is
// shown to the operator: one line of bounded length, without the invisible characters that could
// reorder or hide what is shown. The value itself (what is sent back, compared or logged) stays as
// it came; only the copy handed to a label goes through here. Stateless; safe on any thread.

#include <QString>

namespace sv {

// A status or error line: a few sentences.
inline constexpr qsizetype kMaxShownLine = 300;
// A name: a tracker, an operator, a server or its host, a version.
inline constexpr qsizetype kMaxShownName = 120;

// Whether `code_point` is left out of a shown text: the bidirectional controls (marks,
// embeddings, overrides and isolates: U+061C, U+200E-200F, U+202A-202E, U+2066-2069), which can
// reorder what follows them, and the byte-order mark U+FEFF. Every other format character stays,
// since scripts and emoji need them: ZWJ and ZWNJ (Persian, Indic conjuncts, emoji sequences),
// variation selectors, tag sequences (subdivision flags).
bool is_hidden_in_display(char32_t code_point);

// `text` as one line of at most `max` UTF-16 units: the characters of is_hidden_in_display() are
// dropped; each run of control characters and line or paragraph separators becomes one space; a
// lone surrogate becomes U+FFFD. A longer result is cut between two user-perceived characters
// (grapheme clusters: never inside an emoji sequence, a flag or an Indic conjunct) and ends with
// "…" (U+2026), which counts toward `max`. Reads no further into `text` than the result needs,
// so a text of any size costs about `max` steps plus the characters it drops. A text that needs
// none of this comes back as it is.
QString display_text(const QString &text, qsizetype max);

} // namespace sv
