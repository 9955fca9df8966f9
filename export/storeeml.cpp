#include "export/storeeml.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/mailitem.h"
#include "scan/pststore.h"
#include "scan/scanrun.h"
#include "source/disk.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace vellox {

namespace {

constexpr const char* kCrLf = "\r\n";

bool IsAscii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80 || (c < 0x20 && c != '\t'))
            return false;
    return true;
}

bool HasHighBytes(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return true;
    return false;
}

std::string Base64(const std::string& in, bool wrap)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(in.size() / 3 * 4 + in.size() / 57 * 2 + 8);
    size_t lineChars = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t b0 = static_cast<uint8_t>(in[i]);
        const uint32_t b1 = i + 1 < in.size() ? static_cast<uint8_t>(in[i + 1]) : 0;
        const uint32_t b2 = i + 2 < in.size() ? static_cast<uint8_t>(in[i + 2]) : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
        lineChars += 4;
        // RFC 2045 section 6.8: encoded lines are at most 76 characters.
        if (wrap && lineChars == 76 && i + 3 < in.size()) {
            out += kCrLf;
            lineChars = 0;
        }
    }
    if (wrap && !out.empty())
        out += kCrLf;
    return out;
}

// RFC 2047 encoded words for a UTF-8 text, each at most 75 characters (section 2), cut only between
// characters (section 5), joined by folding white space.
std::string EncodedWords(const std::string& utf8)
{
    if (IsAscii(utf8) && utf8.find("=?") == std::string::npos)
        return utf8;
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        size_t end = std::min(utf8.size(), i + 45);
        while (end < utf8.size() && end > i && (static_cast<uint8_t>(utf8[end]) & 0xC0) == 0x80)
            --end;
        if (end == i)
            end = std::min(utf8.size(), i + 45);
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + Base64(utf8.substr(i, end - i), false) + "?=";
        i = end;
    }
    return out;
}

// A display name as a phrase (RFC 5322 section 3.2.5): atoms as they are, other ASCII as a quoted
// string, anything else as encoded words.
std::string Phrase(const std::string& name)
{
    if (!IsAscii(name))
        return EncodedWords(name);
    bool atoms = true;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == ' ' || std::strchr("!#$%&'*+-/=?^_`{|}~", c)))
            atoms = false;
    if (atoms && name.find("=?") == std::string::npos)
        return name;
    std::string q = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// "name <address>", or the address alone, or the name alone when there is no address that can be sent to.
std::string Mailbox(const std::string& name, const std::string& email)
{
    const bool usable = email.find('@') != std::string::npos && IsAscii(email) &&
                        email.find_first_of(" <>\"") == std::string::npos;
    if (usable)
        return name.empty() || name == email ? "<" + email + ">" : Phrase(name) + " <" + email + ">";
    // Exchange mail keeps an X.500 address (the legacy "/O=..." form), which is no Internet address:
    // the name then stands alone, as an empty group would lose it.
    return name.empty() ? std::string() : Phrase(name) + " <>";
}

std::string AddressList(const PstMessage& m, uint32_t type, const PstText& display)
{
    const int cp = m.codePage;
    std::string out;
    for (const PstRecipient& r : m.recipients) {
        if (r.type != type)
            continue;
        const std::string one = Mailbox(r.name.Utf8(cp), r.email.Utf8(cp));
        if (one.empty())
            continue;
        if (!out.empty())
            out += ",\r\n ";
        out += one;
    }
    if (out.empty() && !display.Empty())
        out = EncodedWords(display.Utf8(cp));
    return out;
}

// RFC 5322 section 3.3, in UTC.
std::string RfcDate(uint64_t filetime)
{
    const auto t = FileTimeToUnix(filetime);
    if (!t)
        return {};
    const time_t tt = static_cast<time_t>(*t);
    struct tm tm {};
    if (!gmtime_r(&tt, &tm))
        return {};
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

bool IsFieldName(const std::string& line, size_t colon)
{
    if (colon == 0 || colon == std::string::npos)
        return false;
    // RFC 5322 section 3.6.8: printable ASCII except the colon, no white space.
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= 32 || c >= 127)
            return false;
    }
    return true;
}

// RFC 2047 encoded words of a charset that mail programs read as a larger one (a GB2312 label on GBK
// text is the common case) are relabelled with the larger charset, so that a reader that keeps to the
// label still decodes every character.
std::string RelabelEncodedWords(std::string value)
{
    static const std::pair<const char*, const char*> kWider[] = {{"=?gb2312?", "=?GB18030?"},
                                                                 {"=?gbk?", "=?GB18030?"}};
    std::string lower = AsciiLower(value);
    for (const auto& [from, to] : kWider) {
        const std::string f = from;
        for (size_t at = lower.find(f); at != std::string::npos; at = lower.find(f, at + 1)) {
            value.replace(at, f.size(), to);
            lower.replace(at, f.size(), AsciiLower(to));
        }
    }
    return value;
}

// A field value whose words are raw 8-bit text (UTF-8 here): each run of such words becomes encoded words
// (RFC 2047 section 5), a quoted run losing its quotes, as an encoded word may not stand inside a quoted
// string. Other words stay as they are.
std::string EncodeRawWords(const std::string& value)
{
    if (IsAscii(value))
        return value;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        size_t e = i;
        while (e < value.size() && value[e] != ' ' && value[e] != '\t')
            ++e;
        if (e > i)
            words.push_back(value.substr(i, e - i));
        i = e;
    }
    std::string out;
    for (size_t w = 0; w < words.size();) {
        if (IsAscii(words[w])) {
            out += (out.empty() ? "" : " ") + words[w++];
            continue;
        }
        std::string run = words[w++];
        while (w < words.size() && !IsAscii(words[w]))
            run += " " + words[w++];
        // Keep what surrounds the text (quotes, a comma, a parenthesis) outside the encoded words.
        size_t b = 0, e = run.size();
        while (b < e && static_cast<unsigned char>(run[b]) < 0x80 && std::strchr("\"(<,;", run[b]))
            ++b;
        while (e > b && static_cast<unsigned char>(run[e - 1]) < 0x80 && std::strchr("\")>,;:", run[e - 1]))
            --e;
        std::string lead = run.substr(0, b), tail = run.substr(e);
        if (!lead.empty() && lead.back() == '"')
            lead.pop_back();
        if (!tail.empty() && tail.front() == '"')
            tail.erase(0, 1);
        out += (out.empty() ? "" : " ") + lead + EncodedWords(run.substr(b, e - b)) + tail;
    }
    return out;
}

// The stored transport headers less the fields that describe the body as it was sent, which the rebuilt
// body replaces; lines that are no header field (damage) are left out; CR LF line ends.
std::string KeptTransportHeaders(const std::string& headers)
{
    std::vector<std::string> fields; // each with its continuation lines, joined by CR LF
    bool keeping = false;
    size_t i = 0;
    while (i < headers.size()) {
        size_t e = headers.find('\n', i);
        if (e == std::string::npos)
            e = headers.size();
        std::string line = headers.substr(i, e - i);
        i = e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break; // the end of the header block
        if (line[0] == ' ' || line[0] == '\t') {
            if (keeping)
                fields.back() += kCrLf + line;
            continue;
        }
        const size_t colon = line.find(':');
        if (!IsFieldName(line, colon)) {
            keeping = false;
            continue;
        }
        const std::string name = AsciiLower(line.substr(0, colon));
        keeping = name != "content-type" && name != "content-transfer-encoding" && name != "mime-version";
        if (keeping)
            fields.push_back(line);
    }
    std::string out;
    for (std::string& f : fields) {
        f = RelabelEncodedWords(std::move(f));
        if (HasHighBytes(f)) {
            // Unfold, then write the value's raw words as encoded words.
            std::string flat;
            for (size_t k = 0; k < f.size(); ++k)
                if (f[k] != '\r' && f[k] != '\n')
                    flat += f[k];
            const size_t colon = flat.find(':');
            f = flat.substr(0, colon + 1) + " " + EncodeRawWords(flat.substr(colon + 1));
        }
        out += f + kCrLf;
    }
    return out;
}

struct Part {
    std::string headers; // each line ending in CR LF
    std::string body;
};

Part Multipart(const std::string& subtype, const std::vector<Part>& parts, const std::string& boundary)
{
    Part p;
    p.headers = "Content-Type: multipart/" + subtype + ";\r\n boundary=\"" + boundary + "\"\r\n";
    for (const Part& c : parts)
        p.body += "--" + boundary + kCrLf + c.headers + kCrLf + c.body + kCrLf;
    p.body += "--" + boundary + "--" + kCrLf;
    return p;
}

Part TextPart(const std::string& subtype, const std::string& utf8)
{
    return {"Content-Type: text/" + subtype + "; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n",
            Base64(utf8, true)};
}

// A MIME parameter (RFC 2045 section 5.1), as RFC 2231 section 4 has it for text that is not a token.
std::string Parameter(const std::string& attribute, const std::string& utf8)
{
    if (IsAscii(utf8) && utf8.size() < 60) {
        std::string q;
        for (char c : utf8) {
            if (c == '"' || c == '\\')
                q += '\\';
            q += c;
        }
        return attribute + "=\"" + q + "\"";
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string v = attribute + "*=utf-8''";
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c))
            v += static_cast<char>(c);
        else {
            v += '%';
            v += kHex[c >> 4];
            v += kHex[c & 15];
        }
    }
    return v;
}

bool IsMimeType(const std::string& t)
{
    const size_t slash = t.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == t.size() || !IsAscii(t))
        return false;
    return t.find_first_of(" ;\"()<>@,:\\[]?=") == std::string::npos;
}

std::string BuildMessage(const PstMessage& m, int depth, unsigned& boundaries);

Part AttachmentPart(const PstAttachment& a, int cp, int depth, unsigned& boundaries)
{
    const std::string name = ToUtf8(a.DisplayName(cp));
    if (a.item) {
        const std::string inner = BuildMessage(*a.item, depth + 1, boundaries);
        Part p;
        p.headers = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: " +
                    std::string(IsAscii(inner) ? "7bit" : "8bit") + "\r\nContent-Disposition: attachment";
        if (!name.empty())
            p.headers += ";\r\n " + Parameter("filename", name + ".eml");
        p.headers += kCrLf;
        p.body = inner;
        return p;
    }
    std::string type = AsciiLower(a.mimeType.Utf8(cp));
    // A composite type may not be base64-encoded (RFC 2046 sections 5.1 and 5.2.1; RFC 3464 for
    // message/delivery-status), and the stored bytes need not hold to its grammar: they are carried as
    // plain data, under their name.
    if (!IsMimeType(type) || type.rfind("message/", 0) == 0 || type.rfind("multipart/", 0) == 0)
        type = "application/octet-stream";
    Part p;
    p.headers = "Content-Type: " + type;
    if (!name.empty())
        p.headers += ";\r\n " + Parameter("name", name);
    p.headers += "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment";
    if (!name.empty())
        p.headers += ";\r\n " + Parameter("filename", name);
    p.headers += kCrLf;
    const std::string cid = a.contentId.Utf8(cp);
    if (!cid.empty() && IsAscii(cid) && cid.find_first_of(" <>\r\n") == std::string::npos)
        p.headers += "Content-ID: <" + cid + ">\r\n";
    p.body = Base64(a.data, true);
    return p;
}

std::string BuildMessage(const PstMessage& m, int depth, unsigned& boundaries)
{
    const int cp = m.codePage;
    std::string head;
    if (!m.transportHeaders.Empty()) {
        head = KeptTransportHeaders(m.transportHeaders.Utf8(cp));
    } else {
        const std::string from = Mailbox(m.senderName.Utf8(cp), m.senderEmail.Utf8(cp));
        if (!from.empty())
            head += "From: " + from + kCrLf;
        const std::string to = AddressList(m, 1, m.displayTo);
        if (!to.empty())
            head += "To: " + to + kCrLf;
        const std::string cc = AddressList(m, 2, m.displayCc);
        if (!cc.empty())
            head += "Cc: " + cc + kCrLf;
        head += "Subject: " + EncodedWords(m.subject.Utf8(cp)) + kCrLf;
        const std::string date =
            RfcDate(m.submitTime ? m.submitTime : m.deliveryTime ? m.deliveryTime : m.creationTime);
        if (!date.empty())
            head += "Date: " + date + kCrLf;
        const std::string id = m.messageId.Utf8(cp);
        if (!id.empty() && IsAscii(id) && id.find_first_of(" \r\n") == std::string::npos)
            head += "Message-ID: " + (id.front() == '<' ? id : "<" + id + ">") + kCrLf;
    }
    head += "MIME-Version: 1.0\r\n";

    const auto nextBoundary = [&] {
        return "=_vellox_" + std::to_string(depth) + "_" + std::to_string(++boundaries) + "_" +
               std::to_string(m.identifier);
    };
    std::vector<Part> bodies;
    if (!m.plainBody.Empty())
        bodies.push_back(TextPart("plain", m.plainBody.Utf8(cp)));
    if (!m.htmlBody.empty())
        bodies.push_back(TextPart("html", PstText{m.htmlBody, false}.Utf8(m.htmlCodePage > 0 ? m.htmlCodePage : cp)));
    if (bodies.empty())
        bodies.push_back(TextPart("plain", m.rtfBody.empty() ? std::string() : ToUtf8(RtfToText(m.rtfBody, cp))));
    Part body = bodies.size() == 1 ? bodies.front() : Multipart("alternative", bodies, nextBoundary());

    std::vector<Part> parts;
    for (const PstAttachment& a : m.attachments) {
        if ((a.method == 'r' && !a.item) || !a.Readable())
            continue; // a reference to a file elsewhere, or an entry nothing of which could be read
        parts.push_back(AttachmentPart(a, cp, depth, boundaries));
    }
    if (!parts.empty()) {
        parts.insert(parts.begin(), body);
        body = Multipart("mixed", parts, nextBoundary());
    }
    return head + body.headers + kCrLf + body.body;
}

} // namespace

ByteString BuildStoreEml(const PstMessage& m)
{
    unsigned boundaries = 0;
    return BuildMessage(m, 0, boundaries);
}

bool FetchMessageText(const tagMailItem& record, const MessageSource& from, const std::atomic<int>* stop,
                      ByteString& text, MessageExtent* extent, bool* rebuilt, std::string* error)
{
    text.clear();
    if (rebuilt)
        *rebuilt = false;
    if (!record.pStore)
        return ReReadMessage(record, from, stop, text, extent);
    ISectorSource* source = from.open;
    CDisk own;
    if (!source) {
        if (!own.Open(from.path)) {
            if (error)
                *error = own.LastError();
            return false;
        }
        source = &own;
    }
    PstMessage m;
    if (!ReadStoreMessage(*source, DirectPathOf(*source), *record.pStore, m, error))
        return false;
    text = BuildStoreEml(m);
    if (rebuilt)
        *rebuilt = true;
    // The rebuilt bytes lie nowhere on the source; the record says where its store does.
    if (extent)
        *extent = MessageExtent();
    return true;
}

} // namespace vellox
