/*
 * Undoes the transfer encodings of mail data (base64, quoted-printable with its header Q form, and
 * uuencode) and turns a body's bytes into UTF-16 text. Base64Decode skips bytes outside the
 * alphabet and stops at the first '='. QpDecode serves both quoted-printable and Q through one
 * flag. DecodeBodyText calls UndoTransferEncoding first, cuts 8-bit text at its first NUL, picks a
 * conversion by charset, and trims trailing line ends and blanks.
 */
#include "mime/transfer.h"
#include "mime/charset.h"
#include "mime/codepage.h"

#include <array>
#include <cstring>
#include <string_view>

namespace vellox {

namespace {

// Marks bytes outside the base64 alphabet in the rank table; Base64Decode skips them, so line ends
// and spaces inside the data do no harm.
constexpr int kNotBase64 = -1;

// Built at compile time: A-Z map to 0-25, a-z to 26-51, digits to 52-61, '+' to 62 and '/' to 63;
// every other byte keeps kNotBase64.
constexpr std::array<int8_t, 256> MakeBase64Ranks()
{
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = kNotBase64;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<int8_t>(c - '0' + 52);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}
constexpr auto kBase64Rank = MakeBase64Ranks();

// Returns -1 for any byte that is not a hex digit, which QpDecode takes as "not an escape".
int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// With underscoreIsSpace set (the Q form), '_' stands for a space; quoted-printable keeps '_' as
// it is. Example: "a=3Db_c" gives "a=b c" in Q form and "a=b_c" as quoted-printable.
ByteString QpDecode(const char* data, size_t len, bool underscoreIsSpace)
{
    ByteString out;
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == '_' && underscoreIsSpace) {
            out.push_back(' ');
            ++i;
            continue;
        }
        if (c != '=') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Soft line break (RFC 2045 section 6.7 rule 5), also with a bare CR or a bare LF line end.
        if (i + 1 < len && data[i + 1] == '\r') {
            i += 2;
            if (i < len && data[i] == '\n')
                ++i;
            continue;
        }
        if (i + 1 < len && data[i + 1] == '\n') {
            i += 2;
            continue;
        }
        // An '=' with fewer than two bytes after it gets -1 here, so a trailing "=" or "=4" is
        // kept as written.
        int h = i + 1 < len ? HexValue(static_cast<unsigned char>(data[i + 1])) : -1;
        int l = i + 2 < len ? HexValue(static_cast<unsigned char>(data[i + 2])) : -1;
        if (h >= 0 && l >= 0) {
            out.push_back(static_cast<char>(h * 16 + l));
            i += 3;
        } else {
            // Not an escape: keep the '=' as it stands and read on from the next byte.
            out.push_back('=');
            ++i;
        }
    }
    return out;
}

} // namespace

ByteString Base64Decode(const char* data, size_t len)
{
    ByteString out;
    // Each 4 characters give 3 bytes; the extra 3 covers a partial last group.
    out.reserve(len / 4 * 3 + 3);
    uint32_t group = 0;
    int count = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // Padding ends the data: nothing after the first '=' is decoded, even a second base64 run
        // that follows it.
        if (c == '=')
            break;
        const int v = kBase64Rank[c];
        if (v == kNotBase64)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xFF));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    // Leftover characters: 2 carry 12 bits, which give one byte (shift 4), and 3 carry 18 bits,
    // which give two bytes (shifts 10 and 2). A single leftover character gives no byte.
    if (count == 2) {
        out.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((group >> 10) & 0xFF));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

ByteString QuotedPrintableDecode(const char* data, size_t len)
{
    return QpDecode(data, len, false);
}

ByteString QDecode(const char* data, size_t len)
{
    return QpDecode(data, len, true);
}

UudecodeResult Uudecode(const char* data, size_t len)
{
    UudecodeResult r;
    size_t p = 0;
    // Lines before a valid "begin" line are skipped, and decoding stops at the "end" line.
    while (p < len && !r.ended) {
        const void* lf = std::memchr(data + p, '\n', len - p);
        const size_t next = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : len;
        std::string_view line(data + p, next - p);
        p = next;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (!r.begun) {
            // "begin 644 name": the mode is octal digits, the name is the rest of the line.
            if (line.size() < 6 || line.compare(0, 6, "begin ") != 0)
                continue;
            std::string_view rest = line.substr(6);
            size_t i = 0;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '7')
                ++i;
            // The mode must be at least one octal digit, followed by a space or the line's end;
            // "begin 64x name" is not a begin line.
            if (i == 0 || (i < rest.size() && rest[i] != ' '))
                continue;
            r.begun = true;
            rest.remove_prefix(i);
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
                rest.remove_suffix(1);
            r.name = std::string(rest);
            continue;
        }
        // Ends on "end" alone or on "end" followed by a space.
        if (line == "end" || (line.size() > 3 && line.compare(0, 4, "end ") == 0)) {
            r.ended = true;
            break;
        }
        if (line.empty())
            continue;
        // The first character gives the line's byte count as (c - 32) & 63, so a backtick counts
        // as 0. Example: 'M' (77) gives 45 bytes, read from 60 characters in groups of 4.
        const size_t n = (static_cast<unsigned char>(line[0]) - 32u) & 63u;
        auto sextet = [&](size_t i) {
            // Characters past the line's end count as zero, so a line whose trailing spaces were
            // stripped still yields its n bytes.
            return i < line.size() ? ((static_cast<unsigned char>(line[i]) - 32u) & 63u) : 0u;
        };
        size_t out = 0;
        for (size_t i = 1; out < n; i += 4) {
            const uint32_t g = (sextet(i) << 18) | (sextet(i + 1) << 12) | (sextet(i + 2) << 6) | sextet(i + 3);
            for (int k = 2; k >= 0 && out < n; --k, ++out)
                r.data.push_back(static_cast<char>((g >> (8 * k)) & 0xFF));
        }
    }
    return r;
}

namespace {
// Decodes only up to the first NUL and cuts the result at its own first NUL. An empty result
// leaves s unchanged, so input that decodes to nothing stays as stored.
template <typename Decoder> void DecodeInPlace(ByteString& s, Decoder decode)
{
    size_t n = s.find('\0');
    ByteString out = decode(s.data(), n == ByteString::npos ? s.size() : n);
    if (out.empty())
        return;
    size_t z = out.find('\0');
    if (z != ByteString::npos)
        out.resize(z);
    s = std::move(out);
}
} // namespace

void Base64DecodeString(ByteString& s)
{
    DecodeInPlace(s, Base64Decode);
}

void QuotedPrintableDecodeString(ByteString& s)
{
    DecodeInPlace(s, QuotedPrintableDecode);
}

// With c empty, "charset=" is looked for in m, but not at its very first byte, and the value runs
// to m's end. Otherwise it comes from c. Example: "text/plain; charset=\"UTF-8\"" gives utf-8.
ByteString GetCharsetParam(const ByteString& m, const ByteString& c)
{
    ByteString value;
    if (c.empty()) {
        size_t k = AsciiLower(m).find("charset=");
        if (k != ByteString::npos && k > 0)
            value = m.substr(k + 8);
    } else {
        size_t k = AsciiLower(c).find("charset=");
        if (k != ByteString::npos)
            value = TrimBytes(c.substr(k + 8));
    }
    while (!value.empty() && value.back() == ';')
        value.pop_back();
    while (!value.empty() && value.back() == '"')
        value.pop_back();
    while (!value.empty() && value.front() == '"')
        value.erase(0, 1);
    return AsciiLower(TrimBytes(value));
}

// The encoding is matched as a lower-case substring, so "Base64" and " base64 " both match. An
// empty decode keeps the stored bytes.
void UndoTransferEncoding(ByteString& bytes, const ByteString& transferEncoding)
{
    const ByteString enc = AsciiLower(transferEncoding);
    ByteString decoded;
    if (enc.find("base64") != ByteString::npos)
        decoded = Base64Decode(bytes.data(), bytes.size());
    else if (enc.find("quoted-printable") != ByteString::npos)
        decoded = QuotedPrintableDecode(bytes.data(), bytes.size());
    if (!decoded.empty())
        bytes = std::move(decoded);
}

// bytes is changed in place: after the call it holds the transfer-decoded data, cut at the first
// NUL when the charset is not wide. unconverted is handed only to DecodeLabelledText.
std::u16string DecodeBodyText(ByteString& bytes, const ByteString& transferEncoding, const ByteString& charset,
                              bool* unconverted)
{
    if (bytes.empty())
        return {};
    // UTF-16 and UTF-32 text holds NUL bytes in every other unit: only 8-bit text ends at its first NUL.
    const CharsetRef cs = ResolveCharset(charset);
    UndoTransferEncoding(bytes, transferEncoding);
    if (!cs.IsWide()) {
        const size_t z = bytes.find('\0');
        if (z != ByteString::npos)
            bytes.resize(z);
    }
    std::u16string text;
    // A body labelled US-ASCII that holds 8-bit bytes is mislabelled; UTF-8 is the likeliest reading when
    // its bytes form it, and windows-1252 (the table's row for the label) otherwise.
    if (cs.IsUsAscii() && LooksLikeUtf8(bytes))
        text = FromUtf8(bytes);
    else if (cs.IsUsAscii())
        text = MultiByteToWide(1252, bytes);
    else
        text = DecodeLabelledText(bytes, charset, unconverted);
    // TrimWide is applied only when ResolveCharset knows the charset.
    if (cs.Known())
        text = TrimWide(text);
    // The line ends in front of a boundary or the message's end carry no text.
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ' || text.back() == u'\t'))
        text.pop_back();
    return text;
}

} // namespace vellox
