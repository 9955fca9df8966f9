#include "mime/encodedword.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/transfer.h"

namespace vellox {

namespace {

bool IsLws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the encoded word that starts at `b` ("=?") ends (one past its "?="), or npos when the text at b
// is not an encoded word: "=?" charset "?" letter "?" text "?=" (RFC 2047 section 2).
size_t EncodedWordEnd(const ByteString& s, size_t b)
{
    size_t q1 = s.find('?', b + 2);
    if (q1 == ByteString::npos || q1 == b + 2)
        return ByteString::npos;
    for (size_t i = b + 2; i < q1; ++i)
        if (IsLws(s[i]))
            return ByteString::npos;
    if (q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return ByteString::npos;
    char letter = s[q1 + 1];
    if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q')
        return ByteString::npos;
    size_t e = s.find("?=", q1 + 3);
    if (e == ByteString::npos)
        return ByteString::npos;
    return e + 2;
}

} // namespace

namespace {

bool IsValidUtf8(const ByteString& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (n == 9 || (n > 0 && c < 0xC2) || i + n >= s.size() + (n == 0 ? 1 : 0))
            return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n + 1;
    }
    return true;
}

bool IsAscii(const ByteString& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// 8-bit text outside encoded words (RFC 6532 allows UTF-8 there; older mail used the sender's charset):
// UTF-8 when it is valid UTF-8, else the message's declared charset, else the ANSI code page.
std::u16string DecodeRawText(const ByteString& s, const ByteString& fallbackCharset)
{
    if (IsAscii(s) || IsValidUtf8(s))
        return FromUtf8(s);
    if (!fallbackCharset.empty()) {
        const int row = FindEncodeTypeByCharset(fallbackCharset);
        if (row >= 0) {
            std::u16string t = g_arrEncodeType[static_cast<size_t>(row)].DecodeBytes(s);
            if (!t.empty())
                return t;
        }
    }
    return AnsiToWide(s);
}

// Charsets that shift between modes with escape sequences: each encoded word returns to the initial
// mode at its end (RFC 1468), so two words joined as bytes would hold an empty shift, which converters
// reject. Such words are converted one by one.
bool IsStateful(const ByteString& charset)
{
    return charset.rfind("iso-2022", 0) == 0 || charset.rfind("utf-7", 0) == 0 || charset.rfind("hz", 0) == 0;
}

struct Word {
    ByteString charset; // lower case, without an RFC 2231 language
    ByteString bytes;   // decoded
    bool ok = false;
};

Word ReadWord(const ByteString& word)
{
    Word w;
    if (word.size() < 2 || word[0] != '=' || word[1] != '?')
        return w;
    const size_t q1 = word.find('?', 2);
    if (q1 == ByteString::npos || q1 + 2 >= word.size() || word[q1 + 2] != '?')
        return w;
    const char letter = static_cast<char>(word[q1 + 1] | 0x20);
    const size_t textBegin = q1 + 3;
    size_t textEnd = word.find("?=", textBegin);
    if (textEnd == ByteString::npos)
        textEnd = word.size();
    const char* text = word.data() + textBegin;
    const size_t textLen = textEnd - textBegin;
    if (letter == 'b')
        w.bytes = Base64Decode(text, textLen);
    else if (letter == 'q')
        w.bytes = QDecode(text, textLen);
    else
        return w;
    w.charset = AsciiLower(word.substr(2, q1 - 2));
    const size_t star = w.charset.find('*');
    if (star != ByteString::npos)
        w.charset.resize(star);
    w.ok = true;
    return w;
}

std::u16string WordText(const ByteString& charset, const ByteString& bytes)
{
    const int row = FindEncodeTypeInWord("=?" + charset + "?");
    if (row >= 0)
        return g_arrEncodeType[static_cast<size_t>(row)].DecodeBytes(bytes);
    return AnsiToWide(bytes);
}

} // namespace

std::u16string DecodeWord(const ByteString& word)
{
    const Word w = ReadWord(word);
    if (!w.ok)
        return {};
    return WordText(w.charset, w.bytes);
}

std::u16string DecodeHeaderSegment(const ByteString& s, const ByteString& fallbackCharset)
{
    std::u16string out;
    size_t pos = 0;
    // Adjacent encoded words of one charset are joined as bytes before conversion, so a character split
    // across two words survives (RFC 2047 section 5 forbids the split; mailers do it anyway).
    ByteString runCharset, runBytes;
    bool inRun = false;
    auto flush = [&]() {
        if (inRun)
            out += WordText(runCharset, runBytes);
        inRun = false;
        runBytes.clear();
    };
    while (pos < s.size()) {
        size_t b = s.find("=?", pos);
        size_t e = ByteString::npos;
        while (b != ByteString::npos && (e = EncodedWordEnd(s, b)) == ByteString::npos)
            b = s.find("=?", b + 1);
        if (b == ByteString::npos) {
            flush();
            out += DecodeRawText(s.substr(pos), fallbackCharset);
            break;
        }
        const ByteString between = s.substr(pos, b - pos);
        bool onlySpace = true;
        for (char c : between)
            if (!IsLws(c))
                onlySpace = false;
        const Word w = ReadWord(s.substr(b, e - b));
        // RFC 2047 section 6.2: white space between adjacent encoded words is not displayed.
        if (!(inRun && onlySpace)) {
            flush();
            out += DecodeRawText(between, fallbackCharset);
        } else if (w.ok && (w.charset != runCharset || IsStateful(w.charset))) {
            flush();
        }
        if (w.ok) {
            if (!inRun)
                runCharset = w.charset;
            runBytes += w.bytes;
            inRun = true;
        }
        pos = e;
    }
    flush();
    return out;
}

std::u16string DecodeHeaderValue(ByteString& v, const ByteString& fallbackCharset)
{
    // 1. Trim.
    v = TrimBytes(v);
    // 2. Backslash-quote pairs, when the first stands at the very start.
    size_t bq = v.find("\\\"");
    if (bq != ByteString::npos && bq <= 2) {
        while ((bq = v.find("\\\"")) != ByteString::npos)
            v.erase(bq, 2);
    }
    // 3. Leading double quotes go when the value is neither quoted display text nor led by an encoded word
    // that can be split off; the stored value keeps this shape, so it must stay the same.
    const bool startsWord = v.size() >= 2 && v[0] == '=' && v[1] == '?';
    bool split = false;
    if (!startsWord) {
        size_t a = v.find('"');
        size_t e = v.rfind('"');
        split = a != ByteString::npos && e != ByteString::npos && e >= a + 2;
    } else {
        size_t f = v.find("?=");
        if (f != ByteString::npos && f >= 2 && f + 4 < v.size()) {
            ByteString letters = AsciiLower(v.substr(f - 2, 2));
            split = letters != "?q";
        }
        if (!split) {
            size_t c = v.find("?= ");
            split = c != ByteString::npos && c > 0 && c + 4 < v.size();
        }
    }
    if (!split) {
        size_t n = 0;
        while (n < v.size() && v[n] == '"')
            ++n;
        v.erase(0, n);
    }
    return TrimWide(DecodeHeaderSegment(v, fallbackCharset));
}

} // namespace vellox
