#include "export/copies.h"
#include "mime/headerblock.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <numeric>
#include <string_view>

namespace vellox {

namespace {

// A field's value unfolded as RFC 5322 reads it (the line ends of folding dropped, the white space kept) and
// trimmed, so that a value folded with CR LF, with LF, or not at all reads alike, while values that show
// differently stay apart.
std::string Unfolded(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\r' && c != '\n')
            out += c;
    const size_t b = out.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const size_t e = out.find_last_not_of(" \t");
    return out.substr(b, e - b + 1);
}

bool HasContentPrefix(std::string_view name)
{
    static constexpr std::string_view kPrefix = "content-";
    if (name.size() < kPrefix.size())
        return false;
    for (size_t i = 0; i < kPrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i])
            return false;
    return true;
}

bool NameIs(std::string_view name, const char* want)
{
    size_t i = 0;
    for (; want[i]; ++i)
        if (i >= name.size() || std::tolower(static_cast<unsigned char>(name[i])) != want[i])
            return false;
    return i == name.size();
}

// A digest is already well mixed: its first bytes are a hash.
struct DigestHash {
    size_t operator()(const Digest& d) const
    {
        size_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

size_t Find(std::vector<size_t>& parent, size_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

} // namespace

Digest Sha256(const std::string& data)
{
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

std::string DigestHex(const Digest& d)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

CopyKey MakeCopyKey(const ByteString& message, const MessageExtent& extent, const Digest* bytesDigest)
{
    CopyKey k;
    if (message.empty())
        return k;
    k.known = true;
    k.bytes = bytesDigest ? *bytesDigest : Sha256(message);
    k.length = message.size();
    k.whole = !extent.truncated && !extent.chainBroken;

    // Besides the three fields that name the message, the fields a reader sees (Subject, To, Cc) and the
    // ones that say how the body is read (Content-*) must agree: test suites and resent drafts hold
    // messages that share a Message-ID, a Date, a From and the body bytes but differ there, and folding
    // them would leave one of them unsaved. Trace and X- fields may differ between copies of one message
    // (delivered to two folders), so they stay out.
    std::string id, date, from, shown;
    const auto* d = reinterpret_cast<const uint8_t*>(message.data());
    const HeaderBlockEnd h = ForEachHeaderField(d, message.size(), 0, [&](std::string_view name, std::string_view value) {
        if (id.empty() && NameIs(name, "message-id"))
            id = Unfolded(value);
        else if (date.empty() && NameIs(name, "date"))
            date = Unfolded(value);
        else if (from.empty() && NameIs(name, "from"))
            from = Unfolded(value);
        else if (NameIs(name, "subject") || NameIs(name, "to") || NameIs(name, "cc") || HasContentPrefix(name)) {
            for (char c : name)
                shown += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            shown += ':';
            shown += Unfolded(value);
            shown += '\0';
        }
        return true;
    });
    if (id.empty())
        return k;
    // The fields, each ended by a NUL that no value holds; then the body with every line end made LF,
    // digested a line at a time rather than copied.
    const std::string head = id + '\0' + date + '\0' + from + '\0' + shown + '\0';
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return k;
    EVP_DigestUpdate(ctx.get(), head.data(), head.size());
    const char* m = message.data();
    const size_t n = message.size();
    for (size_t i = h.bodyStart < n ? h.bodyStart : n; i < n;) {
        const void* cr = std::memchr(m + i, '\r', n - i);
        const size_t at = cr ? static_cast<size_t>(static_cast<const char*>(cr) - m) : n;
        const bool lineEnd = at + 1 < n && m[at + 1] == '\n';
        // Up to the CR of a CRLF, or through a lone CR, which is text.
        const size_t upTo = at < n && !lineEnd ? at + 1 : at;
        EVP_DigestUpdate(ctx.get(), m + i, upTo - i);
        i = at < n ? at + 1 : n;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), k.same.data(), &len) != 1)
        return k;
    k.hasSame = true;
    return k;
}

std::vector<size_t> FoldCopies(const std::vector<CopyKey>& keys)
{
    const size_t n = keys.size();
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    std::unordered_map<Digest, size_t, DigestHash> byBytes, bySame;
    byBytes.reserve(n);
    auto unite = [&](size_t a, size_t b) {
        a = Find(parent, a);
        b = Find(parent, b);
        if (a != b)
            parent[std::max(a, b)] = std::min(a, b);
    };
    for (size_t i = 0; i < n; ++i) {
        if (!keys[i].known)
            continue;
        auto [it, fresh] = byBytes.emplace(keys[i].bytes, i);
        if (!fresh)
            unite(it->second, i);
        if (keys[i].hasSame) {
            auto [st, freshSame] = bySame.emplace(keys[i].same, i);
            if (!freshSame)
                unite(st->second, i);
        }
    }
    // The best copy of each group: whole first, then longest, then first found.
    std::vector<size_t> best(n, SIZE_MAX);
    auto better = [&](size_t a, size_t b) {
        if (keys[a].whole != keys[b].whole)
            return keys[a].whole;
        if (keys[a].length != keys[b].length)
            return keys[a].length > keys[b].length;
        return a < b;
    };
    for (size_t i = 0; i < n; ++i) {
        const size_t r = Find(parent, i);
        if (best[r] == SIZE_MAX || better(i, best[r]))
            best[r] = i;
    }
    std::vector<size_t> kept(n);
    for (size_t i = 0; i < n; ++i)
        kept[i] = best[Find(parent, i)];
    return kept;
}

size_t CopyFolder::DigestHash::operator()(const Digest& d) const
{
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

size_t CopyFolder::Add()
{
    const size_t i = m_parent.size();
    m_parent.push_back(i);
    m_best.push_back(i);
    m_count.push_back(1);
    m_standing.push_back({});
    return i;
}

size_t CopyFolder::Root(size_t i) const
{
    while (m_parent[i] != i) {
        m_parent[i] = m_parent[m_parent[i]];
        i = m_parent[i];
    }
    return i;
}

// The rule of FoldCopies: whole first, then longest, then first found.
bool CopyFolder::Better(size_t a, size_t b) const
{
    if (m_standing[a].whole != m_standing[b].whole)
        return m_standing[a].whole;
    if (m_standing[a].length != m_standing[b].length)
        return m_standing[a].length > m_standing[b].length;
    return a < b;
}

size_t CopyFolder::Unite(size_t a, size_t b, std::vector<size_t>& dropped)
{
    a = Root(a);
    b = Root(b);
    if (a == b)
        return a;
    const size_t root = std::min(a, b), other = std::max(a, b);
    const size_t best = Better(m_best[a], m_best[b]) ? m_best[a] : m_best[b];
    dropped.push_back(best == m_best[a] ? m_best[b] : m_best[a]);
    m_parent[other] = root;
    m_best[root] = best;
    m_count[root] += m_count[other];
    return root;
}

CopyFolder::Change CopyFolder::SetKey(size_t i, const CopyKey& key)
{
    Change c;
    if (i >= m_parent.size()) {
        c.kept = i;
        return c;
    }
    if (key.known) {
        m_standing[i] = {key.length, key.whole};
        auto [it, fresh] = m_byBytes.emplace(key.bytes, i);
        if (!fresh)
            Unite(it->second, i, c.dropped);
        if (key.hasSame) {
            auto [st, freshSame] = m_bySame.emplace(key.same, i);
            if (!freshSame)
                Unite(st->second, i, c.dropped);
        }
    }
    c.kept = KeptOf(i);
    return c;
}

size_t CopyFolder::KeptOf(size_t i) const
{
    return m_best[Root(i)];
}

size_t CopyFolder::Count(size_t i) const
{
    return m_count[Root(i)];
}

} // namespace vellox
