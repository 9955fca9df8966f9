// The body text made when it is asked for, from the message read again, against what the sweep used to
// keep in every record.
#include <gtest/gtest.h>

#include "export/bodytext.h"
#include "export/reread.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/pststore.h"
#include "scan/scanrun.h"
#include "support.h"

using namespace vellox;
using namespace vellox::test;

namespace {

class BodyTextTest : public ::testing::Test {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

// tests/data/bodytext holds, for each message of tests/data/mail, the text the sweep kept in its record
// before records stopped keeping it (taken from the report of that build, the messages planted as below).
TEST_F(BodyTextTest, CorpusMessagesGiveTheTextTheSweepKept)
{
    const std::string dir = std::string(VELLOX_TEST_DATA);
    std::string image(1024, '\0');
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> planted; // name, (start, length)
    for (const auto& name : ListDir(dir + "/mail")) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".eml")
            continue;
        const std::string m = ReadFile(dir + "/mail/" + name);
        planted.push_back({name.substr(0, name.size() - 4), {image.size(), m.size()}});
        image += m + std::string(1024, '\0');
        image.resize((image.size() + 511) / 512 * 512, '\0');
    }
    ASSERT_GE(planted.size(), 12u);
    const auto recs = ScanImage(image);
    for (const auto& [name, at] : planted) {
        const tagMailItem* first = nullptr;
        for (const MailItemPtr& r : recs)
            if (r->StartByte() >= at.first && r->StartByte() < at.first + at.second) {
                first = r.get();
                break;
            }
        ASSERT_TRUE(first) << name;
        EXPECT_EQ(ToUtf8(BodyOf(*first, image)), ReadFile(dir + "/bodytext/" + name + ".txt")) << name;
    }
}

struct BodyRow {
    const char* name;
    std::string message; // planted at a sector start behind a line end
    std::string text;    // the body text, UTF-8
    bool fromHtml;
};

const std::string kTop = "Received: from mx.example.org by mail.example.com; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
                         "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.com>\r\nSubject: s\r\n"
                         "Date: Tue, 15 Nov 2009 08:12:31 +0800\r\n";

const BodyRow kBodyRows[] = {
    {"single_part", kTop + "\r\nHello there.\r\n", "Hello there.", false},
    {"message_charset_applies_to_a_part_without",
     kTop + "Content-Type: text/plain; charset=gb2312\r\nContent-Transfer-Encoding: base64\r\n\r\n1tDOxA==\r\n", "中文",
     false},
    {"plain_part_of_an_alternative",
     kTop + "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n--b1\r\nContent-Type: text/html\r\n\r\n"
            "<p>html</p>\r\n--b1--\r\n",
     "café", false},
    {"html_only", kTop + "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>one</p><p>two &amp; three</p></body></html>\r\n",
     "one\ntwo & three", true},
    // Header lines above the opening trace line are not the record's header: a stray line there (a .box
    // message, which runs from its separator to the next, damaged above its last trace line) must not end
    // the header before its Content-Type.
    {"stray_line_above_the_trace_line",
     "\x10\x10\x10\x10\x10\x10\x10\x11\x11\x11\x11\x11\x11S\r\n"
     "Received: from relay.example.net by mx.example.org; Tue, 15 Nov 2009 08:12:30 +0800\r\n"
     "Received-SPF: softfail\r\n receiver=example.org\r\nquite Delivered-To: x@example.org\r\n" +
         kTop +
         "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
         "--zz\r\nContent-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "QUJD\r\n--zz--\r\n\x10\x10\x10\x10\x10\x10\x10\x11\x11\x11\x11\x11\x11S\r\n",
     "the text", false},
    {"folded_content_type_with_the_boundary_on_the_next_line",
     kTop + "Content-Type: multipart/mixed;\r\n\tboundary=\"qp1\"\r\n\r\n--qp1\r\nContent-Type: text/plain; charset=gbk\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nxOO6ww==\r\n--qp1--\r\n",
     "你好", false},
    {"attachment_only", kTop + "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\nContent-Type: image/png; name=p.png\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--a--\r\n",
     "", false},
};

class BodyRowsTest : public BodyTextTest, public ::testing::WithParamInterface<BodyRow> {};

TEST_P(BodyRowsTest, TextAndItsSource)
{
    const BodyRow& row = GetParam();
    std::string image(512, '\0');
    image += "\r\n" + row.message;
    image.resize((image.size() + 511) / 512 * 512 + 1024, '\0');
    const auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    const tagMailItem& m = *recs[0];
    MemorySource src(image);
    BodyText body;
    ASSERT_TRUE(ReadBodyText(m, &src, nullptr, body));
    EXPECT_EQ(ToUtf8(body.text), row.text);
    EXPECT_EQ(body.fromHtml, row.fromHtml);
    // The flag the sweep left on the record says the same.
    EXPECT_EQ(m.TakeSnapshot().bBodyFromHtml, row.fromHtml);
    EXPECT_FALSE(body.unconverted);
}

INSTANTIATE_TEST_SUITE_P(Rows, BodyRowsTest, ::testing::ValuesIn(kBodyRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BodyTextTest, AMessageThatIsGoneHasNoText)
{
    std::string image(512, '\0');
    image += "\r\n" + kTop + "\r\nwill be gone\r\n";
    image.resize(4096, '\0');
    const auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    MemorySource wiped(std::string(4096, '\0'));
    BodyText body;
    body.text = u"stale";
    EXPECT_FALSE(ReadBodyText(*recs[0], &wiped, nullptr, body));
    EXPECT_TRUE(body.text.empty());
    // A stop before the read gives nothing either.
    MemorySource src(image);
    std::atomic<int> stop{1};
    EXPECT_FALSE(ReadBodyText(*recs[0], &src, &stop, body));
    EXPECT_TRUE(body.text.empty());
}

TEST_F(BodyTextTest, AStoreMessageGivesTheTextItKept)
{
    tagMailItem m;
    auto ref = std::make_shared<tagStoreRef>();
    ref->bodyText = u"from the store 中文";
    m.pStore = ref;
    m.bBodyFromHtml = true;
    const BodyText b = MakeBodyText(m, "Received: ignored\r\n\r\nother text\r\n", nullptr);
    EXPECT_EQ(b.text, u"from the store 中文");
    EXPECT_TRUE(b.fromHtml);
    BodyText read;
    EXPECT_TRUE(ReadBodyText(m, MessageSource(), nullptr, read)); // no source is opened for it
    EXPECT_EQ(read.text, u"from the store 中文");
}

} // namespace
