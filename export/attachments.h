// A message's attachments as files: each attachment part of the re-read message, found by the same part
// walk the scanner runs, decoded (base64, quoted-printable, uuencode; an attached message as it is stored,
// which makes an .eml), named from its Content-Disposition filename or Content-Type name (RFC 2231, RFC
// 2047), and written through the one save path, whole or not at all.
//
// Recovered messages are often cut short. An attachment whose data ends before its part does (the message
// is truncated, its multipart never closes, the uuencoded data has no end line, or a damaged range of the
// source lies inside it) is still saved, as the bytes that are there, and marked partial: it is never
// counted as whole. Nothing is allocated from a size that the message claims; only the bytes that are
// there are decoded, and the re-read bounds those.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vellox {

struct MessageExtent;
struct WalkedAttachment;
using ByteString = std::string;

// The most bytes an attachment's file name may have (the name as the message gives it is cut to this,
// its extension kept), and the most attachments taken from one message.
constexpr size_t kMaxAttachmentNameBytes = 200;
constexpr size_t kMaxAttachmentsPerMessage = 1024;

// One attachment of a message, decoded.
struct MessageAttachment {
    std::u16string name;     // as the message names it, decoded; "" when it gives none
    std::string contentType; // lower case "type/subtype"
    ByteString data;         // the decoded bytes that are there
    bool partial = false;    // its data ends early or is damaged: `data` is not the whole attachment
    bool message = false;    // an attached message (message/rfc822): `data` is its bytes as stored
};

// Walks the message and hands each attachment to `take` as soon as its part ends, so that one attachment's
// bytes are held at a time; `take` returns false to end the walk. `extent` (may be null) says whether the
// message is truncated and where damaged ranges lie. Returns the number of attachments handed over.
size_t ForEachAttachment(const ByteString& messageText, const MessageExtent* extent,
                         const std::function<bool(MessageAttachment&)>& take);

// Every attachment of the message, decoded (for a caller that needs one of them, or their names).
std::vector<MessageAttachment> DecodeAttachments(const ByteString& messageText, const MessageExtent* extent);

// The name of an attachment part as the message gives it: an RFC 2231 name in its charset, else the value
// with its RFC 2047 words decoded, as the scanner names it.
std::u16string AttachmentDisplayName(const WalkedAttachment& info);

// The file name an attachment is saved under, in UTF-8: safe to create and unable to mislead (SafeFileName:
// no path separators, control characters, bidirectional controls, names reserved on Windows, leading or
// trailing spaces and dots), at most kMaxAttachmentNameBytes bytes cut at a character boundary with the
// extension kept, and "_N" before the extension when N > 0. An attachment without a name is "attachment", or
// ".eml" after the attached message's subject; an attached message always ends in ".eml".
std::string AttachmentFileName(const MessageAttachment& attachment, unsigned n = 0);

// One attachment as written.
struct SavedAttachment {
    std::string name;   // the name the message gives it, UTF-8 ("" when none)
    std::string file;   // its file, relative to the folder the caller named (see SaveAttachments)
    uint64_t size = 0;  // bytes in the file
    std::string sha256; // of the file's bytes, 64 lower-case hex digits
    bool partial = false;
    bool message = false;
};

struct AttachmentSaveResult {
    std::vector<SavedAttachment> saved; // in the message's order
    std::vector<std::string> failures;  // one line per attachment not written: "name: reason"
    bool diskFull = false;              // writing stopped because the disk (or the quota) was full
    bool stopped = false;               // a stop request ended it (or the full disk did)
    size_t found = 0;                   // attachments the message has
};

// Writes the message's attachments into the folder `folder` (a path), made when the message has at least
// one attachment and missing; a message without attachments makes no folder. Files are named by
// AttachmentFileName, "_1", "_2", ... on a clash, which counts names without regard to case (the folder
// may be on a file system that ignores it) and never replaces a file that is there. `prefix` goes in front
// of each SavedAttachment::file ("<folder name>/" for a report relative to the folder's parent). `stop` is
// read before each attachment.
AttachmentSaveResult SaveAttachments(const ByteString& messageText, const MessageExtent* extent,
                                     const std::string& folder, const std::string& prefix,
                                     const std::atomic<int>* stop);

// Writes one decoded attachment to `path`, replacing a file there (the user chose the path and was asked);
// whole or not at all. False with a one-line reason (and errno in *errorCode) when it could not be written.
bool SaveAttachmentAs(const MessageAttachment& attachment, const std::string& path, SavedAttachment& out,
                      std::string& error, int* errorCode = nullptr);

} // namespace vellox
