// Text as a terminal cell grid takes it: every character replaced by '?' that could drive the
// terminal or that it cannot show, measured in columns, and cut or padded to a width.
#pragma once

#include <string>

// How the terminal takes characters: UTF-8, or plain ASCII (LANG=C).
enum class TerminalCharset { utf8, ascii };

// `text` as the terminal may show it: control characters (C0, DEL, C1), bytes that are not
// UTF-8 and characters without a width become '?'; on an ASCII terminal every byte above 0x7f
// does. Each character of the result takes at least one column.
std::string terminal_safe(const std::string& text, TerminalCharset charset);

// The columns a terminal_safe text takes.
int text_columns(const std::string& safe, TerminalCharset charset);

// What marks a cut: "\u2026" (one column) in UTF-8, ".." in ASCII.
const char* ellipsis(TerminalCharset charset);

// A terminal_safe text in exactly `width` columns: padded with spaces on the right (or on the
// left, right-aligned), or cut with the ellipsis when longer. A double-width character that would
// cross the edge leaves a space in its place.
std::string fit_text(const std::string& safe, int width, TerminalCharset charset,
                     bool right_aligned = false);
// The same, cut in the middle: its start and its end kept, as names that differ at the end need
// ("trainer-7d9\u2026x2v9k/trainer").
std::string fit_middle(const std::string& safe, int width, TerminalCharset charset);

// An ASCII `text` broken into lines of at most `width` columns at its blanks; a word longer than a
// line is broken where it must be. Lines end with '\n', the last one too.
std::string wrap_words(const std::string& text, int width);
