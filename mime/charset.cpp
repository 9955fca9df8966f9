/*
 * Maps charset labels taken from mail onto rows of a code-page table and turns 8-bit text into
 * UTF-16. InitEncodeTypes copies kRows into g_arrEncodeType once; the Find* lookups and
 * ResolveCharset then search that table, an exact name first and then prefix matches in table
 * order, and ResolveCharset also asks ICU for registry names before it falls back to a prefix.
 * ConvertCharset turns a resolved CharsetRef into text, honouring byte order marks of UTF-16 and
 * UTF-32. DecodeHeaderText and DecodeLabelledText add fallbacks on top: an unknown label, a failed
 * conversion or unreadable output sends the text to DecodeUnlabelledText, which chooses UTF-8 or
 * the ANSI code page by LooksLikeUtf8. Until InitEncodeTypes has run, the lookups find no rows.
 */
#include "mime/charset.h"
#include "mime/codepage.h"

#include <mutex>

namespace vellox {

// Filled only by InitEncodeTypes in kRows order; its indices are the row numbers that the Find*
// functions return and that CharsetRef::row holds.
std::vector<tagEncodeType> g_arrEncodeType;

namespace {

// A table entry: a lower-case name, compared against labels after they are lowered, and its code
// page.
struct Row {
    const char* name;
    int cp;
};

// Order matters: the prefix lookups take the first row that matches.
constexpr Row kRows[] = {
    {"gb2312", 936},
    // Names real mail uses for charsets of other rows: before their prefixes so that they match whole.
    {"big5-hkscs", 950},
    {"cp932", 932},
    {"windows-31j", 932},
    {"unicodebig", 1201},
    {"unicodelittle", 1200},
    {"gbk", 936},
    {"cp936", 936},
    {"hz-gb-2312", 52936},
    {"iso-8859-2", 28592},
    {"iso-8859-4", 28594},
    {"iso-2022-jp", 50220},
    {"euc-jp", 51932},
    {"big5", 950},
    {"utf-7", 65000},
    {"utf-8", 65001},
    // RFC 2781 and the Unicode standard's UTF-32: a label without an order reads big-endian unless a
    // byte order mark says otherwise.
    {"utf-16", 1201},
    {"utf-16be", 1201},
    {"utf-16le", 1200},
    {"utf-32", 12001},
    {"utf-32be", 12001},
    {"utf-32le", 12000},
    {"us-ascii", 1252},
    {"shift_jis", 932},
    {"ks_c_5601-1987", 949},
    {"euc-kr", 51949},
    {"iso-2022-kr", 50225},
    {"system", 0},
    {"iso-8859-6", 28596},
    {"iso-8859-5", 28595},
    {"iso-8859-7", 28597},
    {"iso-8859-3", 28593},
    {"iso-8859-15", 28605},
    {"iso-8859-1", 28591},
    {"asmo-708", 708},
    {"dos-720", 720},
    {"x-mac-arabic", 10004},
    {"windows-1256", 1256},
    {"ibm775", 775},
    {"windows-1257", 1257},
    {"ibm852", 852},
    {"x-mac-ce", 10029},
    {"windows-1250", 1250},
    {"euc-cn", 51936},
    {"x-mac-chinesesimp", 10008},
    {"x-chinese-cns", 20000},
    {"x-chinese-eten", 20002},
    {"x-mac-chinesetrad", 10002},
    {"cp866", 866},
    {"koi8-r", 20866},
    {"koi8-u", 21866},
    {"x-mac-cyrillic", 10007},
    {"windows-1251", 1251},
    {"x-europa", 29001},
    {"x-ia5-german", 20106},
    {"ibm737", 737},
    {"x-mac-greek", 10006},
    {"windows-1253", 1253},
    {"ibm869", 869},
    {"dos-862", 862},
    {"iso-8859-8-i", 38598},
    {"iso-8859-8", 28598},
    {"x-mac-hebrew", 10005},
    {"windows-1255", 1255},
    {"x-ebcdic-arabic", 20420},
    {"x-ebcdic-cyrillicrussian", 20880},
    {"x-ebcdic-cyrillicserbianbulgarian", 21025},
    {"x-ebcdic-denmarknorway", 20277},
    {"x-ebcdic-denmarknorway-euro", 1142},
    {"x-ebcdic-finlandsweden", 20278},
    {"x-ebcdic-finlandsweden-euro", 1143},
    {"x-ebcdic-france-euro", 1147},
    {"x-ebcdic-germany", 20273},
    {"x-ebcdic-germany-euro", 1141},
    {"x-ebcdic-greekmodern", 875},
    {"x-ebcdic-greek", 20423},
    {"x-ebcdic-hebrew", 20424},
    {"x-ebcdic-icelandic", 20871},
    {"x-ebcdic-icelandic-euro", 1149},
    {"x-ebcdic-international-euro", 1148},
    {"x-ebcdic-italy", 20280},
    {"x-ebcdic-italy-euro", 1144},
    {"x-ebcdic-japaneseandkana", 50930},
    {"x-ebcdic-japaneseandjapaneselatin", 50939},
    {"x-ebcdic-japaneseanduscanada", 50931},
    {"x-ebcdic-japanesekatakana", 20290},
    {"x-ebcdic-koreanandkoreanextended", 50933},
    {"x-ebcdic-koreanextended", 20833},
    {"cp870", 870},
    {"x-ebcdic-simplifiedchinese", 50935},
    {"x-ebcdic-spain", 20284},
    {"x-ebcdic-spain-euro", 1145},
    {"x-ebcdic-thai", 20838},
    {"x-ebcdic-traditionalchinese", 50937},
    {"cp1026", 1026},
    {"x-ebcdic-turkish", 20905},
    {"x-ebcdic-uk", 20285},
    {"x-ebcdic-uk-euro", 1146},
    {"ebcdic-cp-us", 37},
    {"x-ebcdic-cp-us-euro", 1140},
    {"ibm861", 861},
    {"x-mac-icelandic", 10079},
    {"x-iscii-as", 57006},
    {"x-iscii-be", 57003},
    {"x-iscii-de", 57002},
    {"x-iscii-gu", 57010},
    {"x-iscii-ka", 57008},
    {"x-iscii-ma", 57009},
    {"x-iscii-or", 57007},
    {"x-iscii-pa", 57011},
    {"x-iscii-ta", 57004},
    {"x-iscii-te", 57005},
    {"csiso2022jp", 50221},
    {"x-mac-japanese", 10001},
    {"johab", 1361},
    {"x-mac-korean", 10003},
    {"x-ia5-norwegian", 20108},
    {"ibm437", 437},
    {"x-ia5-swedish", 20107},
    {"windows-874", 874},
    {"ibm857", 857},
    {"iso-8859-9", 28599},
    {"x-mac-turkish", 10081},
    {"windows-1254", 1254},
    {"unicodefffe", 1201},
    {"windows-1258", 1258},
    {"ibm850", 850},
    {"x-ia5", 20105},
    {"macintosh", 10000},
    {"windows-1252", 1252},
    // Not in the classic table, but mail from mainland China names it often.
    {"gb18030", 54936},
};

// Guards the one filling of g_arrEncodeType when several threads call InitEncodeTypes.
std::once_flag g_initOnce;

// ASCII tab through carriage return and space, the next-line and no-break controls, and the
// Unicode space separators; TrimWide strips these.
bool IsWideSpace(char16_t c)
{
    return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Only ASCII space and tab through carriage return count, so bytes of 0x80 and above, such as GBK
// lead bytes, are never trimmed.
bool IsByteSpace(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// A linear scan that is case-sensitive, so callers lower the name first; -1 when no row matches.
int FindExact(const ByteString& name)
{
    for (size_t i = 0; i < g_arrEncodeType.size(); ++i)
        if (g_arrEncodeType[i].strName == name)
            return static_cast<int>(i);
    return -1;
}

} // namespace

// Only 'A' to 'Z' change: "UTF-8" becomes "utf-8", while a byte such as 0xC4 stays as it is.
ByteString AsciiLower(ByteString s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An all-space or empty string gives an empty result.
std::u16string TrimWide(const std::u16string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsWideSpace(s[b]))
        ++b;
    while (e > b && IsWideSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

ByteString TrimBytes(const ByteString& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsByteSpace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && IsByteSpace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// A table that is already filled is kept as it is, so a second fill cannot double the rows.
void InitEncodeTypes()
{
    std::call_once(g_initOnce, [] {
        if (!g_arrEncodeType.empty())
            return;
        for (const auto& r : kRows)
            g_arrEncodeType.push_back({r.name, r.cp});
    });
}

namespace {

// An exact name first; then the first row whose name the given one begins with ("gb2312-80" reads as
// gb2312); then, when allowed, the first row whose name begins with the given one ("utf").
int LookupName(const ByteString& name, bool allowShortened)
{
    // Without this check the shortened search would match an empty name against row 0 ("gb2312"),
    // because every name begins with the empty string.
    if (name.empty())
        return -1;
    int exact = FindExact(name);
    if (exact >= 0)
        return exact;
    // The longer-name match: "gb2312-80" is not an exact name, but it begins with "gb2312", so row
    // 0 wins; table order decides which prefix is found first.
    for (size_t i = 0; i < g_arrEncodeType.size(); ++i)
        if (name.compare(0, g_arrEncodeType[i].strName.size(), g_arrEncodeType[i].strName) == 0)
            return static_cast<int>(i);
    // The shortened match: "utf" matches no name exactly and no row name is a prefix of it, so the
    // first row that begins with "utf" is taken, which is "utf-7".
    if (allowShortened)
        for (size_t i = 0; i < g_arrEncodeType.size(); ++i)
            if (g_arrEncodeType[i].strName.compare(0, name.size(), name) == 0)
                return static_cast<int>(i);
    return -1;
}

} // namespace

// Lowers the name and then allows all three steps, the shortened match included.
int FindEncodeTypeByName(const ByteString& rawName)
{
    return LookupName(AsciiLower(rawName), true);
}

// Needs the "=?" opener; the name runs from there to the next '?', or to the end of the word when
// there is none. Shortened matches are not allowed, so "=?utf?Q?...?=" finds nothing.
int FindEncodeTypeInWord(const ByteString& word)
{
    if (word.size() < 2 || word[0] != '=' || word[1] != '?')
        return -1;
    size_t end = word.find('?', 2);
    ByteString name = word.substr(2, end == ByteString::npos ? ByteString::npos : end - 2);
    // RFC 2231 section 5 lets a language follow the charset: "=?utf-8*en?Q?...".
    size_t star = name.find('*');
    if (star != ByteString::npos)
        name.resize(star);
    return LookupName(AsciiLower(name), false);
}

// Unlike CleanLabel, nothing is trimmed before the cut, so " utf-8" is cut at position 0, becomes
// empty and gives -1. "\"UTF-8\"; format=flowed" is cut at ';', loses its quotes and becomes
// "utf-8".
int FindEncodeTypeByCharset(const ByteString& value)
{
    ByteString v = value;
    size_t cut = v.find_first_of("; \t\r\n");
    if (cut != ByteString::npos)
        v.resize(cut);
    while (!v.empty() && (v.back() == '"' || v.back() == '\''))
        v.pop_back();
    while (!v.empty() && (v.front() == '"' || v.front() == '\''))
        v.erase(0, 1);
    v = AsciiLower(v);
    if (v.empty())
        return -1;
    int exact = FindExact(v);
    if (exact >= 0)
        return exact;
    for (size_t i = 0; i < g_arrEncodeType.size(); ++i)
        if (g_arrEncodeType[i].strName.compare(0, v.size(), v) == 0)
            return static_cast<int>(i);
    return -1;
}

namespace {

// The four code pages whose text is read whole, NUL bytes included, and whose byte order mark is
// honoured.
bool IsWideCodePage(int cp)
{
    return cp == CP_UTF16LE || cp == CP_UTF16BE || cp == CP_UTF32LE || cp == CP_UTF32BE;
}

// Takes an explicit length because the UTF-32 marks contain NUL bytes, which a plain C-string
// comparison would stop at.
bool StartsWith(const ByteString& s, const char* prefix, size_t n)
{
    return s.size() >= n && s.compare(0, n, prefix, n) == 0;
}

// A UTF-16 or UTF-32 text's byte order mark wins over its label's order (RFC 2781 section 3.3: a label
// without an order means big-endian only when no mark is there); the mark itself is not text.
std::optional<std::u16string> ConvertWide(int cp, const ByteString& bytes)
{
    // Under a UTF-32 label only the four-byte marks are tested; the two-byte tests belong to the
    // else branch, so the FF FE that begins a UTF-32LE mark is not read as a UTF-16 mark there.
    size_t skip = 0;
    if (cp == CP_UTF32LE || cp == CP_UTF32BE) {
        if (StartsWith(bytes, "\xFF\xFE\0\0", 4))
            cp = CP_UTF32LE, skip = 4;
        else if (StartsWith(bytes, "\0\0\xFE\xFF", 4))
            cp = CP_UTF32BE, skip = 4;
    } else if (StartsWith(bytes, "\xFF\xFE", 2)) {
        // For example, a "utf-16" label (big-endian) with bytes FF FE 41 00 switches to
        // little-endian and skips two bytes, giving "A".
        cp = CP_UTF16LE, skip = 2;
    } else if (StartsWith(bytes, "\xFE\xFF", 2)) {
        cp = CP_UTF16BE, skip = 2;
    }
    return ConvertFromCodePage(cp, bytes.data() + skip, bytes.size() - skip);
}

std::optional<std::u16string> ConvertCodePage(int cp, const ByteString& bytes)
{
    if (IsWideCodePage(cp))
        return ConvertWide(cp, bytes);
    return ConvertFromCodePage(cp, bytes.data(), bytes.size());
}

// The part of the text before the first NUL byte, or the whole text when it holds none.
ByteString BeforeNul(const ByteString& s)
{
    const size_t n = s.find('\0');
    return n == ByteString::npos ? s : s.substr(0, n);
}

// True for empty text.
bool IsAsciiText(const ByteString& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629 section 4), or 0 when there is none.
size_t Utf8SequenceAt(const ByteString& s, size_t i)
{
    // Positions past the end read as 0, which fails every range test below, so a sequence cut off
    // at the end gives 0 without reading outside the string.
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    const auto tail = [&](size_t k) { return b(k) >= 0x80 && b(k) <= 0xBF; };
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF)
        return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 the second byte must be at least A0 (no overlong form); after ED it must be at
        // most 9F, which rejects surrogates such as ED A0 80.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return b(1) >= lo && b(1) <= hi && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After F0 the second byte must be at least 90, and after F4 at most 8F, which keeps code
        // points at or below U+10FFFF; F5 and above never start a sequence.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return b(1) >= lo && b(1) <= hi && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Names that mean "no charset said": what mail programs write when they do not know the charset.
bool IsNoCharsetLabel(const ByteString& v)
{
    // Compared after CleanLabel, so "Unknown-8bit" and "X-UNKNOWN" match too.
    return v.empty() || v == "x-unknown" || v == "unknown" || v == "unknown-8bit";
}

// "\"UTF-8*en\"" has its quotes stripped, loses the language after '*', and is lowered to "utf-8";
// trimming first lets " utf-8" survive the cut at white space.
ByteString CleanLabel(const ByteString& label)
{
    ByteString v = TrimBytes(label);
    const size_t cut = v.find_first_of("; \t\r\n");
    if (cut != ByteString::npos)
        v.resize(cut);
    while (!v.empty() && (v.back() == '"' || v.back() == '\''))
        v.pop_back();
    while (!v.empty() && (v.front() == '"' || v.front() == '\''))
        v.erase(0, 1);
    const size_t star = v.find('*');
    if (star != ByteString::npos)
        v.resize(star);
    return AsciiLower(v);
}

} // namespace

// Failed conversion gives empty text through value_or. UTF-7 (65000) is passed whole, while other
// 8-bit text is cut at its first NUL byte.
std::u16string tagEncodeType::DecodeBytes(const ByteString& bytes) const
{
    if (IsWideCodePage(nCodePage))
        return ConvertWide(nCodePage, bytes).value_or(std::u16string());
    if (nCodePage == 65000)
        return MultiByteToWide(nCodePage, bytes);
    // Like the platform conversion, stop at the first NUL byte.
    size_t n = bytes.find('\0');
    return MultiByteToWide(nCodePage, bytes.data(), n == ByteString::npos ? bytes.size() : n);
}

std::u16string tagEncodeType::DecodeText(const ByteString& bytes) const
{
    return TrimWide(DecodeBytes(bytes));
}

// us-ascii is tested by name because its row shares code page 1252 with windows-1252. The excluded
// code pages are the table's UTF-7, ISO 2022 and HZ rows, along with the wide pages.
bool CharsetRef::Holds8BitText() const
{
    if (row >= 0) {
        const tagEncodeType& t = g_arrEncodeType[static_cast<size_t>(row)];
        const int cp = t.nCodePage;
        return t.strName != "us-ascii" && cp != 65000 && cp != 50220 && cp != 50221 && cp != 50225 &&
               cp != 52936 && !IsWideCodePage(cp);
    }
    // A ref with neither a row nor a converter holds no 8-bit text.
    if (converter.empty())
        return false;
    const ByteString n = AsciiLower(converter);
    return n != "us-ascii" && n.rfind("utf-7", 0) != 0 && n.find("2022") == ByteString::npos &&
           n.rfind("hz", 0) != 0 && !IsWide();
}

bool CharsetRef::IsWide() const
{
    if (row >= 0)
        return IsWideCodePage(g_arrEncodeType[static_cast<size_t>(row)].nCodePage);
    // Converter names are tested by prefix, so "UTF-16LE", "utf32" and "ucs-2" all count as wide.
    const ByteString n = AsciiLower(converter);
    return n.rfind("utf-16", 0) == 0 || n.rfind("utf-32", 0) == 0 || n.rfind("utf16", 0) == 0 ||
           n.rfind("utf32", 0) == 0 || n.rfind("ucs-", 0) == 0;
}

bool CharsetRef::IsUsAscii() const
{
    // Tested by name rather than code page, for the same shared-1252 reason as in Holds8BitText.
    if (row >= 0)
        return g_arrEncodeType[static_cast<size_t>(row)].strName == "us-ascii";
    return AsciiLower(converter) == "us-ascii";
}

bool CharsetRef::IsUtf8() const
{
    if (row >= 0)
        return g_arrEncodeType[static_cast<size_t>(row)].nCodePage == CP_UTF8;
    return AsciiLower(converter) == "utf-8";
}

// The 64-byte bound matches the one in IcuConverterForLabel.
CharsetRef ResolveCharset(const ByteString& label)
{
    CharsetRef r;
    const ByteString v = CleanLabel(label);
    if (IsNoCharsetLabel(v) || v.size() > 64)
        return r;
    r.row = FindExact(v);
    if (r.row >= 0)
        return r;
    // ICU is asked before the prefix search: "iso-8859-16" begins with "iso-8859-1", so the prefix
    // search alone would land it on that row.
    r.converter = IcuConverterForLabel(v);
    if (!r.converter.empty())
        return r;
    // A longer name that begins with one of the table's ("gb2312-80").
    for (size_t i = 0; i < g_arrEncodeType.size(); ++i)
        if (v.compare(0, g_arrEncodeType[i].strName.size(), g_arrEncodeType[i].strName) == 0) {
            r.row = static_cast<int>(i);
            return r;
        }
    return r;
}

std::optional<std::u16string> ConvertCharset(const CharsetRef& charset, const ByteString& bytes)
{
    std::optional<std::u16string> out;
    // A row converts by code page (with byte order mark handling for wide pages) and a converter
    // name goes through ICU; a ref that is neither leaves out empty, which gives nullopt.
    if (charset.row >= 0)
        out = ConvertCodePage(g_arrEncodeType[static_cast<size_t>(charset.row)].nCodePage, bytes);
    else if (!charset.converter.empty())
        out = ConvertWithIcu(charset.converter, bytes.data(), bytes.size());
    // A leading U+FEFF left by the conversion is a byte order mark, not text, so it is dropped.
    if (out && !out->empty() && out->front() == u'\uFEFF')
        out->erase(0, 1);
    return out;
}

bool LooksLikeUtf8(const ByteString& text)
{
    // high counts bytes of 0x80 and above; good counts those that lie inside well-formed
    // sequences.
    size_t high = 0, good = 0;
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            ++high;
            ++i;
            continue;
        }
        high += n;
        good += n;
        i += n;
    }
    // Empty or all-ASCII text passes. Ten high bytes with eight in good sequences pass (8*5=40 >=
    // 10*4=40); eight high bytes with six good fail (30 < 32).
    return high == 0 || (good > 0 && good * 5 >= high * 4);
}

std::u16string DecodeUnlabelledText(const ByteString& text)
{
    if (LooksLikeUtf8(text))
        return FromUtf8(text);
    return AnsiToWide(text);
}

std::u16string DecodeHeaderText(const ByteString& text, const ByteString& declaredCharset)
{
    // Pure ASCII reads the same in UTF-8, so no charset is consulted.
    if (IsAsciiText(text))
        return FromUtf8(text);
    const CharsetRef declared = ResolveCharset(declaredCharset);
    // A declared UTF-8 is no reason to read text that does not form UTF-8 as UTF-8.
    if (declared.Known() && declared.Holds8BitText() && !declared.IsUtf8()) {
        // Only text before a NUL byte is converted in the declared charset.
        std::optional<std::u16string> t = ConvertCharset(declared, BeforeNul(text));
        // Bytes that the declared charset cannot read (U+FFFD, or U+001A from the converters of IBM's
        // tables) are a sign that the text is not in it.
        const bool unread = t && (t->find(u'\uFFFD') != std::u16string::npos ||
                                  (t->find(u'\x1A') != std::u16string::npos && text.find('\x1A') == ByteString::npos));
        // The declared reading is kept unless it is empty or it is unread while the bytes look
        // like UTF-8; in either of those cases the text falls through to the unlabelled rule.
        if (t && !t->empty() && (!unread || !LooksLikeUtf8(text)))
            return *t;
    }
    return DecodeUnlabelledText(text);
}

std::u16string DecodeLabelledText(const ByteString& bytes, const ByteString& label, bool* unconverted)
{
    const CharsetRef cs = ResolveCharset(label);
    if (cs.Known()) {
        // Wide text keeps its NUL bytes, since UTF-16 and UTF-32 code units contain zero bytes.
        std::optional<std::u16string> t = ConvertCharset(cs, cs.IsWide() ? bytes : BeforeNul(bytes));
        if (t)
            return *t;
        // Set only when the label is known and conversion fails, and never cleared, so the caller
        // must start it at false; an unknown label leaves it alone.
        if (unconverted)
            *unconverted = true;
    }
    return DecodeUnlabelledText(BeforeNul(bytes));
}

std::u16string AnsiToWide(const ByteString& text)
{
    size_t n = text.find('\0');
    // Stops at the first NUL byte, as the other 8-bit conversions here do.
    return MultiByteToWide(CP_ACP, text.data(), n == ByteString::npos ? text.size() : n);
}

ByteString WideToAnsi(const std::u16string& text)
{
    size_t n = text.find(u'\0');
    return WideToMultiByte(CP_ACP, n == std::u16string::npos ? text : text.substr(0, n));
}

// Both the wide text and the ANSI bytes are cut at their first NUL. When the result is empty, for
// example for empty input or a failed conversion, the original bytes are kept.
void Utf8ToAnsi(ByteString& text)
{
    std::u16string wide = MultiByteToWide(CP_UTF8, text);
    size_t n = wide.find(u'\0');
    if (n != std::u16string::npos)
        wide.resize(n);
    ByteString out = WideToMultiByte(CP_ACP, wide);
    n = out.find('\0');
    if (n != ByteString::npos)
        out.resize(n);
    if (!out.empty())
        text = out;
}

} // namespace vellox
