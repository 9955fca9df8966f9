// Messages stored the way .dbx files store them, as chains of blocks laid out in every way a disk holds
// them: each row checks the records found, where their blocks lie, and the saved .eml byte for byte.
// Then the chain builder on forged indexes, which must stay linear whatever the next offsets say.
#include "mime/codepage.h"
#include "export/reread.h"
#include "export/savejob.h"
#include "mime/charset.h"
#include "scan/blockindex.h"
#include "scan/chainpass.h"
#include "scan/formats.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

namespace {

std::string MailFile(const char* name)
{
    return ReadFile(std::string(VELLOX_TEST_DATA) + "/mail/" + name);
}

// A (m0010, 4 blocks) opens with its trace line; B (m0011, 8 blocks) has a Return-Path line above it.
const std::string& MessageA()
{
    static const std::string m = MailFile("m0010.eml");
    return m;
}
const std::string& MessageB()
{
    static const std::string m = MailFile("m0011.eml");
    return m;
}

size_t OpeningLine(const std::string& msg)
{
    const size_t headerEnd = msg.find("\r\n\r\n");
    const size_t at = msg.rfind("\r\nReceived: ", headerEnd);
    return at == std::string::npos ? 0 : at + 2;
}

size_t BlockCount(const std::string& msg)
{
    return (msg.size() + 511) / 512;
}

void PutLe32(std::string& image, size_t at, uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        image[at + b] = static_cast<char>(v >> (8 * b));
}

// One block: its header at `at` and `data` behind it.
void PutBlock(std::string& image, uint64_t at, uint32_t self, uint32_t next, const std::string& data)
{
    if (image.size() < at + kDbxHeaderSize + kDbxBlockRoom)
        image.resize(at + kDbxHeaderSize + kDbxBlockRoom, '\0');
    PutLe32(image, at, self);
    PutLe32(image, at + 4, kDbxBlockRoom);
    PutLe32(image, at + 8, static_cast<uint32_t>(data.size()));
    PutLe32(image, at + 12, next);
    image.replace(at + kDbxHeaderSize, data.size(), data);
}

// Stores `msg` as blocks at the source positions `at` with self offsets `self`, linked in that order;
// `lastNext` is the last block's next offset (0 ends the chain).
void Store(std::string& image, const std::string& msg, const std::vector<uint64_t>& at,
           const std::vector<uint32_t>& self, uint32_t lastNext = 0)
{
    for (size_t k = 0; k < at.size(); ++k)
        PutBlock(image, at[k], self[k], k + 1 < at.size() ? self[k + 1] : lastNext, msg.substr(k * 512, 512));
}

// Positions of n blocks that lie next to each other from `first` on, and the self offsets they have in a
// file that begins at `fileStart`.
std::vector<uint64_t> Adjacent(uint64_t first, size_t n, size_t step = 528)
{
    std::vector<uint64_t> v;
    for (size_t k = 0; k < n; ++k)
        v.push_back(first + k * step);
    return v;
}
std::vector<uint32_t> SelfIn(const std::vector<uint64_t>& at, uint64_t fileStart)
{
    std::vector<uint32_t> v;
    for (uint64_t a : at)
        v.push_back(static_cast<uint32_t>(a - fileStart));
    return v;
}

struct Expected {
    std::string message; // the stored message
    std::vector<uint64_t> blocks; // header positions of the blocks that hold what comes back
    size_t length;       // bytes that come back (the message, or what a broken chain kept of it)
    bool broken;
};

struct Built {
    std::string image;
    std::vector<Expected> expected;
};

constexpr uint64_t kFile = 0x10000; // where the first mailbox file begins on the image
constexpr uint64_t kHeaderLen = 0x24bc; // a .dbx file's own header, before its first block

Built AdjacentLayout()
{
    Built b;
    const auto& A = MessageA();
    const auto& B = MessageB();
    const auto at = Adjacent(kFile + kHeaderLen, BlockCount(A) + BlockCount(B));
    const std::vector<uint64_t> a(at.begin(), at.begin() + BlockCount(A)), c(at.begin() + BlockCount(A), at.end());
    Store(b.image, A, a, SelfIn(a, kFile));
    Store(b.image, B, c, SelfIn(c, kFile));
    b.expected = {{A, a, A.size(), false}, {B, c, B.size(), false}};
    return b;
}

Built InterleavedLayout()
{
    Built b;
    const auto& A = MessageA();
    const auto& B = MessageB();
    // A0 B0 A1 B1 ... while both last, then the rest of B.
    std::vector<uint64_t> a, c;
    uint64_t pos = kFile + kHeaderLen;
    for (size_t k = 0; k < BlockCount(B); ++k) {
        if (k < BlockCount(A)) {
            a.push_back(pos);
            pos += 528;
        }
        c.push_back(pos);
        pos += 528;
    }
    Store(b.image, A, a, SelfIn(a, kFile));
    Store(b.image, B, c, SelfIn(c, kFile));
    b.expected = {{A, a, A.size(), false}, {B, c, B.size(), false}};
    return b;
}

Built ReverseLayout()
{
    Built b;
    const auto& A = MessageA();
    auto a = Adjacent(kFile + kHeaderLen, BlockCount(A));
    std::reverse(a.begin(), a.end());
    Store(b.image, A, a, SelfIn(a, kFile));
    b.expected = {{A, a, A.size(), false}};
    return b;
}

Built ScatteredLayout()
{
    Built b;
    b.image.assign(8 << 20, '\0');
    const auto& A = MessageA();
    const auto& B = MessageB();
    // The blocks keep the self offsets they had in their file; on the disk each got a sector of its own,
    // in random order, between runs of random bytes.
    std::mt19937 rng(11);
    for (auto& ch : b.image)
        ch = static_cast<char>(rng() % 7 == 0 ? rng() & 0xFF : 0);
    const auto fileA = Adjacent(kFile + kHeaderLen, BlockCount(A));
    const auto fileB = Adjacent(fileA.back() + 528, BlockCount(B));
    std::vector<uint64_t> sectors;
    for (uint64_t s = 16; s < (8u << 20) / 512 - 2; s += 3)
        sectors.push_back(s * 512);
    std::shuffle(sectors.begin(), sectors.end(), rng);
    std::vector<uint64_t> a(sectors.begin(), sectors.begin() + fileA.size());
    std::vector<uint64_t> c(sectors.begin() + fileA.size(), sectors.begin() + fileA.size() + fileB.size());
    Store(b.image, A, a, SelfIn(fileA, kFile));
    Store(b.image, B, c, SelfIn(fileB, kFile));
    b.expected = {{A, a, A.size(), false}, {B, c, B.size(), false}};
    return b;
}

Built ChunkEdgeLayout()
{
    Built b;
    const auto& B = MessageB();
    // The second block's header straddles the 1 MiB chunk edge.
    const uint64_t first = (1u << 20) - 8 - 528;
    const auto c = Adjacent(first, BlockCount(B));
    Store(b.image, B, c, SelfIn(c, first - kHeaderLen));
    b.expected = {{B, c, B.size(), false}};
    return b;
}

Built BrokenLayout()
{
    Built b = AdjacentLayout();
    // A's third block was overwritten by other data: the chain ends after the second.
    const uint64_t third = b.expected[0].blocks[2];
    const std::string text = "2014-10-20 09:21:33 INFO backup of volume finished\r\n";
    for (size_t i = 0; i < 528; ++i)
        b.image[third + i] = text[i % text.size()];
    b.expected[0].blocks.resize(2);
    b.expected[0].length = 1024;
    b.expected[0].broken = true;
    return b;
}

Built NextToNothingLayout()
{
    Built b;
    const auto& A = MessageA();
    const auto a = Adjacent(kFile + kHeaderLen, 2);
    Store(b.image, A.substr(0, 1024), a, SelfIn(a, kFile), 0x7777000);
    b.expected = {{A, a, 1024, true}};
    return b;
}

Built LoopLayout()
{
    Built b;
    const auto& A = MessageA();
    const auto a = Adjacent(kFile + kHeaderLen, BlockCount(A));
    // The last block points back at the first.
    Store(b.image, A, a, SelfIn(a, kFile), static_cast<uint32_t>(a[0] - kFile));
    b.expected = {{A, a, A.size(), true}};
    return b;
}

Built TwoFilesLayout()
{
    Built b;
    const auto& A = MessageA();
    const auto& B = MessageB();
    // Two mailbox files with the same self offsets. In the first, A's blocks lie in reverse order, so the
    // block with A's next offset that lies nearest after each block is the second file's.
    const uint64_t file2 = kFile + 0x40000;
    auto a = Adjacent(kFile + kHeaderLen, BlockCount(A));
    std::reverse(a.begin(), a.end());
    Store(b.image, A, a, SelfIn(a, kFile));
    const auto c = Adjacent(file2 + kHeaderLen, BlockCount(B));
    Store(b.image, B, c, SelfIn(c, file2));
    b.expected = {{A, a, A.size(), false}, {B, c, B.size(), false}};
    return b;
}

Built NoLineEndBeforeLayout()
{
    Built b;
    const auto& A = MessageA();
    // A's first block follows a full block of another message whose data ends without a line end.
    std::string C = SimpleMessage("before", "");
    C += std::string(1024 - C.size() - 4, 'z') + " end";
    const auto at = Adjacent(kFile + kHeaderLen, 2 + BlockCount(A));
    const std::vector<uint64_t> c(at.begin(), at.begin() + 2), a(at.begin() + 2, at.end());
    Store(b.image, C, c, SelfIn(c, kFile));
    Store(b.image, A, a, SelfIn(a, kFile));
    b.expected = {{C, c, C.size(), false}, {A, a, A.size(), false}};
    return b;
}

struct Layout {
    const char* name;
    std::function<Built()> build;
};

const Layout kLayouts[] = {
    {"adjacent", AdjacentLayout},
    {"interleaved_with_another_message", InterleavedLayout},
    {"in_reverse_order", ReverseLayout},
    {"scattered_over_sectors", ScatteredLayout},
    {"across_the_1_MiB_chunk_edge", ChunkEdgeLayout},
    {"broken_one_block_overwritten", BrokenLayout},
    {"next_offset_to_nothing", NextToNothingLayout},
    {"loop_back_to_the_first_block", LoopLayout},
    {"two_files_with_the_same_self_offsets", TwoFilesLayout},
    {"text_right_behind_the_header_no_line_end_before", NoLineEndBeforeLayout},
};

// The header fields the sweep reads from the message stored in one piece.
struct Fields {
    ByteString from, to, subject, date;
    bool operator==(const Fields&) const = default;
};
Fields FieldsOf(const tagMailItem& r)
{
    return {ToUtf8(r.FromText()), ToUtf8(r.ToText()), ToUtf8(r.SubjectText()), r.Date()};
}
Fields ContiguousFields(const std::string& msg)
{
    std::string image(4096, '\0');
    image += msg;
    image.resize((image.size() + 511) / 512 * 512 + 4096, '\0');
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    Fields f;
    for (auto* r : ctx.Records().All())
        if (r->StartByte() == 4096 + OpeningLine(msg))
            f = FieldsOf(*r);
    return f;
}

std::string TempDir(const std::string& name)
{
    return ::testing::TempDir() + "vellox_chain_" + name + "_" + std::to_string(::getpid());
}

class ChainLayoutTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        InitEncodeTypes();
    }
};

TEST_P(ChainLayoutTest, EveryMessageComesBackFromItsChain)
{
    Built b = GetParam().build();
    std::vector<Fields> want;
    for (const Expected& e : b.expected) {
        want.push_back(ContiguousFields(e.message));
        ASSERT_FALSE(want.back().from.empty());
    }
    b.image.resize((b.image.size() + 511) / 512 * 512 + 4096, '\0');
    MemorySource src(b.image);
    RecordingHost host;
    ScanContext ctx;
    const ScanSummary sum = RunScan(ctx, src, host);
    const auto records = ctx.Records().All();
    ASSERT_EQ(records.size(), b.expected.size()) << "one record per message, no other";
    // The front end dropped the sweep's records before they were deleted, then got the merged ones.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "reset"), 2);
    EXPECT_GT(sum.dbxBlocks, 0u);
    // The front end was given the merged records, none of the sweep's left over.
    EXPECT_EQ(std::vector<tagMailItem*>(host.added.end() - static_cast<long>(records.size()), host.added.end()),
              records);

    const std::string dir = TempDir(GetParam().name);
    std::atomic<int> stop{0};
    const SaveJobResult saved = RunSaveJob(records, dir, kSaveEml, &src, nullptr, &stop);
    ASSERT_EQ(saved.written, records.size());

    for (size_t n = 0; n < b.expected.size(); ++n) {
        const Expected& e = b.expected[n];
        const size_t open = OpeningLine(e.message);
        const uint64_t start = e.blocks[open / 512] + kDbxHeaderSize + open % 512;
        size_t i = 0;
        while (i < records.size() && records[i]->StartByte() != start)
            ++i;
        ASSERT_LT(i, records.size()) << "no record opens at " << start;
        const tagMailItem& r = *records[i];
        EXPECT_TRUE(FieldsOf(r) == want[n]) << ToUtf8(r.SubjectText()) << " / " << want[n].subject;
        ASSERT_TRUE(r.pDbxChain);

        std::string text;
        MessageExtent x;
        ASSERT_TRUE(ReReadMessage(r, &src, nullptr, text, &x));
        EXPECT_TRUE(x.dbxChain);
        EXPECT_EQ(x.chainBroken, e.broken);
        EXPECT_EQ(x.offset, e.blocks[0] + kDbxHeaderSize);
        EXPECT_EQ(x.length, e.length);
        DbxBlockList want;
        for (size_t k = 0; k < e.blocks.size(); ++k)
            want.emplace_back(e.blocks[k] + kDbxHeaderSize, // the block's data, not its header
                              static_cast<uint32_t>(std::min<size_t>(512, e.message.size() - k * 512)));
        EXPECT_EQ(x.blocks, want);
        EXPECT_TRUE(text == e.message.substr(0, e.length)) << text.size() << " bytes back";
        const std::string file = ReadFile(dir + "/" + saved.files[i]);
        EXPECT_TRUE(file == e.message.substr(0, e.length)) << saved.files[i];
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChainLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------- the index

// Every header of a buffer, found by testing each position.
std::vector<uint64_t> EveryHeader(const std::string& s)
{
    std::vector<uint64_t> v;
    const ByteView view{reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())), s.size()};
    for (size_t p = 0; p + kDbxHeaderSize <= s.size(); p += 4)
        if (ReadDbxBlockHeader(view, p))
            v.push_back(p);
    return v;
}

TEST(DbxBlockIndex, SplittingTheInputChangesNothing)
{
    std::string s(3 << 20, '\0');
    std::mt19937 rng(5);
    for (auto& c : s)
        c = static_cast<char>(rng() % 3 == 0 ? rng() & 0xFF : 0);
    // Headers everywhere, across the edges below among them; one whose data length is over 512.
    for (uint64_t at : {uint64_t{0}, uint64_t{508}, uint64_t{512}, uint64_t{(1u << 20) - 8}, uint64_t{(1u << 20) - 4},
                        uint64_t{(2u << 20) - 12}, uint64_t{3000004}})
        PutBlock(s, at, static_cast<uint32_t>(at), 0, std::string(100, 'x'));
    PutLe32(s, 3000004 + 8, 513);
    const auto want = EveryHeader(s);
    ASSERT_GE(want.size(), 6u);
    EXPECT_EQ(std::count(want.begin(), want.end(), 3000004u), 0);

    for (size_t piece : {size_t{512}, size_t{4096}, size_t{1u << 20}}) {
        for (size_t margin : {size_t{0}, size_t{16}, size_t{65536}}) {
            CDbxBlockIndex index;
            for (size_t at = 0; at < s.size(); at += piece) {
                const size_t n = std::min(s.size() - at, piece + margin);
                index.Feed(ByteView{reinterpret_cast<uint8_t*>(s.data() + at), n}, at);
            }
            std::vector<uint64_t> got;
            for (size_t i = 0; i < index.Size(); ++i)
                got.push_back(index.At(i).Position());
            EXPECT_EQ(got, want) << "pieces of " << piece << " with a margin of " << margin;
        }
    }
}

TEST(DbxBlockIndex, CapIsKeptAndReported)
{
    CDbxBlockIndex index(3);
    std::string s(4096, '\0');
    for (uint64_t at = 0; at < 4096; at += 528)
        PutBlock(s, at, static_cast<uint32_t>(at), 0, "x");
    index.Feed(ByteView{reinterpret_cast<uint8_t*>(s.data()), s.size()}, 0);
    EXPECT_EQ(index.Size(), 3u);
    EXPECT_TRUE(index.Capped());
    EXPECT_EQ(index.At(2).Position(), 2u * 528);
    EXPECT_EQ(index.At(2).DataLength(), 1u);
}

// ---------------------------------------------------------------------------------------- forged chains

struct ForgedCase {
    const char* name;
    std::function<void(CDbxBlockIndex&)> fill;
    size_t chains;        // chains built
    size_t broken;        // of which broken
    size_t longest;       // blocks in the longest chain
};

const ForgedCase kForged[] = {
    {"self_loop", [](CDbxBlockIndex& x) { x.Add(512, 100, 512, 100); }, 1, 1, 1},
    {"pure_cycle_without_a_head",
     [](CDbxBlockIndex& x) {
         x.Add(512, 100, 512, 200);
         x.Add(1536, 200, 512, 300);
         x.Add(2560, 300, 512, 100);
     },
     1, 1, 3},
    {"next_points_back_into_the_chain",
     [](CDbxBlockIndex& x) {
         x.Add(512, 100, 512, 200);
         x.Add(1536, 200, 512, 300);
         x.Add(2560, 300, 512, 200);
     },
     1, 1, 3},
    {"a_million_blocks_pointing_at_one",
     [](CDbxBlockIndex& x) {
         x.Add(512, 7, 100, 0);
         for (uint32_t i = 0; i < 1000000; ++i)
             x.Add(1024 + uint64_t{i} * 528, 1000 + i, 512, 7);
     },
     1000000, 999999, 2},
    {"a_chain_of_a_million_blocks",
     [](CDbxBlockIndex& x) {
         for (uint32_t i = 0; i < 1000000; ++i)
             x.Add(512 + uint64_t{i} * 528, 1000 + i, 512, i + 1 < 1000000 ? 1001 + i : 0);
     },
     // Cut every kMaxChainBytes of data; only the last piece ends at next offset 0.
     (1000000 + kMaxChainBytes / 512 - 1) / (kMaxChainBytes / 512), (1000000 + kMaxChainBytes / 512 - 1) / (kMaxChainBytes / 512) - 1,
     kMaxChainBytes / 512},
    {"a_million_blocks_with_one_self_offset_pointing_at_it",
     [](CDbxBlockIndex& x) {
         for (uint32_t i = 0; i < 1000000; ++i)
             x.Add(512 + uint64_t{i} * 528, 4096, 512, 4096);
     },
     // Each links to the nearest after; the pieces are cut at the length cap, and the last links back.
     (1000000 + kMaxChainBytes / 512 - 1) / (kMaxChainBytes / 512), (1000000 + kMaxChainBytes / 512 - 1) / (kMaxChainBytes / 512),
     kMaxChainBytes / 512},
    {"next_beyond_every_block", [](CDbxBlockIndex& x) { x.Add(512, 100, 512, 0xFFFFFFF0u); }, 1, 1, 1},
};

class ForgedChainTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedChainTest, EveryBlockIsUsedOnceAndTheWorkStaysLinear)
{
    CDbxBlockIndex index;
    GetParam().fill(index);
    const DbxChains c = BuildDbxChains(index, nullptr);
    EXPECT_EQ(c.chains.size(), GetParam().chains);
    size_t broken = 0, longest = 0, total = 0;
    for (const auto& ch : c.chains) {
        broken += ch.broken;
        longest = std::max<size_t>(longest, ch.count);
        total += ch.count;
    }
    EXPECT_EQ(broken, GetParam().broken);
    EXPECT_EQ(longest, GetParam().longest);
    // Each block in exactly one chain.
    EXPECT_EQ(total, index.Size());
    std::vector<uint32_t> order = c.order;
    std::sort(order.begin(), order.end());
    EXPECT_TRUE(std::adjacent_find(order.begin(), order.end()) == order.end());
}

INSTANTIATE_TEST_SUITE_P(Forged, ForgedChainTest, ::testing::ValuesIn(kForged),
                         [](const auto& info) { return std::string(info.param.name); });

// A chain pass over forged blocks on an image: nothing is read outside the source.
TEST(ChainPass, ForgedNextOffsetsReadNothingOutsideTheSource)
{
    std::string image(64 * 1024, '\0');
    // The last block of the image points at a self offset that only a block past the end would have, and
    // a header near the end claims 512 bytes of data.
    PutBlock(image, 1024, 0, 528, SimpleMessage("forged").substr(0, 512));
    PutBlock(image, 64 * 1024 - 528, 528, 0x7FFFFFF0u, std::string(512, 'y'));
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    for (auto [first, n] : src.reads)
        EXPECT_LE(first + n, src.GetSectorCount());
    ASSERT_EQ(ctx.Records().Size(), 1u);
    std::string text;
    MessageExtent x;
    ASSERT_TRUE(ReReadMessage(*ctx.Records().At(0), &src, nullptr, text, &x));
    EXPECT_TRUE(x.chainBroken);
    EXPECT_EQ(x.blocks.size(), 2u);
}

} // namespace
