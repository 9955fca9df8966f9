// The record's packed texts: every field comes back exactly as it was set, whatever its length or
// characters, and the fields never bleed into each other.
#include <gtest/gtest.h>

#include "mime/codepage.h"
#include "scan/mailitem.h"
#include "scan/scanrun.h"

#include <string>

using namespace vellox;

namespace {

struct FieldsRow {
    const char* name;
    std::u16string from, to, subject;
    std::string date, cc, messageId;
};

std::u16string Repeat(const std::u16string& s, size_t n)
{
    std::u16string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

const FieldsRow kRows[] = {
    {"all_empty", u"", u"", u"", "", "", ""},
    {"ascii", u"Alice <alice@example.org>", u"Bob <bob@example.com>", u"Hello", "2009-11-15 08:12:31",
     "carol@example.net", "<1234@mail.example.org>"},
    {"cjk", u"张三 <zs@example.cn>", u"李四", u"中文主题 会議 회의", "2010-03-02 10:00:00", "", ""},
    {"non_bmp", u"\U0001F600 smile <s@example.org>", u"\U00020000\U0002A6D6", u"subject \U0001D11E clef",
     "2011-01-01 00:00:00", "", "<\xF0\x9F\x98\x80@x>"},
    // A lone surrogate (a UTF-16 text cut in the middle of a pair) must come back as it was.
    {"lone_surrogates", std::u16string(u"cut \xD83D"), std::u16string(u"\xDE00 tail"),
     std::u16string(u"a\xDC00\xD800z"), "", "", ""},
    {"nul_and_controls", std::u16string(u"a\0b", 3), u"\t\r\n", u"\x7F\x80\xFF", std::string("d\0e", 3),
     std::string("\x01\xFF", 2), "raw \x80\xFE bytes"},
    {"only_last_field", u"", u"", u"", "", "", "<only@id>"},
    {"only_first_field", u"first", u"", u"", "", "", ""},
    {"long", Repeat(u"发件人", 40000), Repeat(u"to ", 30000), Repeat(u"\U0001F600", 20000),
     std::string(100000, 'd'), std::string(70000, 'c'), std::string(65536, 'm')},
    {"not_normalised_date_in_gbk", u"x", u"y", u"z", "2009\xC4\xEA" "1\xD4\xC2", "", ""},
};

class PackedFieldsTest : public ::testing::TestWithParam<FieldsRow> {};

TEST_P(PackedFieldsTest, EveryFieldComesBackAsSet)
{
    const FieldsRow& r = GetParam();
    tagMailItem m;
    ASSERT_TRUE(m.SetHeaderTexts(r.from, r.to, r.subject, r.date, r.cc, r.messageId));
    EXPECT_EQ(m.FromText(), r.from);
    EXPECT_EQ(m.ToText(), r.to);
    EXPECT_EQ(m.SubjectText(), r.subject);
    EXPECT_EQ(m.Date(), r.date);
    EXPECT_EQ(m.Cc(), r.cc);
    EXPECT_EQ(m.MessageId(), r.messageId);

    // One field at a time, in another order: the same texts.
    tagMailItem one;
    one.SetMessageId(r.messageId);
    one.SetCc(r.cc);
    one.SetDate(r.date);
    one.SetSubjectText(r.subject);
    one.SetToText(r.to);
    one.SetFromText(r.from);
    EXPECT_EQ(one.FromText(), r.from);
    EXPECT_EQ(one.ToText(), r.to);
    EXPECT_EQ(one.SubjectText(), r.subject);
    EXPECT_EQ(one.Date(), r.date);
    EXPECT_EQ(one.Cc(), r.cc);
    EXPECT_EQ(one.MessageId(), r.messageId);

    // A copy of the texts is whole and independent of its source.
    CPackedText copy = m.Texts();
    m.SetSubjectText(u"changed");
    EXPECT_EQ(copy.Wide(CPackedText::kSubject), r.subject);
    EXPECT_EQ(copy.Bytes(CPackedText::kMessageId), r.messageId);
    EXPECT_EQ(m.SubjectText(), u"changed");
    EXPECT_EQ(m.FromText(), r.from);
    EXPECT_EQ(m.MessageId(), r.messageId);
}

INSTANTIATE_TEST_SUITE_P(Rows, PackedFieldsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackedTextTest, ValidTextIsStoredAsItsUtf8)
{
    // The packed form of well-formed text is plain UTF-8: sorting on it orders as the code points do.
    for (const std::u16string& s : {std::u16string(u"abc"), std::u16string(u"中文"), std::u16string(u"\U0001F600!")}) {
        EXPECT_EQ(PackWide(s), ToUtf8(s));
        EXPECT_EQ(UnpackWide(PackWide(s)), s);
    }
    EXPECT_LT(PackWide(u"\uFFFD"), PackWide(u"\U00010000")); // UTF-16 code units would order these the other way
}

TEST(PackedTextTest, EmptyTextsCostNoBlock)
{
    tagMailItem m;
    EXPECT_EQ(m.Texts().HeapBytes(), 0u);
    m.SetHeaderTexts(u"", u"", u"", "", "", "");
    EXPECT_EQ(m.Texts().HeapBytes(), 0u);
    m.SetDate("2009-11-15 08:12:31");
    // The table of ends and the bytes, nothing more.
    EXPECT_EQ(m.Texts().HeapBytes(), CPackedText::kFieldCount * sizeof(uint32_t) + 19);
    m.SetDate("");
    EXPECT_EQ(m.Texts().HeapBytes(), 0u);
}

TEST(PackedTextTest, DisplaySubjectOfAMessageWithout)
{
    tagMailItem m;
    EXPECT_EQ(m.DisplaySubject(), std::u16string(kNoSubjectText));
    m.SetSubjectText(u"Hi");
    EXPECT_EQ(m.DisplaySubject(), u"Hi");
}

TEST(MergeAttachmentsTest, FoundAttachmentsFollowTheHeaderOnesInOrder)
{
    tagMailItem m;
    MergeAttachments(m, {});
    EXPECT_FALSE(m.pAttachments); // never left empty once made
    MergeAttachments(m, {{u"report.doc", 300}, {u"notes.txt", 2}});
    MergeAttachments(m, {{u"张三.pdf", 2048}});
    const auto snap = m.TakeSnapshot();
    ASSERT_EQ(snap.attachments.size(), 3u);
    EXPECT_EQ(snap.attachments[0].strDisplayName, u"report.doc");
    EXPECT_EQ(snap.attachments[1].nSize, 2u);
    EXPECT_EQ(snap.attachments[2].strDisplayName, u"张三.pdf");
    EXPECT_EQ(snap.attachments[2].nSize, 2048u);
}

TEST(RecordSizeTest, ARecordOfTheDenseImageIsSmall)
{
    // What a corpus message's record holds: its footprint stays far below the 1 KiB a record may cost.
    tagMailItem m;
    m.SetHeaderTexts(u"\"Alice Zhang\" <alice.zhang@example.org>", u"bob@example.com", u"Re: 季度报告 and the budget",
                     "2009-11-15 08:12:31", "", "<20091115081231.1234@mail.example.org>");
    EXPECT_LT(m.FootprintBytes(), 320u);
}

} // namespace
