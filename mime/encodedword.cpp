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
// is not an encoded word: "=?" charset "?" letter "?" text "?=" (RFC 2047 section 2). An empty charset
// is taken too: it reads like text that names no charset. The finder remembers where a search found
// nothing, so that a long value full of "=?" is read in linear time.
class WordFinder {
public:
    explicit WordFinder(const ByteString& s) : m_s(s) {}

    size_t EndAt(size_t b)
    {
        const size_t q1 = Find("?", b + 2, m_noQuestion);
        if (q1 == ByteString::npos)
            return ByteString::npos;
        for (size_t i = b + 2; i < q1; ++i)
            if (IsLws(m_s[i]))
                return ByteString::npos;
        if (q1 + 2 >= m_s.size() || m_s[q1 + 2] != '?')
            return ByteString::npos;
        const char letter = m_s[q1 + 1];
        if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q')
            return ByteString::npos;
        const size_t e = Find("?=", q1 + 3, m_noClose);
        return e == ByteString::npos ? e : e + 2;
    }

private:
    size_t Find(const char* what, size_t from, size_t& noneFrom) const
    {
        if (from >= noneFrom)
            return ByteString::npos;
        const size_t at = m_s.find(what, from);
        if (at == ByteString::npos)
            noneFrom = from;
        return at;
    }

    const ByteString& m_s;
    size_t m_noQuestion = ByteString::npos;
    size_t m_noClose = ByteString::npos;
};

} // namespace

namespace {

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

// Whether a word's charset is one the table or ICU knows but that no converter here serves: such a word
// stays as written (RFC 2047 section 6.1 (a)).
bool IsUnservedCharset(const ByteString& charset)
{
    const CharsetRef ref = ResolveCharset(charset);
    return ref.Known() && !ConvertCharset(ref, {});
}

// A word's bytes (or a run of words' bytes) as text. A charset that nobody knows reads like header text
// that names none: the message's declared charset, else UTF-8, else the ANSI code page.
std::u16string WordText(const ByteString& charset, const ByteString& bytes, const ByteString& declared)
{
    const CharsetRef ref = ResolveCharset(charset);
    if (!ref.Known())
        return DecodeHeaderText(bytes, declared);
    const size_t nul = ref.IsWide() ? ByteString::npos : bytes.find('\0');
    return ConvertCharset(ref, nul == ByteString::npos ? bytes : bytes.substr(0, nul)).value_or(std::u16string());
}

} // namespace

std::u16string DecodeWord(const ByteString& word)
{
    const Word w = ReadWord(word);
    if (!w.ok)
        return {};
    if (IsUnservedCharset(w.charset))
        return FromUtf8(word);
    return WordText(w.charset, w.bytes, {});
}

std::u16string DecodeHeaderSegment(const ByteString& s, const ByteString& fallbackCharset, bool* unconverted)
{
    std::u16string out;
    size_t pos = 0;
    WordFinder finder(s);
    // Adjacent encoded words of one charset are joined as bytes before conversion, so a character split
    // across two words survives (RFC 2047 section 5 forbids the split; mailers do it anyway).
    ByteString runCharset, runBytes;
    bool inRun = false;
    auto flush = [&]() {
        if (inRun)
            out += WordText(runCharset, runBytes, fallbackCharset);
        inRun = false;
        runBytes.clear();
    };
    while (pos < s.size()) {
        size_t b = s.find("=?", pos);
        size_t e = ByteString::npos;
        while (b != ByteString::npos && (e = finder.EndAt(b)) == ByteString::npos)
            b = s.find("=?", b + 1);
        if (b == ByteString::npos) {
            flush();
            out += DecodeHeaderText(s.substr(pos), fallbackCharset);
            break;
        }
        const ByteString between = s.substr(pos, b - pos);
        bool onlySpace = true;
        for (char c : between)
            if (!IsLws(c))
                onlySpace = false;
        const ByteString raw = s.substr(b, e - b);
        const Word w = ReadWord(raw);
        if (w.ok && IsUnservedCharset(w.charset)) {
            // Kept as written, and the caller learns that a charset went unconverted.
            flush();
            out += DecodeHeaderText(between, fallbackCharset);
            out += FromUtf8(raw);
            if (unconverted)
                *unconverted = true;
            pos = e;
            continue;
        }
        // RFC 2047 section 6.2: white space between adjacent encoded words is not displayed.
        if (!(inRun && onlySpace)) {
            flush();
            out += DecodeHeaderText(between, fallbackCharset);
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

std::u16string DecodeHeaderValue(ByteString& v, const ByteString& fallbackCharset, bool* unconverted)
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
    return TrimWide(DecodeHeaderSegment(v, fallbackCharset, unconverted));
}

} // namespace vellox
