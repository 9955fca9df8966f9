// The preview document of a found message: its attachments with their sizes, then its body (the HTML
// part rendered as HTML, else the plain-text part, else the raw text after the header), every part
// decoded with its own transfer encoding and charset straight to UTF-16. The parts are found by the same
// part walk the scanner runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellox {

struct tagMailItem;
using ByteString = std::string;

// "%0.1f MB" above 1 MiB, "%0.1f KB" above 1 KiB, "%d B" above 0; "" for 0 and for more than 1 GiB.
std::u16string FormatAttachmentSize(uint64_t bytes);

// The HTML document shown for a message, or "" when nothing can be shown (the pane stays blank).
// Plain text is escaped, so that it shows as written. With a `saveLinkToken`, each attachment line whose
// attachment is a part of the message ends in a 另存为 link, SaveAttachmentLink(token, n) with n the
// part's place in DecodeAttachments' order; the token, unknown to the message, keeps the message's own
// HTML from making such links.
std::u16string BuildPreviewHtml(const tagMailItem& record, const ByteString& messageText,
                                const std::u16string& saveLinkToken = {});

// "app:save-attachment/<token>/<n>"; ParseSaveAttachmentLink gives n back for a link with that token.
std::u16string SaveAttachmentLink(const std::u16string& token, size_t n);
std::optional<size_t> ParseSaveAttachmentLink(const std::u16string& link, const std::u16string& token);

// The most bytes an inline part (a cid: reference) may have once decoded; a bigger part is not shown.
constexpr size_t kMaxInlinePartBytes = 8u * 1024u * 1024u;

// The decoded body of the message's own part whose Content-ID is `contentId` (angle brackets optional,
// compared without case), or nothing when the message has no such part or the part is bigger than
// `maxBytes` once decoded. Only the message text is looked at; nothing it names is opened.
std::optional<ByteString> FindInlinePart(const ByteString& messageText, const ByteString& contentId,
                                         size_t maxBytes = kMaxInlinePartBytes);

// HTML escaping of text shown inside the document.
std::u16string HtmlEscape(const std::u16string& text);

} // namespace vellox
