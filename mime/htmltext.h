// The text of an HTML body, for a message that has no plain-text part: what the list's search, the .txt
// file and the report show.
//
// The HTML is read by libxml2's HTML parser, which recovers from broken markup the way browsers do and
// resolves every named and numeric character reference. The head, the title, scripts, style sheets and
// comments give no text; block elements and <br> give line breaks; the cells of a table row are separated
// by a tab. White space collapses as it does on a page, except inside <pre>. The parser never loads
// anything the page names.
#pragma once

#include <cstddef>
#include <string>

namespace vellox {

// Bytes of HTML read at most; the rest of a longer page is not looked at.
constexpr size_t kMaxHtmlBytes = 16 * 1024 * 1024;

using ByteString = std::string;

// An HTML part's bytes to UTF-16, as DecodeBodyText does for text; a part whose Content-Type names no
// charset the program knows takes the one that a <meta> tag in its first 1024 bytes declares (the HTML
// standard's prescan), and else reads as unlabelled text.
std::u16string DecodeHtmlBody(ByteString& bytes, const ByteString& transferEncoding, const ByteString& charset,
                              bool* unconverted = nullptr);

// The charset a <meta charset=...> or <meta http-equiv content="...; charset=..."> tag declares within the
// first 1024 bytes of an HTML document; "" when none does.
ByteString HtmlMetaCharset(const ByteString& bytes);

// Text of an HTML document already decoded to UTF-16 (its charset is the part's, not what a <meta> tag in
// it may say). The result has no white space at either end.
std::u16string HtmlToText(const std::u16string& html);

} // namespace vellox
