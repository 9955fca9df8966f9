/*
 * Splits a Content-Type or Content-Disposition value into its lower-cased leading token and its
 * parameters, using one forward Cursor over the bytes. Plain name=value pairs go straight into the
 * result. RFC 2231 pieces named with '*' are gathered by base name and section number during the
 * scan. After the scan they are joined in the order their names first appeared, so they always
 * follow every plain parameter. Extended sections are percent-decoded, section 0 of an extended
 * value supplies the charset, and the counts of values, names and sections are capped.
 */
#include "mime/mimeparams.h"

#include <algorithm>
#include <map>

namespace vellox {

namespace {

// CR and LF count as white space, so a folded field value reads correctly without being unfolded
// first.
bool IsWsp(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ASCII only; bytes from 0x80 up pass unchanged.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// -1 marks a non-hex byte; PercentDecode checks both digits before using either.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// RFC 2231 section 4: %XX escapes in an extended value; an invalid escape stays as written.
std::string PercentDecode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Example: "a%2Fb" gives "a/b"; "%G1", and a '%' with fewer than two bytes after it, stay
        // as written.
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A forward-only read position over the field value. Peek yields '\0' at the end, so callers can
// test the next byte without checking AtEnd first.
class Cursor {
public:
    explicit Cursor(std::string_view s) : m_s(s) {}
    [[nodiscard]] bool AtEnd() const { return m_i >= m_s.size(); }
    [[nodiscard]] char Peek() const { return AtEnd() ? '\0' : m_s[m_i]; }
    void Advance() { ++m_i; }

    // White space and RFC 5322 comments, which may nest.
    void SkipCfws()
    {
        while (!AtEnd()) {
            if (IsWsp(Peek())) {
                Advance();
            } else if (Peek() == '(') {
                // depth counts the '(' just consumed, so the comment ends when depth returns to 0.
                // A backslash skips the byte after it, and an unclosed comment consumes the rest
                // of the value.
                int depth = 0;
                while (!AtEnd()) {
                    const char c = Peek();
                    Advance();
                    if (c == '\\' && !AtEnd())
                        Advance();
                    else if (c == '(')
                        ++depth;
                    else if (c == ')' && --depth == 0)
                        break;
                }
            } else {
                break;
            }
        }
    }

    // Bytes up to one of `stops`, white space or the end.
    std::string_view Token(std::string_view stops)
    {
        const size_t b = m_i;
        // Stopping at white space too is what lets two parameters with no ';' between them read as
        // two.
        while (!AtEnd() && !IsWsp(Peek()) && stops.find(Peek()) == std::string_view::npos)
            Advance();
        return m_s.substr(b, m_i - b);
    }

    // A quoted string (RFC 5322 section 3.2.4), the cursor on its opening quote. An unclosed quote runs to
    // the end of the field.
    std::string Quoted()
    {
        std::string out;
        // Skips the opening quote. A backslash takes the next byte literally and bare CR or LF
        // from folding are dropped, so the written "a\"b" yields a"b.
        Advance();
        while (!AtEnd()) {
            const char c = Peek();
            Advance();
            if (c == '"')
                break;
            if (c == '\\' && !AtEnd()) {
                out.push_back(Peek());
                Advance();
            } else if (c != '\r' && c != '\n') {
                out.push_back(c);
            }
        }
        return out;
    }

    // Moves past the next c, or to the end when there is none.
    void SkipPast(char c)
    {
        while (!AtEnd() && Peek() != c)
            Advance();
        if (!AtEnd())
            Advance();
    }

private:
    std::string_view m_s;
    size_t m_i = 0;
};

// One RFC 2231 section as written, not yet decoded; extended records a trailing '*', meaning the
// value needs percent-decoding.
struct Section {
    std::string value;
    bool extended = false;
};

} // namespace

// Returns the first match, so a plain parameter shadows a joined one of the same name. Stored
// names are lower-case, so name must be lower-case to match.
const MimeParam* MimeFieldValue::Find(std::string_view name) const
{
    for (const auto& p : params)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::string MimeFieldValue::Get(std::string_view name) const
{
    const MimeParam* p = Find(name);
    return p ? p->value : std::string();
}

MimeFieldValue ParseMimeFieldValue(std::string_view value)
{
    MimeFieldValue out;
    Cursor c(value);
    c.SkipCfws();
    // The leading token: "type/subtype" for Content-Type, the disposition type for Content-Disposition.
    // Some writers put white space around the '/'.
    for (;;) {
        // Example: "text / plain" reads "text", then "/", then "plain", giving "text/plain"; the
        // loop goes on only while a '/' comes next or the token so far ends in one.
        const std::string_view t = c.Token(";");
        for (char ch : t)
            out.token.push_back(Lower(ch));
        c.SkipCfws();
        // A '=' in the token means a parameter was read into it, so nothing more is joined.
        if (c.AtEnd() || c.Peek() == ';' || out.token.find('=') != std::string::npos)
            break;
        if (c.Peek() != '/' && (out.token.empty() || out.token.back() != '/'))
            break;
    }

    std::map<std::string, std::map<int, Section>> sectioned; // RFC 2231 parameters by name, then section
    std::vector<std::string> sectionedOrder;
    size_t seen = 0;
    // seen counts every value read, including ones dropped later, which bounds the work at four
    // times kMaxMimeParams.
    while (!c.AtEnd() && seen < kMaxMimeParams * 4) {
        c.SkipCfws();
        if (c.Peek() == ';') {
            c.Advance();
            continue;
        }
        if (c.AtEnd())
            break;
        const std::string_view rawName = c.Token(";=");
        c.SkipCfws();
        // A byte that starts no name, such as a stray '=', is stepped over; a name with no '=' is
        // dropped up to the next ';'.
        if (rawName.empty() || c.Peek() != '=') {
            if (rawName.empty())
                c.Advance();
            else
                c.SkipPast(';');
            continue;
        }
        c.Advance();
        c.SkipCfws();
        std::string v;
        if (c.Peek() == '"')
            v = c.Quoted();
        else
            v = std::string(c.Token(";"));
        ++seen;

        std::string name;
        for (char ch : rawName)
            name.push_back(Lower(ch));
        // RFC 2231: name*=ext, name*N=plain, name*N*=ext.
        const size_t star = name.find('*');
        if (star == std::string::npos) {
            // Plain parameters beyond kMaxMimeParams are dropped.
            if (out.params.size() < kMaxMimeParams)
                out.params.push_back({name, std::move(v), {}});
            continue;
        }
        const std::string base = name.substr(0, star);
        std::string_view rest = std::string_view(name).substr(star + 1);
        int number = 0;
        bool extended = false;
        if (rest.empty()) {
            // A bare "name*" is one extended value, taken as section 0.
            extended = true;
        } else {
            size_t i = 0;
            bool digits = false;
            // number < 100000 stops the digit run before int can overflow. A longer run leaves
            // digits unread, so "x*1234567" fails the check below and is dropped.
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && number < 100000) {
                number = number * 10 + (rest[i] - '0');
                digits = true;
                ++i;
            }
            if (!digits)
                continue;
            if (i < rest.size() && rest[i] == '*') {
                extended = true;
                ++i;
            }
            if (i != rest.size())
                continue;
        }
        auto it = sectioned.find(base);
        if (it == sectioned.end()) {
            if (sectioned.size() >= kMaxMimeParams)
                continue;
            it = sectioned.emplace(base, std::map<int, Section>{}).first;
            sectionedOrder.push_back(base);
        }
        // emplace keeps the first of duplicate section numbers.
        if (it->second.size() < kMaxParamSections)
            it->second.emplace(number, Section{std::move(v), extended});
    }

    // Plain parameters come first, so a plain name wins over its RFC 2231 twin, as common readers do.
    for (const auto& base : sectionedOrder) {
        if (out.params.size() >= kMaxMimeParams)
            break;
        MimeParam p;
        p.name = base;
        int expect = 0;
        // Sections come in ascending number order. For sections 0, 1 and 3, only 0 and 1 are
        // joined.
        for (const auto& [number, sec] : sectioned[base]) {
            if (number != expect)
                break; // a missing section ends the value (RFC 2231 section 3)
            ++expect;
            std::string_view v = sec.value;
            // Only section 0 of an extended value carries charset'language'. "us-ascii'en'a%20b"
            // gives charset "us-ascii" and value "a b"; with fewer than two quotes, all of the
            // text is decoded and no charset is set.
            if (sec.extended && number == 0) {
                // charset'language'value
                const size_t q1 = v.find('\'');
                const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
                if (q2 != std::string_view::npos) {
                    p.charset = std::string(v.substr(0, q1));
                    v = v.substr(q2 + 1);
                }
            }
            p.value += sec.extended ? PercentDecode(v) : std::string(v);
        }
        // A base whose section 0 is missing still yields a parameter, with an empty value.
        out.params.push_back(std::move(p));
    }
    return out;
}

} // namespace vellox
