#pragma once
// The text of "Information.rtf" as a rich-text view shows it: a small reader
// of rich text (groups, destinations that hold no visible text, control
// words, \par, \line, \tab, \'xx in the document's code page, \uN with its
// fallback) that keeps the characters and the line breaks and drops the
// formatting.

#include <string>
#include <vector>

// One entry per line (paragraph or line break), in UTF-8. A document that
// does not begin with "{\rtf" is read as plain text. The paragraph mark
// that ends the last paragraph adds no empty line.
std::vector<std::string> RtfTextLines(const std::string& document);
