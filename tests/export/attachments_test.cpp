// Attachments as files: names from hostile and encoded parameters, each transfer encoding decoded byte for
// byte against the original file (the fixtures were encoded by another implementation, see
// tests/data/export/attachments/make.py), data that ends early, name clashes, nested parts and attached
// messages, the save job's folders beside each message, and a disk that fills up.
#include "export/attachments.h"
#include "export/reread.h"
#include "export/savejob.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "savesupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// The expected hash for each file the name rows save. Every one of those files must hold the same
// seven bytes, so one value serves all rows.
constexpr const char* kPayloadSha256 = "ea36e4da4017000028db7794d946b152540d7c68bbdb6c60e999f1dce19a409b";

std::string Fixture(const std::string& name)
{
    return ReadFile(std::string(VELLOX_TEST_DATA) + "/export/attachments/" + name);
}

// Its Subject and Date give the save job's names "parts_[2009-11-15 08 12 31]". Messages built on
// it have no Content-Type until a caller adds one.
const std::string kHead = "Received: from mx.example.org by mail.example.com; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
                          "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.com>\r\nSubject: parts\r\n"
                          "Date: Tue, 15 Nov 2009 08:12:31 +0800\r\nMIME-Version: 1.0\r\n";

// A multipart/mixed message: a text part, then each part given (its header lines, an empty line, its
// data), and the close delimiter unless the message is to end early.
std::string Mixed(const std::vector<std::string>& parts, bool close = true, const std::string& extraHeader = "")
{
    // extraHeader goes in before the Content-Type line and must end in CRLF itself. Each part is
    // preceded by CRLF and the delimiter, so a part's data carries no line ending of its own:
    // under MIME, the CRLF before a delimiter belongs to the delimiter.
    std::string m = kHead + extraHeader + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                    "--b1\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n";
    for (const std::string& p : parts)
        m += "\r\n--b1\r\n" + p;
    // With close false, the message stops right after the last part's data; this is how the tests
    // make a multipart that never ends.
    return close ? m + "\r\n--b1--\r\n" : m;
}

// header must not end in a line break, since one is added along with the blank line. The rows
// expect the default data to come out as the seven bytes PAYLOAD.
std::string Base64Part(const std::string& header, const std::string& data = "UEFZTE9BRA==")
{
    return "Content-Transfer-Encoding: base64\r\n" + header + "\r\n\r\n" + data;
}

struct Outcome {
    AttachmentSaveResult result;
    std::vector<std::string> files; // in the folder
};

Outcome SaveInto(const std::string& folder, const std::string& message, const MessageExtent* extent = nullptr)
{
    Outcome o;
    // "m/" is the prefix each SavedAttachment's file gets, so rows compare against "m/" plus the
    // file name; the files themselves go straight into folder.
    o.result = SaveAttachments(message, extent, folder, "m/", nullptr);
    o.files = ListDir(folder);
    return o;
}

} // namespace

class AttachmentsTest : public ::testing::Test {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_F(AttachmentsTest, HostileAndEncodedNamesBecomeSafeFileNames)
{
    // 9996 a's plus ".pdf" make a 10,000-byte name, which is cut to 196 a's and the extension, 200
    // bytes.
    const std::string longAscii(9996, 'a');
    // 3333 three-byte characters plus ".doc" make 10,003 bytes. A cut at 196 bytes would split a
    // character, so it falls back to 195 bytes, 65 whole characters, and the name is 199 bytes.
    std::string longCjk;
    for (int i = 0; i < 3333; ++i)
        longCjk += "\xE6\x96\x87"; // 文
    // The rows show the naming rules. Slashes, backslashes and colons become spaces, and ".."
    // components are dropped. The bytes percent-encoded as %01, %7F, %0A, %C2%85 and %00 become
    // spaces. Leading dots and trailing dots and spaces are dropped, and a name left empty becomes
    // "_". CON, con.txt and LPT9.tar.gz get a leading underscore; com10 does not. A plain filename
    // keeps "%00" literally. A part with no name is called attachment, with an extension from its
    // type: none for application/octet-stream.
    struct Row {
        std::string header; // the part's name-giving lines
        std::string name;   // as the report gives it
        std::string file;
    } rows[] = {
        {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", "../../etc/passwd", "etc passwd"},
        {"Content-Disposition: attachment; filename=C:\\Windows\\evil.dll", "C:\\Windows\\evil.dll",
         "C  Windows evil.dll"},
        {"Content-Disposition: attachment; filename=\"CON\"", "CON", "_CON"},
        {"Content-Disposition: attachment; filename=\"con.txt\"", "con.txt", "_con.txt"},
        {"Content-Disposition: attachment; filename=\"LPT9.tar.gz\"", "LPT9.tar.gz", "_LPT9.tar.gz"},
        {"Content-Disposition: attachment; filename=\"com10.txt\"", "com10.txt", "com10.txt"},
        {"Content-Disposition: attachment; filename=\"" + longAscii + ".pdf\"", longAscii + ".pdf",
         std::string(196, 'a') + ".pdf"},
        // 10,000 bytes of three-byte characters: cut at a character boundary, the extension kept.
        {"Content-Disposition: attachment; filename=\"" + longCjk + ".doc\"", longCjk + ".doc",
         longCjk.substr(0, 195) + ".doc"},
        {"Content-Disposition: attachment; filename*=utf-8''a%01b%7Fc%0Ad%C2%85e%00.txt",
         std::string("a\x01" "b\x7F" "c\nd\xC2\x85" "e") + std::string(1, '\0') + ".txt", "a b c d e .txt"},
        {"Content-Disposition: attachment; filename*=utf-8''invoice%E2%80%AEfdp.exe",
         "invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},
        // RFC 2231 sections in the wrong order, with a language.
        {"Content-Disposition: attachment;\r\n filename*1*=%E6%8A%A5%E5%91%8A.doc;\r\n filename*0*=utf-8'zh'%E5%B9%B4%E5%BA%A6",
         "年度报告.doc", "年度报告.doc"},
        {"Content-Disposition: attachment; filename*=gb2312''%D6%D0%CE%C4.txt", "中文.txt", "中文.txt"},
        // RFC 2047, in the Content-Type name when the disposition gives none.
        {"Content-Type: application/octet-stream; name=\"=?UTF-8?B?5rWL6K+V5paH5Lu2LnR4dA==?=\"", "测试文件.txt",
         "测试文件.txt"},
        {"Content-Disposition: attachment; filename=\"=?iso-8859-1?Q?caf=E9.txt?=\"", "café.txt", "café.txt"},
        {"Content-Disposition: attachment; filename=\".htaccess\"", ".htaccess", "htaccess"},
        {"Content-Disposition: attachment; filename=\"report.pdf. . \"", "report.pdf. .", "report.pdf"},
        {"Content-Disposition: attachment; filename=\"evil.exe%00.pdf\"", "evil.exe%00.pdf", "evil.exe%00.pdf"},
        {"Content-Disposition: attachment; filename*=utf-8''evil.exe%00.pdf", std::string("evil.exe\0.pdf", 13),
         "evil.exe .pdf"},
        {"Content-Disposition: attachment; filename=\"...\"", "...", "_"},
        {"Content-Type: image/png\r\nContent-Disposition: attachment", "", "attachment.png"},
        // Without a Content-Type the part is text/plain (RFC 2045 section 5.2).
        {"Content-Disposition: attachment", "", "attachment.txt"},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment", "", "attachment"},
    };
    int k = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Each row gets its own folder ("names0", "names1" and so on), so one row's file cannot
        // clash with another's and get a number.
        const std::string folder = FreshDir("names" + std::to_string(k++));
        const Outcome o = SaveInto(folder, Mixed({Base64Part(row.header)}));
        ASSERT_EQ(o.result.saved.size(), 1u);
        EXPECT_TRUE(o.result.failures.empty());
        const SavedAttachment& s = o.result.saved[0];
        EXPECT_EQ(s.name, row.name);
        EXPECT_EQ(s.file, "m/" + row.file);
        // Checks the expected name itself against the limit, so a row cannot expect a name longer
        // than the code may write.
        EXPECT_LE(row.file.size(), kMaxAttachmentNameBytes);
        EXPECT_EQ(o.files, std::vector<std::string>{row.file});
        EXPECT_EQ(ReadFile(folder + "/" + row.file), "PAYLOAD");
        EXPECT_EQ(s.size, 7u);
        EXPECT_EQ(s.sha256, kPayloadSha256);
        EXPECT_FALSE(s.partial);
        EXPECT_FALSE(s.message);
    }
}

TEST_F(AttachmentsTest, EachTransferEncodingDecodesToTheOriginalFile)
{
    struct Row {
        const char* message;
        const char* original;
        const char* name;
    } rows[] = {
        {"base64.eml", "original.bin", "data.bin"},
        {"base64_lf.eml", "original.bin", "data.bin"},
        {"qp.eml", "original.txt", "minutes.txt"},
        {"uuencode.eml", "original.bin", "data.bin"}, // named by its begin line
        {"8bit.eml", "original.txt", "minutes.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const std::string original = Fixture(row.original);
        // A short or empty fixture would make the byte comparison prove little, so anything up to
        // 200 bytes fails here.
        ASSERT_GT(original.size(), 200u);
        const std::string folder = FreshDir(std::string("enc_") + row.message);
        const Outcome o = SaveInto(folder, Fixture(row.message));
        ASSERT_EQ(o.result.saved.size(), 1u);
        const SavedAttachment& s = o.result.saved[0];
        EXPECT_EQ(s.name, row.name);
        EXPECT_EQ(s.file, std::string("m/") + row.name);
        EXPECT_EQ(o.files, std::vector<std::string>{row.name});
        const std::string saved = ReadFile(folder + "/" + row.name);
        // Compared as a bool, so a mismatch prints only the two sizes, not the file contents.
        EXPECT_TRUE(saved == original) << saved.size() << " bytes saved, " << original.size() << " expected";
        EXPECT_EQ(s.size, original.size());
        EXPECT_EQ(s.sha256, Sha256Hex(original));
        EXPECT_FALSE(s.partial);
    }
}

TEST_F(AttachmentsTest, DataThatEndsEarlyIsSavedAsThereAndMarkedPartial)
{
    const std::string original = Fixture("original.bin");
    const std::string b64 = Fixture("base64.eml");
    const std::string uu = Fixture("uuencode.eml");
    // Cut inside the base64 data, in the middle of a line: the multipart never closes.
    const size_t dataAt = b64.find("\r\n\r\n", b64.find("filename=\"data.bin\"")) + 4;
    // The cut falls 1415 characters into the raw data, line breaks included.
    const size_t cut = dataAt + 1000 + 77 * 5 + 30;
    size_t chars = 0;
    // Only base64 characters count; the CR and LF of each line carry no data.
    for (size_t i = dataAt; i < cut; ++i)
        chars += b64[i] != '\r' && b64[i] != '\n';
    // Four characters carry three bytes: the bytes that are there are those whose bits are all there.
    const std::string b64Prefix = original.substr(0, chars * 3 / 4);
    const size_t uuEnd = uu.find("`\r\nend");
    // The message ends at the start of the line after the last line break at least 200 characters
    // before the end marker. Whole data lines remain, and the end line is gone.
    const size_t uuCut = uu.rfind("\r\n", uuEnd - 200) + 2; // whole lines, no end line
    // Skips the 20-character "begin 644 data.bin" line with its CRLF. Each whole data line is a
    // length character, 60 encoded characters and CRLF, 63 in all, carrying 45 bytes.
    const size_t uuLines = (uuCut - (uu.find("begin 644") + 20)) / 63; // 45 bytes in 61 characters + CR LF

    // Ten unpadded characters are 60 bits, seven whole bytes. Nine characters are 54 bits: six
    // bytes plus six spare bits, partial though the part closes. The four characters of b.bin give
    // three bytes, partial because the multipart never closes. The eight-character single-part
    // body gives six bytes.
    struct Row {
        std::string name;
        std::string message;
        std::vector<std::string> data; // per attachment
        std::vector<bool> partial;
        // Only the single-part row sets it: that body decodes whole, and just the extent's
        // truncated flag says that data was cut off.
        bool truncatedExtent = false;
    } rows[] = {
        {"base64 cut mid-line", b64.substr(0, cut), {b64Prefix}, {true}},
        // A claim of gigabytes (the disposition's size, an X-Attachment line) allocates nothing.
        {"claims 4 GiB, has 10 characters",
         Mixed({Base64Part("Content-Disposition: attachment; filename=\"big.iso\"; size=4294967296", "UEFZTE9BRA")},
               false, "X-Attachment: big.iso, 4294967296\r\n"),
         {"PAYLOAD"},
         {true}},
        {"uuencode without its end line", uu.substr(0, uuCut), {original.substr(0, uuLines * 45)}, {true}},
        // Six bits of a byte whose rest is missing, though the part closes.
        {"base64 group of one character",
         Mixed({Base64Part("Content-Disposition: attachment; filename=\"a.bin\"", "UEFZTE9BR")}),
         {"PAYLOA"},
         {true}},
        {"first whole, second cut",
         Mixed({Base64Part("Content-Disposition: attachment; filename=\"a.bin\""),
                Base64Part("Content-Disposition: attachment; filename=\"b.bin\"", "UEFZ")},
               false),
         {"PAYLOAD", "PAY"},
         {false, true}},
        // A single-part message whose body is the attachment, cut at the re-read's cap.
        {"single part in a truncated message",
         kHead + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                 "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nUEFZTE9B\r\n",
         {"PAYLOA"},
         {true},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = FreshDir("cut");
        MessageExtent extent;
        // Each extent covers the whole message text; only the truncated flag changes between rows.
        extent.length = row.message.size();
        extent.truncated = row.truncatedExtent;
        const Outcome o = SaveInto(folder, row.message, &extent);
        ASSERT_EQ(o.result.saved.size(), row.data.size());
        for (size_t i = 0; i < row.data.size(); ++i) {
            const SavedAttachment& s = o.result.saved[i];
            EXPECT_EQ(s.partial, row.partial[i]) << i;
            // substr(2) drops the "m/" prefix to find the file in the folder.
            EXPECT_TRUE(ReadFile(folder + "/" + s.file.substr(2)) == row.data[i]) << i;
            EXPECT_EQ(s.size, row.data[i].size()) << i;
            EXPECT_EQ(s.sha256, Sha256Hex(row.data[i])) << i;
        }
    }
}

TEST_F(AttachmentsTest, DamagedRangeInsideAnAttachmentMarksOnlyThatOnePartial)
{
    const std::string m = Mixed({Base64Part("Content-Disposition: attachment; filename=\"a.bin\""),
                                 Base64Part("Content-Disposition: attachment; filename=\"b.bin\"")});
    // The extent's positions are on the source, so each row's damage position, given within the
    // message, is shifted by this offset.
    const uint64_t at = 40960; // where the message lies on the source
    const size_t second = m.find("UEFZTE9BRA==", m.find("b.bin"));
    const size_t secondHeader = m.find("filename=\"b.bin\"");
    // Damage in the text part marks neither attachment. Each other row marks just the one
    // attachment whose header, data or trailing gap the damage touches.
    struct Row {
        const char* name;
        uint64_t damageAt; // position in the message
        uint64_t length;
        bool firstPartial, secondPartial;
    } rows[] = {
        {"in the text part", m.find("See the attachment"), 4, false, false},
        {"in the second attachment's data", second + 2, 4, false, true},
        // A lost header can join another part's data to this one.
        {"in the second attachment's header", secondHeader, 4, false, true},
        // Its data may have gone on inside the damage.
        {"between the first attachment's data and the next delimiter", m.find("\r\n--b1", m.find("a.bin")), 2, true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MessageExtent extent;
        extent.offset = at;
        extent.length = m.size();
        // A single run covering the whole message: the message lies in one stretch of the source.
        extent.runs = {{at, m.size()}};
        extent.damagedRanges = {{at + row.damageAt, row.length}};
        const Outcome o = SaveInto(FreshDir("damage"), m, &extent);
        ASSERT_EQ(o.result.saved.size(), 2u);
        EXPECT_EQ(o.result.saved[0].partial, row.firstPartial);
        EXPECT_EQ(o.result.saved[1].partial, row.secondPartial);
        // In every row both files are still written.
        EXPECT_EQ(o.files, (std::vector<std::string>{"a.bin", "b.bin"}));
    }
}

TEST_F(AttachmentsTest, NameClashesGetNumbersWithoutRegardToCase)
{
    // Compared without regard to case, A.TXT clashes with a.txt. Each clash takes the next free
    // number before the extension, and the clashing name keeps its own case.
    const std::string m = Mixed({Base64Part("Content-Disposition: attachment; filename=\"a.txt\""),
                                 Base64Part("Content-Disposition: attachment; filename=\"A.TXT\"", "T1RIRVI="),
                                 Base64Part("Content-Disposition: attachment; filename=\"a.txt\"", "VEhJUkQ=")});
    // With a.txt already in the folder, the numbering starts one higher. The first part becomes
    // a_1.txt, the old file keeps its contents, and four files remain.
    struct Row {
        const char* name;
        bool folderHoldsATxt; // a file of an earlier run, which is never replaced
        std::vector<std::string> files;
    } rows[] = {
        {"fresh folder", false, {"a.txt", "A_1.TXT", "a_2.txt"}},
        {"folder with a.txt", true, {"a_1.txt", "A_2.TXT", "a_3.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = FreshDir("clash");
        // The folder is created here because FreshDir gives a path that does not exist yet, as the
        // stat check of MessageWithoutAttachmentsMakesNoFolder shows.
        if (row.folderHoldsATxt) {
            ::mkdir(folder.c_str(), 0755);
            std::ofstream(folder + "/a.txt") << "earlier";
        }
        const Outcome o = SaveInto(folder, m);
        ASSERT_EQ(o.result.saved.size(), 3u);
        const std::string bytes[] = {"PAYLOAD", "OTHER", "THIRD"};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(o.result.saved[i].file, "m/" + row.files[i]);
            EXPECT_EQ(ReadFile(folder + "/" + row.files[i]), bytes[i]);
        }
        if (row.folderHoldsATxt) {
            EXPECT_EQ(ReadFile(folder + "/a.txt"), "earlier");
        }
        EXPECT_EQ(o.files.size(), row.folderHoldsATxt ? 4u : 3u);
    }
}

TEST_F(AttachmentsTest, NestedPartsAndAttachedMessages)
{
    // The inner message carries its own attachment, inner.bin. The expected entries show it is
    // saved only as part of each .eml, not on its own.
    const std::string inner = "From: Carol <carol@example.net>\r\nTo: Alice <alice@example.org>\r\n"
                              "Subject: =?UTF-8?B?5rWL6K+V?=\r\nDate: Mon, 14 Nov 2009 10:00:00 +0800\r\n"
                              "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\n"
                              "inner text\r\n--in\r\nContent-Disposition: attachment; filename=\"inner.bin\"\r\n\r\n"
                              "not a file of the outer message\r\n--in--\r\n";
    // The alternative part's text and HTML give no files. logo.png is saved, though inline,
    // because it has a name. deep.pdf sits two levels down, and its quoted-printable =3D decodes
    // to "=".
    const std::string m =
        kHead +
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
        "--alt\r\nContent-Type: text/plain\r\n\r\nplain\r\n--alt\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--alt--\r\n"
        "\r\n--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
        "--rel\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:logo\">\r\n"
        "--rel\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo>\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: inline\r\n\r\nUEFZTE9BRA==\r\n--rel--\r\n"
        "\r\n--outer\r\nContent-Type: multipart/mixed; boundary=\"deep\"\r\n\r\n"
        "--deep\r\nContent-Type: application/pdf; name=\"deep.pdf\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "%PDF=3D1\r\n--deep--\r\n"
        "\r\n--outer\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" +
        inner +
        // A message part with neither a name nor an attachment disposition is shown inline, not listed.
        "\r\n--outer\r\nContent-Type: message/rfc822\r\n\r\n" + inner +
        "\r\n--outer\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd\"\r\n\r\n" +
        inner + "\r\n--outer--\r\n";
    const std::string folder = FreshDir("nested");
    const Outcome o = SaveInto(folder, m);
    // want lists the entries in the order their parts appear in the message. The second
    // message/rfc822 part, with no name and no attachment disposition, is absent.
    struct Want {
        std::string name, file, data;
        bool message;
    } want[] = {
        {"logo.png", "logo.png", "PAYLOAD", false},
        {"deep.pdf", "deep.pdf", "%PDF=1", false},
        // An attached message is saved as the .eml it is, named after its subject; its own attachments
        // stay inside it.
        {"测试", "测试.eml", inner, true},
        {"fwd", "fwd.eml", inner, true},
    };
    ASSERT_EQ(o.result.saved.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].file);
        const SavedAttachment& s = o.result.saved[i];
        EXPECT_EQ(s.name, want[i].name);
        EXPECT_EQ(s.file, "m/" + want[i].file);
        EXPECT_EQ(s.message, want[i].message);
        EXPECT_FALSE(s.partial);
        EXPECT_EQ(ReadFile(folder + "/" + want[i].file), want[i].data);
        EXPECT_EQ(s.size, want[i].data.size());
    }
    // The folder holds exactly the four files, so nothing was written for inner.bin or the
    // unlisted message part.
    EXPECT_EQ(o.files.size(), std::size(want));
}

TEST_F(AttachmentsTest, MessageWithoutAttachmentsMakesNoFolder)
{
    const std::string folder = FreshDir("none");
    const Outcome o = SaveInto(folder, SimpleMessage("plain"));
    EXPECT_EQ(o.result.found, 0u);
    EXPECT_TRUE(o.result.saved.empty());
    struct stat st {};
    // stat failing shows the folder was never created, not merely left empty.
    EXPECT_NE(::stat(folder.c_str(), &st), 0);
}

TEST_F(AttachmentsTest, SaveJobWritesEachMessagesAttachmentsBesideItsFile)
{
    const std::string withTwo = Mixed({Base64Part("Content-Disposition: attachment; filename=\"a.bin\""),
                                       Base64Part("Content-Disposition: attachment; filename=\"b.txt\"", "T1RIRVI=")});
    // Zeros follow its last line: the multipart never closes.
    const std::string cut =
        Mixed({Base64Part("Content-Disposition: attachment; filename=\"c.bin\"", "UEFZTE9B")}, false) + "\r\n";
    // 64 KiB of zeros holding three messages at offsets 512, 8192 and 32768, which the scan must
    // find as three records.
    std::string image(65536, '\0');
    Plant(image, 512, SimpleMessage("no attachment"));
    Plant(image, 8192, withTwo);
    Plant(image, 32768, cut);
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 3u);

    // Both save modes must write the same attachments; only the message files' extension differs.
    for (const SaveMode mode : {kSaveEml, kSaveTxt}) {
        SCOPED_TRACE(mode == kSaveEml ? "eml" : "txt");
        const std::string ext = mode == kSaveEml ? ".eml" : ".txt";
        const std::string dir = FreshDir(mode == kSaveEml ? "job_eml" : "job_txt");
        std::atomic<int> stop{0};
        const SaveJobResult r = RunSaveJob(recs, dir, mode, &src, nullptr, &stop, true);
        ASSERT_EQ(r.written, 3u);
        EXPECT_TRUE(r.failures.empty());
        EXPECT_EQ(r.attachmentsWritten, 3u);
        // The one partial attachment is c.bin, whose multipart never closes.
        EXPECT_EQ(r.attachmentsPartial, 1u);
        // "parts_[date]" twice: the second message's file and folder are "_1".
        const std::string base = "parts_[2009-11-15 08 12 31]";
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"no attachment_[2009-11-15 08 12 31]" + ext, base,
                                                          base + ext, base + "_1", base + "_1" + ext}));
        EXPECT_TRUE(r.messages[0].attachments.empty());
        const auto& two = r.messages[1].attachments;
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(two[0].file, base + "/a.bin");
        EXPECT_EQ(two[1].file, base + "/b.txt");
        EXPECT_EQ(ReadFile(dir + "/" + two[0].file), "PAYLOAD");
        EXPECT_EQ(ReadFile(dir + "/" + two[1].file), "OTHER");
        EXPECT_FALSE(two[0].partial || two[1].partial);
        const auto& one = r.messages[2].attachments;
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].file, base + "_1/c.bin");
        EXPECT_EQ(ReadFile(dir + "/" + one[0].file), "PAYLOA");
        EXPECT_TRUE(one[0].partial);
        if (mode == kSaveEml) {
            // Only the .eml mode checks that the unclosed third message's extent is marked
            // truncated.
            EXPECT_TRUE(r.messages[2].extent.truncated);
        }
    }
}

TEST_F(AttachmentsTest, SaveOneAttachmentAsAChosenPath)
{
    const std::string m = Mixed({Base64Part("Content-Disposition: attachment; filename=\"a.bin\""),
                                 Base64Part("Content-Disposition: attachment; filename=\"b.txt\"", "T1RIRVI=")});
    // Decodes without saving anything; names are compared after conversion with ToUtf8.
    const auto list = DecodeAttachments(m, nullptr);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ToUtf8(list[1].name), "b.txt");
    const std::string dir = FreshDir("saveas");
    ::mkdir(dir.c_str(), 0755);
    // SaveAttachmentAs replaces an existing file at the chosen path rather than numbering a new
    // one.
    std::ofstream(dir + "/chosen.txt") << "replaced after the user said yes";
    SavedAttachment s;
    std::string error;
    ASSERT_TRUE(SaveAttachmentAs(list[1], dir + "/chosen.txt", s, error)) << error;
    EXPECT_EQ(ReadFile(dir + "/chosen.txt"), "OTHER");
    EXPECT_EQ(s.name, "b.txt");
    // The record's file is the chosen path's last component, not the full path.
    EXPECT_EQ(s.file, "chosen.txt");
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"chosen.txt"});
    // Folders on the way are not created: a missing parent makes the call fail and fills error.
    EXPECT_FALSE(SaveAttachmentAs(list[1], dir + "/no/such/folder/x", s, error));
    EXPECT_FALSE(error.empty());
}

// A disk that fills up: a small tmpfs in a mount namespace of a child process (skipped where namespaces
// cannot be made). The attachments that fit are whole, the job stops at the first that does not, and no
// temporary file is left.
TEST_F(AttachmentsTest, FullDiskStopsTheSaveAndSaysWhatWasSaved)
{
    const std::string block(100000, 'x');
    // A line break after every 19th group gives data lines of 76 characters.
    std::string b64;
    {
        // "eHh4" is "xxx": 100,000 bytes are 33,333 groups and one byte more ("eA==").
        for (size_t i = 0; i < block.size() / 3; ++i)
            b64 += (i % 19 == 18) ? "eHh4\r\n" : "eHh4";
        b64 += "eA==";
    }
    const std::string m = Mixed({Base64Part("Content-Disposition: attachment; filename=\"1.bin\"", b64),
                                 Base64Part("Content-Disposition: attachment; filename=\"2.bin\"", b64),
                                 Base64Part("Content-Disposition: attachment; filename=\"3.bin\"", b64)});
    std::string image(8192, '\0');
    Plant(image, 512, m);
    // Rounds the image up to a multiple of 512 and adds 4096 zero bytes after the message.
    image.resize((image.size() + 511) / 512 * 512 + 4096, '\0');
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 1u);
    // The mount point is made in the parent, so the child's tmpfs mounts on an existing directory.
    const std::string mountPoint = FreshDir("tmpfs");
    ::mkdir(mountPoint.c_str(), 0755);

    // The child reports through a pipe, because gtest expectations failing in the forked process
    // would not reach the parent's results.
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFd[0]);
        auto say = [&](const std::string& s) { (void)!::write(pipeFd[1], s.data(), s.size()); };
        // A mount namespace alone needs privilege. Without it, the call is tried again together
        // with a new user namespace, and exit code 77 tells the parent to skip.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            _exit(77);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        // The message (about 411 KB) and one attachment of 100 KB fit; a second does not.
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=560k") != 0)
            _exit(77);
        // Mounts were made private first, so the tmpfs stays inside the child's namespace. A
        // failing tmpfs mount also exits with 77.
        std::atomic<int> stop{0};
        const SaveJobResult r = RunSaveJob(recs, mountPoint + "/out", kSaveEml, &src, nullptr, &stop, true);
        say("written=" + std::to_string(r.written) + " diskFull=" + std::to_string(r.diskFull) +
            " stopped=" + std::to_string(r.stopped) + " attachments=" + std::to_string(r.attachmentsWritten) + "\n");
        // Reports, for each attachment saved, whether its file holds the full 100,000-byte block.
        for (const auto& a : r.messages[0].attachments)
            say("saved " + a.file + " " + std::to_string(a.size) + " " +
                (ReadFile(mountPoint + "/out/" + a.file) == block ? "whole" : "differs") + "\n");
        for (const auto& f : r.failures)
            say("failure " + f + "\n");
        for (const auto& name : ListDir(mountPoint + "/out/parts_[2009-11-15 08 12 31]"))
            say("file " + name + "\n");
        // _exit leaves the forked copy without running atexit handlers or gtest's teardown, and
        // without flushing stdio buffers copied from the parent.
        _exit(0);
    }
    ::close(pipeFd[1]);
    std::string out;
    char buf[4096];
    // Reads until end of file. That comes once the child exits, because the parent has already
    // closed its own write end.
    for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 77 is the child's signal that no namespace or tmpfs could be had.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // One message file written, disk full and stopped both true (printed as 1), and one attachment
    // saved.
    EXPECT_NE(out.find("written=1 diskFull=1 stopped=1 attachments=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("saved parts_[2009-11-15 08 12 31]/1.bin 100000 whole\n"), std::string::npos) << out;
    // The failure names the message's file and the attachment, followed by the system's error
    // text, which is checked on its own.
    EXPECT_NE(out.find("failure parts_[2009-11-15 08 12 31].eml: attachment 2.bin: "), std::string::npos) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    // Only the whole file: neither the one that did not fit nor a temporary file is left.
    EXPECT_NE(out.find("file 1.bin\n"), std::string::npos) << out;
    // No file with the temporary-name prefix may remain in the folder after the failed write.
    EXPECT_EQ(out.find("file .vellox-partial"), std::string::npos) << out;
    EXPECT_EQ(out.find("file 2.bin"), std::string::npos) << out;
}
