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

CopyKey MakeCopyKey(const ByteString& message, const MessageExtent& extent);

// For each record, the index of the record kept for its message: itself when it is the kept one. The kept
// copy is the whole one: the longest that is neither truncated nor from a broken chain, and among equals
// the first (records are in source order). Records whose message was not read are their own.
std::vector<size_t> FoldCopies(const std::vector<CopyKey>& keys);

Digest Sha256(const std::string& data);
std::string DigestHex(const Digest& d);

} // namespace vellox
