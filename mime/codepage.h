// Code-page conversion: Windows code page numbers served by ICU converters, else by glibc's iconv.
//
// A code page that neither serves converts to the empty string through MultiByteToWide, and to nullopt
// through ConvertFromCodePage, so that a caller can keep the raw text instead. Code page 0 (the ANSI code
// page of a Simplified Chinese system, 936) is read as GB18030, which reads every GBK text the same and
// also covers the characters GBK lacks. Malformed and truncated input never fails a conversion: each bad
// sequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vellox {

constexpr int CP_ACP = 0;
constexpr int CP_UTF8 = 65001;
constexpr int kAnsiCodePage = 936;

constexpr int CP_UTF16LE = 1200;
constexpr int CP_UTF16BE = 1201;
constexpr int CP_UTF32LE = 12000;
constexpr int CP_UTF32BE = 12001;

// The ICU converter name that serves a code page, or nullptr when ICU has none.
const char* CodePageConverterName(int codePage);
// The glibc iconv name that serves a code page ICU lacks, or nullptr.
const char* CodePageIconvName(int codePage);
// Whether ICU or iconv serves the code page on this system.
bool IsCodePageSupported(int codePage);

// Bytes in the code page to UTF-16; nullopt when no converter serves the code page.
std::optional<std::u16string> ConvertFromCodePage(int codePage, const char* data, size_t len);
// Bytes to UTF-16 with the ICU converter of that name; nullopt when ICU cannot open it.
std::optional<std::u16string> ConvertWithIcu(const std::string& converterName, const char* data, size_t len);
// The ICU converter that a MIME or IANA charset name stands for and that opens here; "" when none.
std::string IcuConverterForLabel(const std::string& label);

// Bytes in the code page to UTF-16. Malformed bytes become U+FFFD. Empty when the code page is unknown.
std::u16string MultiByteToWide(int codePage, const char* data, size_t len);
inline std::u16string MultiByteToWide(int codePage, const std::string& s)
{
    return MultiByteToWide(codePage, s.data(), s.size());
}

// UTF-16 to bytes in the code page; characters without a mapping become '?'.
std::string WideToMultiByte(int codePage, const std::u16string& text);

// UTF-8 helpers for everything that leaves the program (file names, reports, the terminal).
std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);

} // namespace vellox
