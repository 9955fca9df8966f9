// The .dbx block index and the chain pass: how fast the index reads chunks that hold no mailbox data
// (what every scan pays, on the reader thread), and how fast chains are built and scanned on a mailbox.
#include "mime/charset.h"
#include "scan/blockindex.h"
#include "scan/chainpass.h"
#include "scan/formats.h"
#include "scan/mailitem.h"
#include "source/disk.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

using namespace vellox;

namespace {

// A sector source over a string held by reference, so the string must outlive it; the sector count
// rounds down to whole 512-byte sectors, and each read copies straight from offset first * 512,
// leaving callers to stay within that count.
class MemorySource : public ISectorSource {
public:
    explicit MemorySource(const std::string& b) : m_bytes(b) {}
    uint64_t GetSectorCount() const override { return m_bytes.size() / 512; }
    bool ReadSectors(void* buf, size_t bytes, uint64_t first) override
    {
        std::memcpy(buf, m_bytes.data() + first * 512, bytes);
        return true;
    }

private:
    const std::string& m_bytes;
};

// Zeros, random bytes and text, in 4 KiB runs: a disk without mailbox files.
std::string PlainData(size_t bytes)
{
    // A fixed seed gives every run and every benchmark the same bytes.
    std::mt19937 rng(7);
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        const unsigned kind = rng() % 100;
        // 60 in 100 runs are zeros and 20 are random bytes, each 4096 long; a text run appends
        // 52-byte log lines until the size is a multiple of 4096 again, which takes 1024 lines, or
        // 52 KiB.
        if (kind < 60)
            out.append(4096, '\0');
        else if (kind < 80)
            for (int i = 0; i < 4096; ++i)
                out.push_back(static_cast<char>(rng()));
        else
            while (out.size() % 4096 != 0 || out.empty())
                out += "2014-10-20 09:21:33 INFO backup of volume finished\r\n";
    }
    // Cuts the final run back so the result is exactly `bytes` long.
    out.resize(bytes);
    return out;
}

// Stores v low byte first: 0x01020304 is written as 04 03 02 01.
void PutLe32(std::string& s, size_t at, uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        s[at + b] = static_cast<char>(v >> (8 * b));
}

// A mailbox of `bytes`: messages of 4 blocks, every seventh one interleaved with the next.
std::string Mailbox(size_t bytes)
{
    const std::string msg =
        "Received: from mx.example.net by mail.example.com; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
        "From: Alice <alice@example.org>\r\nTo: bob@example.com\r\nSubject: benchmark\r\n"
        "Date: Tue, 15 Nov 2009 08:12:31 +0800\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
        std::string(1800, 'x') + "\r\n";
    // Starts as all zeros, so whatever is left past the last whole pair of messages stays zero.
    std::string out(bytes, '\0');
    // A block is a 16-byte header and 512 data bytes, 528 in all, so a message of four blocks
    // takes 2112 bytes.
    const size_t perMessage = 4 * 528;
    // Messages are laid out two at a time over eight slots, and the loop stops once a whole pair
    // no longer fits.
    for (size_t m = 0; (m + 2) * perMessage <= bytes; m += 2) {
        // m is always even, so this is true at m = 0, 14, 28 and so on: one pair in seven.
        const bool interleave = m % 7 == 0;
        for (int which = 0; which < 2; ++which) {
            for (size_t k = 0; k < 4; ++k) {
                // Interleaved, message m takes slots 0, 2, 4 and 6 and message m + 1 takes 1, 3, 5
                // and 7. Otherwise they take slots 0–3 and 4–7. For example, k = 1 and which = 1
                // interleaved gives slot 3, whose next block is in slot 5.
                const size_t slot = interleave ? 2 * k + which : which * 4 + k;
                const size_t nextSlot = interleave ? 2 * (k + 1) + which : which * 4 + k + 1;
                const size_t at = m * perMessage + slot * 528;
                const std::string data = msg.substr(k * 512, 512);
                // The header holds the block's own offset, kDbxBlockRoom, the data length, and the
                // next block's offset, which is 0 on the fourth block to end the chain.
                PutLe32(out, at, static_cast<uint32_t>(at));
                PutLe32(out, at + 4, kDbxBlockRoom);
                PutLe32(out, at + 8, static_cast<uint32_t>(data.size()));
                PutLe32(out, at + 12, k < 3 ? static_cast<uint32_t>(m * perMessage + nextSlot * 528) : 0);
                out.replace(at + 16, data.size(), data);
            }
        }
    }
    return out;
}

// A new index on each iteration, so Size() counts what one pass over the plain data yields.
void BM_IndexPlainData(benchmark::State& state)
{
    // The argument is in MiB: 64 becomes 67108864 bytes.
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    std::string data = PlainData(total);
    size_t blocks = 0;
    for (auto _ : state) {
        CDbxBlockIndex index;
        // Feeds 1 MiB at a time with its absolute offset; total is a whole number of MiB, so every
        // chunk is full.
        for (size_t off = 0; off < total; off += 1 << 20)
            index.Feed(ByteView{reinterpret_cast<uint8_t*>(data.data() + off), 1 << 20}, off);
        blocks = index.Size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
    state.counters["blocks"] = static_cast<double>(blocks);
}

// Each iteration indexes the whole mailbox in one Feed and then runs the chain pass, which reads
// through src, so the time covers both.
void BM_ChainPassMailbox(benchmark::State& state)
{
    InitEncodeTypes();
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    std::string data = Mailbox(total);
    MemorySource src(data);
    size_t records = 0;
    for (auto _ : state) {
        CDbxBlockIndex index;
        index.Feed(ByteView{reinterpret_cast<uint8_t*>(data.data()), data.size()}, 0);
        // The count of records the chain pass returns becomes the counter below.
        records = RunDbxChainPass(src, index, nullptr, nullptr).size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
    state.counters["records"] = static_cast<double>(records);
}

} // namespace

BENCHMARK(BM_IndexPlainData)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainPassMailbox)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
