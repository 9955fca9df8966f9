// Real messages planted the way disks hold them, scanned and re-read: every one must come back byte for
// byte, whatever lies before and after it.
#include "export/reread.h"
#include "mime/charset.h"
#include "scan/formats.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace vellox;
using namespace vellox::test;

namespace {

// Reads every file whose name ends in ".eml" from the test data's mail folder, in the order
// ListDir gives; a name that is exactly ".eml" fails the length check and is skipped.
std::vector<std::string> RealMessages()
{
    std::vector<std::string> out;
    for (const auto& name : ListDir(std::string(VELLOX_TEST_DATA) + "/mail"))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".eml")
            out.push_back(ReadFile(std::string(VELLOX_TEST_DATA) + "/mail/" + name));
    return out;
}

// Offset of the opening trace line: the last "Received: " line of the top header block.
size_t OpeningLine(const std::string& msg)
{
    // The backward search starts at the first empty line, so a Received line after it, such as one
    // inside an attached message, is not picked.
    const size_t headerEnd = msg.find("\r\n\r\n");
    // The match includes the CR LF before the line, so a Received line at offset 0 is never
    // matched and 0 comes back anyway; for "Received: a\r\nReceived: b\r\n..." the match is at 11
    // and the result is 13.
    size_t at = msg.rfind("\r\nReceived: ", headerEnd);
    return at == std::string::npos ? 0 : at + 2;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so a failing layout can be reproduced.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

const std::string kText = "2014-10-20 09:21:33 INFO backup of volume finished\r\nthe report is in the folder\r\n";
const std::string kNext =
    "Received: from mx.example.org by mail.example.net; Mon, 2 Jan 2012 10:00:00 +0000\r\n"
    "From: someone@example.org\r\nTo: other@example.com\r\nSubject: next\r\n"
    "Date: Mon, 2 Jan 2012 10:00:00 +0000\r\n\r\nThe next message.\r\n";

struct Layout {
    const char* name;
    // Builds an image holding `msg`; returns it and the message's first byte in it.
    std::function<std::pair<std::string, size_t>(const std::string& msg)> build;
};

// Rounds the image up to whole 512-byte sectors and adds eight zero sectors after it; a 5000-byte
// image becomes 5120 + 4096 = 9216 bytes.
std::string Sectors(std::string s)
{
    s.resize((s.size() + 511) / 512 * 512 + 4096, '\0');
    return s;
}

// Each layout returns the offset of the message's first byte, which the test checks against the
// re-read extent; the lead decides whether the message starts on a sector, after a line end, or
// straight behind bytes with no line end.
const Layout kLayouts[] = {
    {"sector_aligned_after_zeros", [](const std::string& m) { return std::pair(Sectors(std::string(4096, '\0') + m), size_t{4096}); }},
    {"unaligned_after_zeros_and_a_line_end", [](const std::string& m) { return std::pair(Sectors(std::string(4099, '\0') + "\r\n" + m), size_t{4101}); }},
    {"after_an_empty_line", [](const std::string& m) { return std::pair(Sectors(std::string(1001, '\0') + kText + "\r\n" + m), 1001 + kText.size() + 2); }},
    {"right_behind_random_bytes", [](const std::string& m) {
         std::string lead = RandomBytes(3001, 7) + "\x01\r\n";
         return std::pair(Sectors(lead + m), lead.size());
     }},
    {"at_a_sector_start_behind_text", [](const std::string& m) {
         // 2048 zeros, then 512 bytes of text with no line end, so the message starts at 2560, a
         // sector start, directly behind an unfinished line.
         std::string lead(2048, '\0');
         lead += std::string(512 - 7, 'x') + "no end ";
         return std::pair(Sectors(lead + m), lead.size());
     }},
    {"across_the_chunk_edge", [](const std::string& m) {
         // Roughly centres the message on the 1 MiB offset, with a line end just before it, so it
         // straddles that boundary whatever its size.
         const size_t at = (1u << 20) - m.size() / 2 - 3;
         return std::pair(Sectors(std::string(at - 2, '\0') + "\r\n" + m), at);
     }},
    {"followed_by_random_bytes", [](const std::string& m) { return std::pair(Sectors(std::string(512, '\0') + m + RandomBytes(5000, 3)), size_t{512}); }},
    {"followed_by_text_behind_binary", [](const std::string& m) { return std::pair(Sectors(std::string(512, '\0') + m + "\x1a\x1a" + kText), size_t{512}); }},
    {"followed_by_another_message", [](const std::string& m) { return std::pair(Sectors(std::string(512, '\0') + m + kNext), size_t{512}); }},
    {"inside_a_foxmail_box", [](const std::string& m) {
         // The message lies between separators, with another message before and after it; `at` is
         // taken once the first separator, kNext and the second separator are in.
         const std::string sep(kFoxmailSeparator, kFoxmailSeparatorSize);
         std::string box = sep + kNext + sep;
         const size_t at = box.size();
         box += m + sep + kNext;
         return std::pair(Sectors(box), at);
     }},
};

class RoundTripTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_P(RoundTripTest, EveryRealMessageComesBackWhole)
{
    const auto messages = RealMessages();
    ASSERT_GE(messages.size(), 10u);
    for (const auto& msg : messages) {
        const auto [image, at] = GetParam().build(msg);
        MemorySource src(image);
        RecordingHost host;
        ScanContext ctx;
        RunScan(ctx, src, host);
        // The record must start at the message's last top-level Received line, while the re-read
        // extent must reach back to the message's first byte at `at`.
        const uint64_t opening = at + OpeningLine(msg);
        const tagMailItem* rec = nullptr;
        for (auto* r : ctx.Records().All())
            if (r->StartByte() == opening)
                rec = r;
        // The first 40 bytes from the Subject header label each failure.
        const std::string subject = msg.substr(msg.find("Subject:"), 40);
        ASSERT_NE(rec, nullptr) << subject;
        std::string text;
        MessageExtent extent;
        ASSERT_TRUE(ReReadMessage(*rec, &src, nullptr, text, &extent));
        EXPECT_EQ(text.size(), msg.size()) << subject;
        EXPECT_TRUE(text == msg) << subject;
        EXPECT_EQ(extent.offset, at) << subject;
        EXPECT_EQ(extent.length, msg.size()) << subject;
        EXPECT_FALSE(extent.truncated);
    }
}

// Each instance is named after its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, RoundTripTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
