// Mail that a trace line at a CR LF line start does not show: LF-only stores, mbox files, messages right
// behind binary bytes, sent mail and drafts without a trace line; and the near misses that must stay
// unrecorded. Each row checks which records are made, how they were opened, and the saved bytes.
#include "export/reread.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/formats.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// Drops each CR that is directly followed by LF, so every CR LF becomes a bare LF, while a lone CR
// or a CR at the very end stays; for example "a\r\nb\r" becomes "a\nb\r".
std::string Lf(std::string s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out.push_back(s[i]);
    return out;
}

// A single-part message that opens with a Received trace line at a line start; every row built on
// it expects the subject "single".
const std::string kSingle = "Received: from mx.example.org by mail.example.net; Tue, 3 Mar 2015 10:00:00 +0000\r\n"
                            "From: Alice <alice@example.org>\r\nTo: bob@example.com\r\nSubject: single\r\n"
                            "Date: Tue, 3 Mar 2015 10:00:00 +0000\r\n\r\nfirst line\r\nsecond line\r\n";
// A multipart message with boundary b: a text part, then an attachment of eight base64 characters;
// the closing delimiter ends the message.
const std::string kMultipart = "Received: from mx.example.org by mail.example.net; Tue, 3 Mar 2015 11:00:00 +0000\r\n"
                               "From: carol@example.org\r\nTo: dave@example.com\r\nSubject: multi\r\n"
                               "Date: Tue, 3 Mar 2015 11:00:00 +0000\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                               "--b\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--b\r\n"
                               "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\nQUJDREVG\r\n--b--\r\n";
// A single-part UTF-8 text body in base64, behind a trace line.
const std::string kBase64 = "Received: from mx.example.org by mail.example.net; Tue, 3 Mar 2015 12:00:00 +0000\r\n"
                            "From: erin@example.org\r\nTo: frank@example.com\r\nSubject: b64\r\n"
                            "Date: Tue, 3 Mar 2015 12:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n5Lit5paH\r\n";
// A sent message with no Received line, which opens with Message-ID; the rows expect any record
// made from it to have byHeader true.
const std::string kSent = "Message-ID: <sent1@example.org>\r\nDate: Wed, 4 Mar 2015 09:00:00 +0800\r\n"
                          "From: me@example.org\r\nTo: you@example.com\r\nSubject: my own mail\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/plain; charset=us-ascii\r\n\r\nwritten by me\r\n";

// One record the scan must make, checked in list order against the scan's records.
struct Expect {
    std::string subject;
    std::string saved;   // the bytes the re-read must return
    // The expected bOpenedByHeader: true only where the message has no trace line and is found by
    // its header block.
    bool byHeader = false;
};

// A named case: the image before padding and the records it must give; an empty records list means
// the image must give no record at all.
struct KindRow {
    const char* name;
    std::string image; // bytes before zero padding
    std::vector<Expect> records;
};

// Rounds the size up to whole 512-byte sectors, then adds 1024 zero bytes; for example 1300 bytes
// become 1536 + 1024 = 2560.
std::string Pad(std::string s)
{
    s.resize((s.size() + 511) / 512 * 512 + 1024, '\0');
    return s;
}

// Most rows put the message at byte 1024, the start of the third sector, behind zero bytes; the
// others pin it behind other bytes.
std::vector<KindRow> Rows()
{
    std::vector<KindRow> rows;
    const std::string zeros(1024, '\0');
    // The LF-only rows expect the saved bytes to be the LF bytes unchanged, not turned back into
    // CR LF.
    rows.push_back({"lf_single_part", zeros + Lf(kSingle), {{"single", Lf(kSingle)}}});
    rows.push_back({"lf_multipart", zeros + Lf(kMultipart), {{"multi", Lf(kMultipart)}}});
    rows.push_back({"lf_base64", zeros + Lf(kBase64), {{"b64", Lf(kBase64)}}});
    {
        // A header in CR LF, a body whose lines were joined from elsewhere with bare LF.
        const std::string mixed = kSingle + "third\nfourth\n";
        // The saved bytes keep the bare-LF lines, so the message runs on past the point where its
        // CR LF lines stop.
        rows.push_back({"mixed_line_ends", zeros + mixed, {{"single", mixed}}});
    }
    {
        const std::string m1 = Lf(kSingle);
        // The header of kBase64 cut before its Content-Type, so the body is plain, followed by a
        // ">From" body line that must not split the mbox.
        const std::string m2 = Lf(kBase64.substr(0, kBase64.find("Content-Type")) + "\r\n>From the start, quoted\r\n");
        const std::string m3 = Lf(kSent);
        // Each message is preceded by an envelope line starting "From "; the second uses the "From
        // -" form.
        const std::string mbox = "From alice@example.org Tue Mar  3 10:00:00 2015\n" + m1 + "\n" +
                                 "From - Tue Mar  3 12:00:00 2015\n" + m2 + "\n" +
                                 "From me@example.org Wed Mar  4 09:00:00 2015\n" + m3;
        rows.push_back({"mbox_of_three", zeros + mbox,
                        // The empty line before each envelope belongs to the mbox, not to the message.
                        {{"single", m1}, {"b64", m2}, {"my own mail", m3, true}}});
    }
    // 1001 'x' bytes and three NULs put kSingle at byte 1004, which is not a sector start,
    // directly behind binary bytes.
    rows.push_back({"received_after_nul", std::string(1001, 'x') + std::string(3, '\0') + kSingle, {{"single", kSingle}}});
    // The trace line here follows the bytes 0xFF 0x1A, so kSingle begins at byte 1003.
    rows.push_back({"received_after_ff_1a", std::string(1001, 'x') + "\xff\x1a" + kSingle, {{"single", kSingle}}});
    {
        std::string noise;
        // A fixed pseudo-random pattern of 3000 bytes, the same on every run, ending in 0x01 so
        // the message begins at byte 3001.
        for (int i = 0; i < 3000; ++i)
            noise.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
        noise += '\x01';
        rows.push_back({"received_after_random_bytes", noise + kSingle, {{"single", kSingle}}});
    }
    // Received follows "X-" on the same line, so no trace line starts a line; the header block
    // also has no empty line and no body, and no record may be made.
    rows.push_back({"x_received_is_a_field", zeros + "some text X-" + kSingle.substr(0, kSingle.find("\r\n\r\n")), {}});
    {
        std::string s = zeros + "old file text without a line end";
        // Fills to byte 2048 with 'y', so kSent starts at a sector boundary behind text that never
        // ended its line, and is still opened by its header.
        s.resize(2048, 'y');
        rows.push_back({"sent_message_at_a_sector_start", s + kSent, {{"my own mail", kSent, true}}});
    }
    // The message is stored behind mailbox block headers made by DbxBlocks; the saved bytes must
    // be kSent alone, without those headers.
    rows.push_back({"draft_behind_a_dbx_block_header", zeros + DbxBlocks(kSent), {{"my own mail", kSent, true}}});
    {
        // The header of kSingle through its empty line, then a body that quotes a whole header
        // block; the quoted block must not open a second record.
        const std::string reply = kSingle.substr(0, kSingle.find("\r\n\r\n") + 4) +
                                  "See below.\r\n\r\n-----Original Message-----\r\nFrom: x@example.org\r\n"
                                  "To: y@example.org\r\nDate: Mon, 2 Mar 2015 09:00:00 +0000\r\nSubject: first\r\n\r\n"
                                  "the question\r\n";
        rows.push_back({"reply_quoting_a_header_block", zeros + reply, {{"single", reply}}});
    }
    {
        std::string log;
        // 200 repeats of From and Date lines with a status line and never an empty line;
        // header-like text of this kind must give no record.
        for (int i = 0; i < 200; ++i)
            log += "From: daemon" + std::to_string(i) + "\r\nDate: Mon, 2 Mar 2015 09:00:00 +0000\r\nstatus ok\r\n";
        rows.push_back({"log_file_of_from_and_date_lines", zeros + log, {}});
    }
    // Header-like lines broken by a plain text line before the first empty line do not form a
    // header block, so no record is made.
    rows.push_back({"header_like_lines_without_an_empty_line",
                    zeros + "From: a@example.org\r\nTo: b@example.org\r\nDate: Mon, 2 Mar 2015 09:00:00 +0000\r\n"
                            "and then plain text follows\r\n\r\nmore text\r\n",
                    {}});
    return rows;
}

class MailKindsTest : public ::testing::TestWithParam<KindRow> {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_P(MailKindsTest, RecordsAndSavedBytes)
{
    const KindRow& r = GetParam();
    // The scan and the re-read both work on the padded image, so the message is followed by whole
    // zero sectors.
    const std::string image = Pad(r.image);
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    const auto recs = ctx.Records().All();
    // An assert and not an expect, so the loop below indexes r.records only within its size.
    ASSERT_EQ(recs.size(), r.records.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        const Expect& e = r.records[i];
        EXPECT_EQ(ToUtf8(recs[i]->SubjectText()), e.subject) << i;
        EXPECT_EQ(recs[i]->bOpenedByHeader, e.byHeader) << i;
        std::string text;
        ASSERT_TRUE(ReReadMessage(*recs[i], &src, nullptr, text));
        EXPECT_EQ(text, e.saved) << i;
    }
}

// Each instance is named after its row, so a failure names the mail kind.
INSTANTIATE_TEST_SUITE_P(Rows, MailKindsTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MailKindsTraceOnly, HeaderBlocksAloneOpenNothing)
{
    InitEncodeTypes();
    // kSent at byte 1024 has only a header block; kSingle follows 600 zero bytes later with its
    // trace line.
    const std::string image = Pad(std::string(1024, '\0') + kSent + std::string(600, '\0') + kSingle);
    MemorySource src(image);
    RecordingHost host;
    ScanOptions traceOnly;
    traceOnly.traceOnly = true;
    // With traceOnly set, only a trace line may open a message, so kSent must give no record.
    ScanContext ctx("", traceOnly);
    RunScan(ctx, src, host);
    const auto recs = ctx.Records().All();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "single");
}

// The re-read ends a message where the scan that found it would begin the next one: a header block right
// behind a single-part body is the next message only when header blocks open messages.
TEST(MailKindsTraceOnly, TheReReadFollowsTheScansRule)
{
    InitEncodeTypes();
    // kSent begins directly after kSingle's last CR LF, with no gap.
    const std::string image = Pad(std::string(1024, '\0') + kSingle + kSent);
    MemorySource src(image);
    // Both modes scan the same source, so the only difference between the two results is the
    // option.
    for (bool traceOnly : {false, true}) {
        ScanOptions options;
        options.traceOnly = traceOnly;
        ScanContext ctx("", options);
        RecordingHost host;
        RunScan(ctx, src, host);
        const auto recs = ctx.Records().All();
        ASSERT_EQ(recs.size(), traceOnly ? 1u : 2u) << traceOnly;
        EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "single");
        std::string text;
        ASSERT_TRUE(ReReadMessage(*recs[0], ctx.ReadSource(&src), nullptr, text));
        // In trace-only mode nothing opens kSent, so the re-read of the first record runs on
        // through kSent; otherwise it stops where kSent begins.
        EXPECT_EQ(text, traceOnly ? kSingle + kSent : kSingle) << traceOnly;
    }
}

TEST(MailKindsBadInput, LfTextWithoutEmptyLinesAndEnvelopesEveryLineStayBounded)
{
    InitEncodeTypes();
    std::string text;
    // About 4 MiB of LF lines named Field0 to Field96 with no empty line anywhere, then about 1
    // MiB made only of envelope lines.
    for (int i = 0; text.size() < (4u << 20); ++i)
        text += "Field" + std::to_string(i % 97) + ": value\n";
    std::string mbox;
    for (int i = 0; mbox.size() < (1u << 20); ++i)
        mbox += "From a@b Tue Mar  3 10:00:00 2015\n";
    // After the bad input, 1024 zero bytes and kSingle; the scan must still reach it and record it
    // alone.
    const std::string image = Pad(text + mbox + std::string(1024, '\0') + kSingle);
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    const auto recs = ctx.Records().All();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "single");
}

} // namespace
