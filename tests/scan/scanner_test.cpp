/*
 * Runs the block scanner over built disk images and checks the mail records it reports. Each test
 * plants message text into a buffer with Plant, scans it with ScanImage or feeds one chunk to a
 * CBlockScanner directly, and then reads each tagMailItem: its header fields, its start sector and
 * offset, and the body and attachments that BodyOf and TakeSnapshot return. The cases cover where
 * a record starts, which headers a record needs, the header length limit, chunk and sector edges,
 * blocks built by DbxBlocks, multipart attachment sizes and damaged input around valid messages.
 * SetUp calls InitEncodeTypes before every test.
 */
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/blockscanner.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// Short helper so expected texts read as UTF-8 strings; it only forwards to ToUtf8.
std::string U8(const std::u16string& s)
{
    return ToUtf8(s);
}

// A three-part multipart message: a quoted-printable text part and two base64 attachments, one
// with a quoted filename and one without. Several tests plant it, always behind a CRLF, so its
// record starts two bytes after the planted offset.
const char kMultipart[] =
    "Received: from a by b; Sun, 1 Feb 2009 8:02:05 -0800\r\n"
    "From: =?gb2312?B?1tDOxA==?= <zh@example.cn>\r\n"
    "To: bob@example.com\r\n"
    "Subject: report\r\n"
    "Date: Sun, 1 Feb 2009 8:02:05 -0800\r\n"
    "X-Priority: 3 (Normal)\r\n"
    "Content-Type: multipart/mixed; boundary=abc\r\n"
    "\r\n"
    "--abc\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9\tand tab\r\n"
    "--abc\r\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "\r\n"
    "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n"
    "NTY3ODk=\r\n"
    "--abc\r\n"
    "Content-Type: text/plain; name=b.txt\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=b.txt\r\n"
    "\r\n"
    "SGk=\r\n"
    "--abc--\r\n";

} // namespace

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before every test so each scan starts from the same encoding setup.
        InitEncodeTypes();
    }
};

TEST_F(ScannerTest, HeaderBlockBecomesARecord)
{
    std::string image(8192, '\0');
    // The planted text begins with an extra Received line, so this checks which of two Received
    // lines opens the record.
    Plant(image, 600, "Received: from old\r\n" + SimpleMessage("Hello") + "\r\n");
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    const tagMailItem& m = *recs[0];
    EXPECT_EQ(ToUtf8(m.FromText()), "Alice <alice@example.org>");
    EXPECT_EQ(U8(m.FromText()), "Alice <alice@example.org>");
    EXPECT_EQ(U8(m.ToText()), "Bob <bob@example.com>");
    EXPECT_EQ(ToUtf8(m.SubjectText()), "Hello");
    EXPECT_EQ(m.Date(), "2009-11-15 08:12:31");
    // The last "Received: " line before the header lines opened the record.
    const uint64_t at = 600 + std::string("Received: from old\r\n").size();
    // The header line is 20 bytes, so at is 620: sector 620 / 512 = 1, offset 620 % 512 = 108.
    EXPECT_EQ(m.nStartSector, at / 512);
    EXPECT_EQ(m.nStartOffset, at % 512);
    EXPECT_EQ(U8(BodyOf(m, image)), "Hello there.");
}

TEST_F(ScannerTest, RecordNeedsFromToAndDate)
{
    std::string msg = SimpleMessage("x");
    // Cuts the whole Date line including its CRLF: the length is the index of that line's CRLF
    // plus 2 minus the index where "Date: " starts.
    msg.erase(msg.find("Date: "), msg.find("\r\n", msg.find("Date: ")) + 2 - msg.find("Date: "));
    std::string image(4096, '\0');
    Plant(image, 100, "\r\n" + msg);
    // From and To are still present, so the missing Date alone is what stops the record.
    EXPECT_TRUE(ScanImage(image).empty());
}

TEST_F(ScannerTest, PlainSubjectDoesNotSwallowTheNextHeader)
{
    std::string image(4096, '\0');
    Plant(image, 0, "\r\n" + SimpleMessage("Hello"));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "Hello");
}

TEST_F(ScannerTest, FoldedSubjectOfEncodedWordsJoins)
{
    std::string image(4096, '\0');
    Plant(image, 0,
          "\r\n" + SimpleMessage("=?utf-8?B?5Lit5paH?=\r\n =?utf-8?B?5rWL6K+V?=\r\n\tplain tail"));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    // Unfolding removes only the line breaks (RFC 5322 section 2.2.3): the TAB of the fold stays.
    EXPECT_EQ(U8(recs[0]->SubjectText()), "中文测试\tplain tail");
    // Also checks that the Date header after the folded subject is still read, so unfolding
    // stopped at the end of the subject.
    EXPECT_EQ(recs[0]->Date(), "2009-11-15 08:12:31");
}

TEST_F(ScannerTest, StartSectorAndOffsetAreExact)
{
    std::vector<MailItemPtr> recs;
    // The sink keeps every record the scanner hands over; the second constructor argument is left
    // null here.
    CBlockScanner scanner([&recs](MailItemPtr item) { recs.push_back(std::move(item)); }, nullptr);
    std::string chunk(4096, ' ');
    // The chunk is filled with spaces, not zeros. After the 2-byte CRLF the message begins at byte
    // 1000 of the chunk.
    Plant(chunk, 998, "\r\n" + SimpleMessage("x"));
    ByteView v{reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()};
    // The third argument places the chunk at sector 4096, so byte 1000 is at sector 4096 + 1000 /
    // 512 = 4097, offset 1000 % 512 = 488.
    scanner.ScanBlock(v, chunk.size(), 4096);
    // The record reaches the sink when its header block ends, before its body has been read.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->nStartSector, 4097u);
    EXPECT_EQ(recs[0]->nStartOffset, 488u);
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "x");
    EXPECT_FALSE(recs[0]->TakeSnapshot().bBodyDecoded);
    // Ending the record is what makes the snapshot report the body as decoded.
    scanner.EndCurrentRecord();
    EXPECT_TRUE(recs[0]->TakeSnapshot().bBodyDecoded);
    // The text is made from the message where the chunk lies on the source.
    EXPECT_EQ(ToUtf8(BodyOf(*recs[0], std::string(4096 * 512, '\0') + chunk)), "Hello there.");
}

TEST_F(ScannerTest, PrependingASectorMovesEveryRecordBy512)
{
    std::string image(64 * 1024, '\0');
    Plant(image, 3, "\r\n" + SimpleMessage("one"));
    Plant(image, 5000, "\r\n" + SimpleMessage("two"));
    Plant(image, 9001, "\r\n" + std::string(kMultipart));
    std::vector<uint64_t> before;
    for (const auto& r : ScanImage(image))
        before.push_back(r->StartByte());
    ASSERT_EQ(before.size(), 3u);
    std::vector<uint64_t> after;
    // A 512-byte prefix moves every byte by exactly one sector. Comparing start bytes checks that
    // positions are absolute and that no record is lost or added.
    for (const auto& r : ScanImage(std::string(512, 'z') + image))
        after.push_back(r->StartByte());
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i], before[i] + 512);
}

TEST_F(ScannerTest, MessagesAcrossChunkEdges)
{
    // A message that straddles the 1 MiB chunk boundary, and messages at sector edges, are all found.
    const size_t chunk = 2048 * 512;
    // chunk - 2 puts the CRLF right before the chunk boundary so the message starts exactly on it.
    // chunk + 510 starts it at the next sector start. chunk + 511 splits the CRLF across two
    // sectors. The other offsets put the message start a little before or after these edges.
    for (size_t offset : {chunk - 300, chunk - 40, chunk - 2, chunk + 509, chunk + 510, chunk + 511}) {
        std::string image(3 * chunk, '\0');
        Plant(image, offset, "\r\n" + std::string(kMultipart));
        auto recs = ScanImage(image);
        ASSERT_EQ(recs.size(), 1u) << offset;
        EXPECT_EQ(recs[0]->StartByte(), offset + 2) << offset;
        auto snap = recs[0]->TakeSnapshot();
        // Both attachments must be found even when the message straddles the boundary, so the
        // scanner's state has to carry across chunks.
        EXPECT_EQ(snap.attachments.size(), 2u) << offset;
    }
}

TEST_F(ScannerTest, MessageAtTheStartOfASectorWithoutLineEnd)
{
    std::string image(8192, '\0');
    // Nothing is planted before the message, so it must be found at a sector start without a line
    // end in front: 1024 / 512 gives sector 2, offset 0.
    Plant(image, 1024, SimpleMessage("cluster start"));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->nStartSector, 2u);
    EXPECT_EQ(recs[0]->nStartOffset, 0u);
}

TEST_F(ScannerTest, DbxMessageRightBehindItsBlockHeader)
{
    // The 700-byte body line makes the message long enough to span more than one block.
    std::string msg = SimpleMessage("dbx message", std::string(700, 'b') + "\r\nend of body\r\n");
    std::string image(16384, '\0');
    // Planted 4 bytes into sector 8 (0x1000 = 4096).
    Plant(image, 0x1000 + 4, DbxBlocks(msg));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    // The record starts 16 bytes after where the blocks were planted, right behind the first block
    // header, and not at the planted offset itself.
    EXPECT_EQ(recs[0]->StartByte(), 0x1000u + 4 + 16);
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "dbx message");
}

TEST_F(ScannerTest, HeaderBlockHasALengthLimit)
{
    const int limit = static_cast<int>(kMaxHeaderSectors);
    // Sizes one sector below and one sector above kMaxHeaderSectors. Only the smaller header block
    // may produce a record.
    for (int sectors : {limit - 1, limit + 1}) {
        std::string filler;
        // Adds numbered filler header lines until the filler fills at least the wanted number of
        // sectors.
        for (int i = 0; filler.size() < static_cast<size_t>(sectors) * 512; ++i)
            filler += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
        // Eight spare sectors hold the filler's last partial line, the required headers and the
        // body.
        std::string image((limit + 8) * 512, '\0');
        Plant(image, 0, "\r\nReceived: x\r\n" + filler + "From: a@b\r\nTo: c@d\r\nDate: 1 Jan 2010 00:00:00 +0000\r\n\r\nbody\r\n");
        EXPECT_EQ(ScanImage(image).size(), sectors < limit ? 1u : 0u) << sectors;
    }
}

TEST_F(ScannerTest, MultipartTextPartAndAttachments)
{
    std::string image(8192, '\0');
    Plant(image, 0, "\r\n" + std::string(kMultipart));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    const tagMailItem& m = *recs[0];
    // X-Priority "3 (Normal)" is read as the number 3.
    EXPECT_EQ(m.nPriority, 3);
    EXPECT_EQ(U8(m.FromText()), "中文 <zh@example.cn>");
    EXPECT_EQ(m.Date(), "2009-02-01 08:02:05");
    auto snap = m.TakeSnapshot();
    // The TAB stays in the body line.
    EXPECT_EQ(U8(BodyOf(m, image)), "café\tand tab");
    ASSERT_EQ(snap.attachments.size(), 2u);
    EXPECT_EQ(U8(snap.attachments[0].strDisplayName), "a.bin");
    // 62 is the decoded size. The 76-character base64 line gives 57 bytes, and "NTY3ODk=" gives 5,
    // because one pad character leaves 2 bytes in the last group of 3.
    EXPECT_EQ(snap.attachments[0].nSize, 62u);
    EXPECT_EQ(U8(snap.attachments[1].strDisplayName), "b.txt");
    // "SGk=" is one group with one pad, so it decodes to 2 bytes.
    EXPECT_EQ(snap.attachments[1].nSize, 2u);
}

TEST_F(ScannerTest, LargeBase64AttachmentReportsItsTrueSize)
{
    const size_t decoded = 5 * 1000 * 1000 + 1;
    std::string msg =
        "\r\nReceived: x\r\nFrom: a@b\r\nTo: c@d\r\nDate: 1 Jan 2010 00:00:00 +0000\r\nSubject: big\r\n"
        "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--zz\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"big.zip\"\r\n\r\n";
    // groups is 5000001 / 3 = 1666667. Each group is four 'A' characters and decodes to 3 bytes.
    const size_t groups = decoded / 3;
    // Lines of 19 groups (76 characters), with the last line holding whatever groups remain.
    for (size_t g = 0; g < groups; g += 19)
        msg += std::string(std::min<size_t>(19, groups - g) * 4, 'A') + "\r\n";
    // The final "AA==" group adds 1 byte, so the expected size is 1666667 * 3 + 1 = 5000002.
    msg += "AA==\r\n--zz--\r\n";
    std::string image = msg + std::string(4096, '\0');
    // Rounds the image up to a whole number of 512-byte sectors.
    image.resize((image.size() + 511) / 512 * 512, '\0');
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    auto snap = recs[0]->TakeSnapshot();
    ASSERT_EQ(snap.attachments.size(), 1u);
    EXPECT_EQ(snap.attachments[0].nSize, groups * 3 + 1);
}

TEST_F(ScannerTest, XAttachmentEntries)
{
    std::string image(4096, '\0');
    Plant(image, 0,
          "\r\n" + SimpleMessage("x", "b\r\n",
                                 "X-Attachment: report.doc, 300\r\nX-Attachment: none.doc, 0\r\nX-Attachment: nocomma\r\n"));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_TRUE(recs[0]->pAttachments);
    // Of the three X-Attachment lines, only "report.doc, 300" yields an entry. The zero-size entry
    // and the entry without a comma add nothing.
    ASSERT_EQ(recs[0]->pAttachments->size(), 1u);
    EXPECT_EQ(U8((*recs[0]->pAttachments)[0].strDisplayName), "report.doc");
    EXPECT_EQ((*recs[0]->pAttachments)[0].nSize, 300u);
}

TEST_F(ScannerTest, MessageAfterAnAttachmentAndAnEmptyLineIsStillFound)
{
    std::string first = kMultipart;
    // Truncating before the closing boundary leaves the last attachment open when the second
    // message begins.
    first.resize(first.find("--abc--")); // the last part never closes
    std::string image(8192, '\0');
    Plant(image, 0, "\r\n" + first + "\r\n" + SimpleMessage("second"));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(ToUtf8(recs[1]->SubjectText()), "second");
}

TEST_F(ScannerTest, MessageRightBehindAnEmptyLineIsFound)
{
    // Nothing collects the empty line (no record is current), yet the message behind it is seen.
    std::string image(4096, '\0');
    Plant(image, 100, "junk line\r\n\r\n" + SimpleMessage("behind an empty line"));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    // "junk line\r\n\r\n" is 9 + 2 + 2 = 13 bytes, so the second message starts at 100 + 13.
    EXPECT_EQ(recs[0]->StartByte(), 100u + 13);
}

TEST_F(ScannerTest, BadInputKeepsTheMessagesAroundIt)
{
    // A million "Received: " lines in a row, a header block of garbage, a multipart whose boundary never
    // closes; the real messages between them are all found.
    std::string image = "\r\n" + SimpleMessage("before");
    // One million 13-byte lines: about 13 MB with no From, To or Date among them, which must not
    // end the scan or swallow what follows.
    for (int i = 0; i < 1000000; ++i)
        image += "Received: x\r\n";
    image += "\r\n" + SimpleMessage("after the flood");
    image += "\r\nReceived: y\r\nFrom: \x01\x02\x03\r\nTo: \xff\xfe\r\nDate: \x7f\r\n\r\n";
    image += "\r\n" + SimpleMessage("unclosed", "--b\r\nContent-Type: text/plain\r\n\r\nnever ends\r\n",
                                     "Content-Type: multipart/mixed; boundary=b\r\n");
    // 4096 filler bytes with no line end separate the unclosed multipart from the last message.
    image += std::string(4096, 'g');
    image += "\r\n" + SimpleMessage("last");
    // Pads to the next sector multiple. If the size is already a multiple, a whole extra sector is
    // added.
    image.resize((image.size() / 512 + 1) * 512, '\0');
    std::vector<std::string> subjects;
    for (const auto& r : ScanImage(image))
        subjects.push_back(ToUtf8(r->SubjectText()));
    // The garbage header's values are control bytes, which no header holds: it makes no record.
    EXPECT_EQ(subjects, (std::vector<std::string>{"before", "after the flood", "unclosed", "last"}));
}

TEST_F(ScannerTest, QuotedPrintableAttachmentInDbxBlocksAtAnOddOffset)
{
    const std::string msg =
        "Received: from a by b\r\nFrom: =?big5?B?pKSk5Q==?= <tw@example.tw>\r\nTo: x@y\r\n"
        "Subject: =?utf-8?Q?caf=C3=A9?=\r\nDate: 2 Mar 2010 10:00:00 +0800\r\n"
        "Content-Type: multipart/mixed;\r\n\tboundary=\"qp1\"\r\n\r\n--qp1\r\n"
        "Content-Type: text/plain; charset=gbk\r\nContent-Transfer-Encoding: base64\r\n\r\nxOO6ww==\r\n"
        "--qp1\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\na=3Db\r\n" +
        std::string(600, 'n') + "\r\n--qp1--\r\n";
    std::string image(8192, '\0');
    // 1001 & ~3 is 1000, so the blocks are planted 4-byte aligned but not sector aligned.
    Plant(image, 1001 & ~3u, DbxBlocks(msg));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    const tagMailItem& m = *recs[0];
    EXPECT_EQ(U8(m.FromText()), "中文 <tw@example.tw>");
    EXPECT_EQ(U8(m.SubjectText()), "café");
    EXPECT_EQ(m.Date(), "2010-03-02 10:00:00");
    auto snap = m.TakeSnapshot();
    // The body is the first part, which is base64 text in the gbk charset. The expected text is
    // its UTF-8 form.
    EXPECT_EQ(U8(BodyOf(m, image)), "你好");
    ASSERT_EQ(snap.attachments.size(), 1u);
    EXPECT_EQ(U8(snap.attachments[0].strDisplayName), "notes.txt");
    // Quoted-printable is counted decoded: "a=b", its line end and 600 bytes.
    EXPECT_EQ(snap.attachments[0].nSize, 605u);
}

TEST_F(ScannerTest, NoSubjectGetsThePlaceholder)
{
    std::string msg = SimpleMessage("");
    std::string image(4096, '\0');
    Plant(image, 0, "\r\n" + msg);
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    // An empty Subject stays empty in SubjectText.
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "");
    // The report says there is none; only the list shows the placeholder.
    EXPECT_EQ(U8(recs[0]->SubjectText()), "");
    // Only DisplaySubject substitutes the placeholder string.
    EXPECT_EQ(U8(recs[0]->DisplaySubject()), "（无主题）");
}

TEST_F(ScannerTest, GarbageAroundMessagesNeverReadsOutsideTheBuffer)
{
    // Keywords and block-header patterns in the very last bytes of the source.
    for (const std::string& tail : {std::string("\r\nReceived: "), std::string("\r\nFrom: x"),
                                   std::string("\x00\x00\x00\x00\x00\x02\x00\x00", 8), std::string("\r\n--")}) {
        std::string image(4096 - tail.size(), 'g');
        image += tail;
        EXPECT_TRUE(ScanImage(image).empty());
    }
}
