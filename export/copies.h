// Copies of one message: a disk that held a mailbox for years holds most messages several times (old
// blocks of a compacted mailbox, backups, temporary files). Two records are copies when their message
// bytes are equal, or when their Message-ID, Date and From agree and their bodies agree once line ends are
// made alike (the same message stored once with CR LF and once with LF, or in a .dbx chain and loose), and
// so do the fields a reader sees and the ones that say how the body is read (Subject, To, Cc, Content-*).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/reread.h"

namespace vellox {

using Digest = std::array<uint8_t, 32>; // SHA-256

// What a message's copies are known by; a few dozen bytes per record, never the message itself.
struct CopyKey {
    bool known = false;     // the message was read: the digests below mean something
    Digest bytes{};         // of the message's bytes as read
    bool hasSame = false;   // it has a Message-ID, so `same` means something
    Digest same{};          // of Message-ID, Date, From, Subject, To, Cc, Content-* and the body, line ends as LF
    uint64_t length = 0;    // bytes of the message
    bool whole = true;      // neither truncated nor from a broken .dbx chain
};

// `bytesDigest`, when given, is the SHA-256 of `message` already made (the save makes it for the file).
CopyKey MakeCopyKey(const ByteString& message, const MessageExtent& extent, const Digest* bytesDigest = nullptr);

// For each record, the index of the record kept for its message: itself when it is the kept one. The kept
// copy is the whole one: the longest that is neither truncated nor from a broken chain, and among equals
// the first (records are in source order). Records whose message was not read are their own.
std::vector<size_t> FoldCopies(const std::vector<CopyKey>& keys);

// FoldCopies as the records come in, for a list that shows one row per message while a scan runs: each
// record is added when it is found and gets its key once its message has been read. When every key is set,
// KeptOf gives what FoldCopies gives for the same keys in the order added. Costs a few dozen bytes per
// record and one hash-map entry per digest; never the message.
class CopyFolder {
public:
    // What a key changed: `kept` is the kept copy of the record's message now; `dropped` lists the records
    // that were kept copies before and are copies now (their rows go).
    struct Change {
        size_t kept = 0;
        std::vector<size_t> dropped;
    };

    // A new record, after every record added before it; its own message until its key is set.
    size_t Add();
    // The record's key, once. Records whose message was not read (key not `known`) stay their own.
    Change SetKey(size_t i, const CopyKey& key);
    [[nodiscard]] size_t KeptOf(size_t i) const;
    // Records of i's message, i included.
    [[nodiscard]] size_t Count(size_t i) const;
    [[nodiscard]] size_t Size() const { return m_parent.size(); }

private:
    struct Standing {
        uint64_t length = 0;
        bool whole = true;
    };
    [[nodiscard]] size_t Root(size_t i) const;
    [[nodiscard]] bool Better(size_t a, size_t b) const;
    size_t Unite(size_t a, size_t b, std::vector<size_t>& dropped);

    struct DigestHash {
        size_t operator()(const Digest& d) const;
    };
    mutable std::vector<size_t> m_parent;
    std::vector<size_t> m_best;  // per root: the kept copy
    std::vector<size_t> m_count; // per root: records of the message
    std::vector<Standing> m_standing;
    std::unordered_map<Digest, size_t, DigestHash> m_byBytes, m_bySame;
};

Digest Sha256(const std::string& data);
std::string DigestHex(const Digest& d);

} // namespace vellox
