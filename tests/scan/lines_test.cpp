/*
 * Checks the line helpers of scan/lines.h on small byte views: a case-blind keyword match at an
 * offset, the text of one line, and header values with a length cap.
 */
#include "scan/lines.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {
// The view points into the string's own bytes, so the string must outlive it and stay unchanged
// while the view is used.
ByteView View(std::string& s)
{
    return ByteView{reinterpret_cast<uint8_t*>(s.data()), s.size()};
}
} // namespace

TEST(LinesTest, MatchKeywordIgnoresCaseAndNeedsTheSpace)
{
    // The last case is built with an explicit length of 10 so that its NUL byte stays inside the
    // text and sits where the keyword's 'v' would be.
    struct Case {
        std::string text;
        bool match;
    } cases[] = {
        {"Received: from x", true}, {"RECEIVED: from x", true}, {"Received:from", false},
        {"Rec", false}, // shorter than the keyword at the end of the view
        {std::string("Recei\0ed: ", 10), false},
    };
    for (auto& c : cases) {
        ByteView v = View(c.text);
        EXPECT_EQ(MatchKeyword(v, 0, kReceived), c.match) << c.text;
    }
}

TEST(LinesTest, LineAndValueLimits)
{
    std::string s = "abc\tdef\r\nnext";
    ByteView v = View(s);
    EXPECT_EQ(GetLineText(v, 0), "abc\tdef");
    // GetHeaderValue stops at the TAB and returns "abc", while GetLineText keeps the TAB and stops
    // only at the CR.
    EXPECT_EQ(GetHeaderValue(v, 0), "abc");
    // Offset 7 is the CR, so the line that starts there is empty.
    EXPECT_EQ(GetLineText(v, 7), "");

    std::string v511 = std::string(511, 'x') + "\r\n";
    std::string v512 = std::string(512, 'x') + "\r\n";
    std::string v600 = std::string(600, 'x');
    // A 511-byte value comes back whole. At 512 bytes, or 600 bytes with no line end, the result
    // is empty rather than cut short.
    EXPECT_EQ(GetHeaderValue(View(v511), 0).size(), 511u);
    EXPECT_EQ(GetHeaderValue(View(v512), 0), "");
    EXPECT_EQ(GetHeaderValue(View(v600), 0), "");
    // The end of the data ends a short line like a NUL byte would.
    std::string tail = "tail";
    EXPECT_EQ(GetLineText(View(tail), 0), "tail");
    // An offset past the end of the data gives an empty line.
    EXPECT_EQ(GetLineText(View(tail), 10), "");
}
