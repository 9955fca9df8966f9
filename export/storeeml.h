// The .eml of a message read from an Outlook store. A store keeps a message's properties, not the bytes
// it arrived as, so the file is rebuilt: the stored transport headers where there are any (less their
// MIME fields), else From, To, Cc, Subject, Date and Message-ID made from the properties (RFC 5322, with
// RFC 2047 encoded words for text that is not ASCII); then a MIME body made anew (RFC 2045, 2046): the
// plain and HTML bodies as multipart/alternative, the attachments as parts of a multipart/mixed in base64
// with RFC 2231 names, an attached message as a message/rfc822 part.
#pragma once

#include <atomic>
#include <string>

#include "export/reread.h"

namespace vellox {

class ISectorSource;
struct PstMessage;
struct tagMailItem;
using ByteString = std::string;

// The rebuilt message, lines ending in CR LF.
ByteString BuildStoreEml(const PstMessage& m);

// The bytes a saved .eml of `record` holds. A store's message is read again from its store and rebuilt
// (`rebuilt` set); any other message is re-read as found (ReReadMessage), from `from`'s open source or
// else its source string, opened for the call. False when no source could be opened or the store could not
// be read (`error` says why); true with an empty text when a message found by the sweep was not found again.
bool FetchMessageText(const tagMailItem& record, const MessageSource& from, const std::atomic<int>* stop,
                      ByteString& text, MessageExtent* extent = nullptr, bool* rebuilt = nullptr,
                      std::string* error = nullptr);

} // namespace vellox
