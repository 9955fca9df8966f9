#include "mime/htmltext.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/transfer.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vellox {

namespace {

struct DocFreer {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

bool NameIs(const xmlNode* n, const char* name)
{
    return n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Elements whose content is no text of the page (the HTML standard does not render them).
bool IsHidden(const xmlNode* n)
{
    for (const char* name : {"head", "title", "script", "style", "template"})
        if (NameIs(n, name))
            return true;
    return false;
}

// Elements that the HTML standard lays out as blocks: their content stands on lines of its own.
bool IsBlock(const xmlNode* n)
{
    static const char* const kBlocks[] = {
        "address", "article", "aside", "blockquote", "caption", "center", "dd", "details", "dialog", "dir",
        "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4",
        "h5", "h6", "header", "hr", "legend", "li", "main", "menu", "nav", "ol", "p", "pre", "section",
        "summary", "table", "tbody", "tfoot", "thead", "tr", "ul"};
    for (const char* name : kBlocks)
        if (NameIs(n, name))
            return true;
    return false;
}

bool IsHtmlSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// Builds the text: white space runs become one space, line breaks and cell tabs never pile up.
class TextSink {
public:
    void Text(const std::u16string& t, bool pre)
    {
        for (char16_t c : t) {
            if (pre) {
                if (c != u'\r')
                    m_out.push_back(c);
                continue;
            }
            if (IsHtmlSpace(c)) {
                m_space = true;
                continue;
            }
            if (m_space && !AtLineStart())
                m_out.push_back(u' ');
            m_space = false;
            m_out.push_back(c == u'\u00A0' ? u' ' : c);
        }
    }

    // The next text starts a line of its own.
    void Break()
    {
        TrimSpaces();
        while (!m_out.empty() && m_out.back() == u'\t')
            m_out.pop_back();
        if (!m_out.empty() && m_out.back() != u'\n')
            m_out.push_back(u'\n');
        m_space = false;
    }

    // <br>: a line break of its own, also on an empty line.
    void LineBreak()
    {
        TrimSpaces();
        m_out.push_back(u'\n');
        m_space = false;
    }

    // A table cell after another on the same line.
    void Cell()
    {
        TrimSpaces();
        if (!AtLineStart())
            m_out.push_back(u'\t');
        m_space = false;
    }

    std::u16string Take()
    {
        const size_t b = m_out.find_first_not_of(u" \t\n");
        if (b == std::u16string::npos)
            return {};
        const size_t e = m_out.find_last_not_of(u" \t\n");
        return m_out.substr(b, e - b + 1);
    }

private:
    bool AtLineStart() const { return m_out.empty() || m_out.back() == u'\n' || m_out.back() == u'\t'; }
    void TrimSpaces()
    {
        while (!m_out.empty() && m_out.back() == u' ')
            m_out.pop_back();
    }

    std::u16string m_out;
    bool m_space = false;
};

std::u16string TextOf(const xmlChar* s)
{
    return s ? FromUtf8(reinterpret_cast<const char*>(s)) : std::u16string();
}

// Depth first over the tree without recursion: a page may nest elements as deep as it likes.
void Walk(xmlNode* root, TextSink& sink)
{
    std::vector<xmlNode*> parents;
    size_t pre = 0;
    auto leave = [&](xmlNode* n) {
        if (n->type != XML_ELEMENT_NODE)
            return;
        if (NameIs(n, "pre") && pre > 0)
            --pre;
        if (IsBlock(n))
            sink.Break();
    };
    xmlNode* n = root;
    while (n) {
        bool descend = false;
        switch (n->type) {
        case XML_ELEMENT_NODE:
            if (IsHidden(n))
                break;
            if (NameIs(n, "br")) {
                sink.LineBreak();
                break;
            }
            if (NameIs(n, "td") || NameIs(n, "th"))
                sink.Cell();
            else if (IsBlock(n))
                sink.Break();
            if (NameIs(n, "pre"))
                ++pre;
            descend = true;
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            sink.Text(TextOf(n->content), pre > 0);
            break;
        default: // comments, processing instructions, the DTD
            break;
        }
        if (descend && n->children) {
            parents.push_back(n);
            n = n->children;
            continue;
        }
        if (descend)
            leave(n);
        while (!n->next && !parents.empty()) {
            n = parents.back();
            parents.pop_back();
            leave(n);
        }
        n = n->next;
    }
}

} // namespace

ByteString HtmlMetaCharset(const ByteString& bytes)
{
    const ByteString head = AsciiLower(bytes.substr(0, 1024));
    for (size_t m = head.find("<meta"); m != ByteString::npos; m = head.find("<meta", m + 5)) {
        const size_t end = head.find('>', m);
        const ByteString tag = head.substr(m, end == ByteString::npos ? ByteString::npos : end - m);
        const size_t c = tag.find("charset");
        if (c == ByteString::npos)
            continue;
        size_t v = c + 7;
        while (v < tag.size() && (tag[v] == ' ' || tag[v] == '\t'))
            ++v;
        if (v >= tag.size() || tag[v] != '=')
            continue;
        ++v;
        while (v < tag.size() && (tag[v] == ' ' || tag[v] == '\t' || tag[v] == '"' || tag[v] == '\''))
            ++v;
        size_t e = v;
        while (e < tag.size() && tag[e] != '"' && tag[e] != '\'' && tag[e] != ';' && tag[e] != ' ' &&
               tag[e] != '\t' && tag[e] != '/' && tag[e] != '>')
            ++e;
        if (e > v)
            return tag.substr(v, e - v);
    }
    return {};
}

std::u16string DecodeHtmlBody(ByteString& bytes, const ByteString& transferEncoding, const ByteString& charset,
                              bool* unconverted)
{
    UndoTransferEncoding(bytes, transferEncoding);
    ByteString label = charset;
    if (!ResolveCharset(label).Known()) {
        const ByteString meta = HtmlMetaCharset(bytes);
        if (ResolveCharset(meta).Known())
            label = meta;
    }
    return DecodeBodyText(bytes, {}, label, unconverted);
}

std::u16string HtmlToText(const std::u16string& html)
{
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    std::string utf8 = ToUtf8(html);
    if (utf8.size() > kMaxHtmlBytes)
        utf8.resize(kMaxHtmlBytes);
    if (utf8.empty())
        return {};
    // The text is UTF-8 now whatever a <meta> in it says, so the parser must not switch on that. Without
    // XML_PARSE_HUGE the parser drops everything nested deeper than 256 elements; the input is capped
    // above instead, and the walk below needs no stack.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                        HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;
    std::unique_ptr<xmlDoc, DocFreer> doc(
        htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options));
    if (!doc)
        return {};
    TextSink sink;
    Walk(doc->children, sink);
    return sink.Take();
}

} // namespace vellox
