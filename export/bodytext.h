// A found message's body text, made when it is asked for (the preview's search, the .txt file, the report)
// from the message read again from its source, the way the sweep's part walk reads it: the first
// text/plain part that is not an attachment, else the text of the first text/html part. Records do not
// keep it: ten million records would not fit in memory with their texts.
#pragma once

#include <atomic>
#include <string>

namespace vellox {

struct tagMailItem;
struct MessageExtent;
struct MessageSource;
using ByteString = std::string;

struct BodyText {
    std::u16string text;
    bool fromHtml = false;    // the message has no plain-text part; the text is its HTML part's
    bool unconverted = false; // the part names a charset no converter here serves: it shows its raw text
};

// The body text of `messageText`, the message of `record` as ReReadMessage returns it, with the `extent`
// it gave (null: the record's header begins at the text's first byte). A message of an Outlook store
// gives the text the record kept, whatever `messageText` is.
BodyText MakeBodyText(const tagMailItem& record, const ByteString& messageText, const MessageExtent* extent);

// Reads the message of `record` again from `from` and makes its body text. False when the source could not
// be opened or the message was not found again (`out` then holds an empty text), or when `stop` was set
// before the message was whole.
bool ReadBodyText(const tagMailItem& record, const MessageSource& from, const std::atomic<int>* stop, BodyText& out);

} // namespace vellox
