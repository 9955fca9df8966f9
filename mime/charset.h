// The charset table: charset names of Content-Type parameters and encoded words mapped to code pages,
// and the conversions between 8-bit text and UTF-16.
//
// Text whose charset is not named, or names one that neither the table nor the MIME and IANA registries
// know, is read by the rule for unlabelled text (DecodeUnlabelledText): UTF-8 when its 8-bit bytes form
// UTF-8, else the ANSI code page (936, read as GB18030).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellox {

using ByteString = std::string;

struct tagEncodeType {
    ByteString strName; // lower case
    int nCodePage = 0;  // 0: the ANSI code page

    // Body text in this charset to UTF-16, white space trimmed at both ends. Every byte counts:
    // a one-byte body or one ending in '?' keeps its text.
    [[nodiscard]] std::u16string DecodeText(const ByteString& bytes) const;
    // Already transfer-decoded bytes to UTF-16 (nothing trimmed). 8-bit text ends at its first NUL byte;
    // UTF-16 and UTF-32 text is read whole. Empty when no converter serves the code page.
    [[nodiscard]] std::u16string DecodeBytes(const ByteString& bytes) const;
};

// A charset label (a Content-Type "charset" value or an encoded word's charset) resolved: a row of the
// table, else a converter that ICU knows under that MIME or IANA name, else nothing.
struct CharsetRef {
    int row = -1;          // index into g_arrEncodeType, or -1
    std::string converter; // ICU converter name when the table lacks the label
    [[nodiscard]] bool Known() const { return row >= 0 || !converter.empty(); }
    // False for the charsets that are 7-bit by definition (US-ASCII, UTF-7, the ISO 2022 family, HZ) and
    // for UTF-16 and UTF-32, which never stand in 8-bit header text.
    [[nodiscard]] bool Holds8BitText() const;
    // UTF-16 or UTF-32: text units hold NUL bytes.
    [[nodiscard]] bool IsWide() const;
    // US-ASCII under any of its names, which has no 8-bit bytes at all.
    [[nodiscard]] bool IsUsAscii() const;
    // UTF-8 under any of its names.
    [[nodiscard]] bool IsUtf8() const;
};

// Resolves a label as mail writes it: any case, quotes and surrounding white space dropped, an RFC 2231
// language ("utf-8*en") cut off. Labels for "no charset" ("x-unknown", "unknown-8bit", "") and labels
// nobody knows give an unknown ref.
CharsetRef ResolveCharset(const ByteString& label);

// Bytes to UTF-16 in a known charset; a byte order mark of UTF-16 or UTF-32 text picks its order and is
// dropped. nullopt when the label is known but no converter serves it.
std::optional<std::u16string> ConvertCharset(const CharsetRef& charset, const ByteString& bytes);

// Whether 8-bit text reads as UTF-8 (RFC 3629): every byte is ASCII, or at least four in five of its bytes
// above 0x7F form well-formed UTF-8 sequences, so that a truncated or stray sequence in UTF-8 text does
// not send it to another charset while text in a double-byte charset, whose byte pairs only now and then
// also form UTF-8, does not pass.
bool LooksLikeUtf8(const ByteString& text);

// 8-bit text that names no usable charset: UTF-8 (bad bytes as U+FFFD) when LooksLikeUtf8, else the
// ANSI code page.
std::u16string DecodeUnlabelledText(const ByteString& text);

// 8-bit header text outside encoded words: in the charset the message declares when that charset can
// hold 8-bit text and reads the bytes without error; else as unlabelled text (RFC 6532 allows UTF-8
// there). ASCII text stays as it is.
std::u16string DecodeHeaderText(const ByteString& text, const ByteString& declaredCharset);

// Text in the charset a label names (a body, an RFC 2231 file name): a known label converts; an unknown
// one reads as unlabelled text; a known one that no converter serves also reads as unlabelled text and
// sets *unconverted. 8-bit text ends at its first NUL byte, UTF-16 and UTF-32 text does not.
std::u16string DecodeLabelledText(const ByteString& bytes, const ByteString& label, bool* unconverted = nullptr);

extern std::vector<tagEncodeType> g_arrEncodeType;

// Fills the table once; later calls (from any thread) add nothing.
void InitEncodeTypes();

// The row for the charset of an encoded word ("=?name?..."): an exact name match first, then the first
// row whose name the word's charset begins with. -1 when none.
int FindEncodeTypeInWord(const ByteString& word);

// The row for a Content-Type charset value. The value ends at the first ';' or white space and loses
// its quotes; an exact name match wins, then the first row whose name begins with the value. -1 when
// none or when the value is empty.
int FindEncodeTypeByCharset(const ByteString& value);

// Row for an exact, already extracted charset name (lower- or mixed-case), with the same fallbacks.
int FindEncodeTypeByName(const ByteString& name);

// 8-bit text in the ANSI code page to UTF-16, up to the first NUL byte.
std::u16string AnsiToWide(const ByteString& text);
// UTF-16 to the ANSI code page, up to the first NUL; unmapped characters become '?'.
ByteString WideToAnsi(const std::u16string& text);
// Rewrites UTF-8 bytes as ANSI code page bytes in place; leaves the string alone when that gives nothing.
void Utf8ToAnsi(ByteString& text);

// ASCII-only lower-casing: the table's names are ASCII, and other bytes (GBK lead bytes) stay as they are.
ByteString AsciiLower(ByteString s);
// White space as the wide-character classification sees it, trimmed from both ends.
std::u16string TrimWide(const std::u16string& s);
ByteString TrimBytes(const ByteString& s);

} // namespace vellox
