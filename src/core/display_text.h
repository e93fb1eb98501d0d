#pragma once
// The form in which a text from a peer (a server, an advert, an update manifest, a camera) is
// shown to the operator: one line of bounded length, without the invisible format characters
// that steer layout. The value itself (what is sent back, compared or logged) stays as it came;
// only the copy handed to a label goes through here. Stateless; safe on any thread.

#include <QString>

namespace sv {

// A status or error line: a few sentences.
inline constexpr qsizetype kMaxShownLine = 300;
// A name: a tracker, an operator, a server or its host, a version.
inline constexpr qsizetype kMaxShownName = 120;

// `text` as one line of at most `max` UTF-16 units: format characters (Unicode category Cf:
// bidirectional marks, embeddings, overrides and isolates, zero-width characters, the byte-order
// mark, ...) are dropped; each run of control characters and line or paragraph separators
// becomes one space; a lone surrogate becomes U+FFFD. A longer result is cut, never inside a
// surrogate pair, and ends with "…" (U+2026), which counts toward `max`. Reads no further into
// `text` than the result needs, so a text of any size costs about `max` steps plus the format
// characters it skips. A text that needs none of this comes back as it is.
QString display_text(const QString &text, qsizetype max);

} // namespace sv
