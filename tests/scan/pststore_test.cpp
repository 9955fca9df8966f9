// Outlook data files found on a source: the header check, the store pass over the sample stores as files,
// planted in a raw image, inside an E01 and cut in half; rebuilt .eml files read by Python's email
// package; and hostile stores that must cost only themselves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "export/savejob.h"
#include "export/storeeml.h"
#include "mime/codepage.h"
#include "scan/pstfind.h"
#include "scan/pststore.h"
#include "scan/scanrun.h"
#include "support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace vellox::test {
namespace {

using nlohmann::json;

// Root of the Outlook sample folder; the sample stores and truth.json are all read from here, and
// the trailing slash lets callers append a bare file name.
const std::string kOutlookDir = std::string(VELLOX_TEST_DATA) + "/outlook/";

// Parses truth.json on the first call only and hands the same object to every later caller, so a
// test that never consults the truth never reads the file.
const json& Truth()
{
    static const json t = json::parse(ReadFile(kOutlookDir + "truth.json"));
    return t;
}

// One sample store and the record counts a whole read of it must produce: mail plus recovered
// records in all.
struct Sample {
    const char* file;
    size_t mail;      // mail items in folders (IPM.Note, REPORT.IPM.Note.*)
    size_t recovered; // deleted mail items libpff recovers
};
// The store-pass tests loop over these three; the half-cut test uses kSamples[0] alone and the
// partial-sector test kSamples[2], so their order matters.
const Sample kSamples[] = {
    {"Outlook.pst", 14, 2},
    {"Test_part1.pst", 31, 0},
    {"passwordprotectedPST.pst", 18, 2},
};

// A work folder of this process, removed when the process ends.
std::string WorkDir()
{
    // Held in a static, so its constructor makes the folder once per process and its destructor
    // removes the whole tree at exit; the process id in the name keeps concurrent test processes
    // apart.
    struct Folder {
        std::string path = ::testing::TempDir() + "vellox_pst_" + std::to_string(::getpid());
        Folder() { std::system(("rm -rf '" + path + "' && mkdir -p '" + path + "'").c_str()); }
        ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    };
    static const Folder folder;
    return folder.path;
}

// ASSERT inside a void helper returns only from this helper, so a caller goes on after a failed
// open or short write and fails later on the missing or short file.
void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// What one scan of a path leaves: the summary with its per-store results, and every record made by
// the store pass and the sweep alike.
struct ScanOutcome {
    ScanSummary summary;
    std::vector<MailItemPtr> records; // shares: they outlive the scan's context
};

// Opens the path as a source, runs the full scan with a recording host and copies the shared
// records out before the context is destroyed. A failed open is only an EXPECT, so the scan still
// runs and the caller's asserts report what went wrong.
ScanOutcome ScanPath(const std::string& path)
{
    ScanOutcome o;
    CDisk disk;
    EXPECT_TRUE(disk.Open(path)) << disk.LastError();
    RecordingHost host;
    ScanContext ctx;
    o.summary = RunScan(ctx, disk, host);
    o.records = ctx.Records().Shares();
    return o;
}

// Keeps only records that came from a store (pStore set), as raw pointers; the shares they point
// into must stay alive while the result is used.
std::vector<const tagMailItem*> StoreRecords(const std::vector<MailItemPtr>& all)
{
    std::vector<const tagMailItem*> v;
    for (const MailItemPtr& m : all)
        if (m->pStore)
            v.push_back(m.get());
    return v;
}

// Every record of the store at `offset` against truth.json: each folder's mail count, and per item (found
// by its identifier) the subject, the sender, the attachments' names and sizes. With `whole`, every mail
// item of the truth must be there and the recovered count must be the sample's.
void ExpectMatchesTruth(const Sample& s, const std::vector<const tagMailItem*>& records, uint64_t offset, bool whole)
{
    SCOPED_TRACE(s.file);
    const json& msgs = Truth()[s.file]["messages"];
    std::map<uint32_t, const json*> byId;
    std::map<std::string, size_t> truthFolders, gotFolders;
    // Builds the truth's side: only items whose message_class passes IsMailClass count, indexed by
    // identifier and tallied per folder; an item without message_class is skipped, and a repeated
    // identifier keeps the last one.
    for (const json& m : msgs) {
        if (!m.contains("message_class") || !IsMailClass(m["message_class"].get<std::string>()))
            continue;
        byId[m["identifier"].get<uint32_t>()] = &m;
        ++truthFolders[m["folder"].get<std::string>()];
    }
    size_t recovered = 0;
    // Every store record must carry the store's offset both as its store offset and as its start
    // byte. Items not from a folder are counted as recovered, must have an empty folder, and are
    // never looked up by identifier.
    for (const tagMailItem* r : records) {
        const tagStoreRef& ref = *r->pStore;
        EXPECT_EQ(ref.storeOffset, offset);
        EXPECT_EQ(r->StartByte(), offset);
        EXPECT_EQ(ref.kind, StoreKind::Pst);
        if (ref.origin != PstItemOrigin::Folder) {
            ++recovered;
            EXPECT_EQ(ref.folder, "");
            continue;
        }
        ++gotFolders[ref.folder];
        auto it = byId.find(ref.identifier);
        ASSERT_NE(it, byId.end()) << "item " << ref.identifier << " is not in truth.json";
        const json& t = *it->second;
        EXPECT_EQ(ref.folder, t["folder"].get<std::string>());
        // A null subject in the truth stands for an empty one.
        EXPECT_EQ(ToUtf8(r->SubjectText()), t["subject"].is_null() ? "" : t["subject"].get<std::string>());
        if (!t["sender"].is_null()) {
            // rfind at position 0 is a prefix test: the truth's sender need only begin the From
            // text, so an address following the name does not break the match.
            EXPECT_EQ(ToUtf8(r->FromText()).rfind(t["sender"].get<std::string>(), 0), 0u)
                << ToUtf8(r->FromText());
        }
        const json& atts = t["attachments"];
        // A record without an attachment list counts as zero attachments; attachments are then
        // paired by index, and a null name or size in the truth skips that one check.
        const size_t n = r->pAttachments ? r->pAttachments->size() : 0;
        ASSERT_EQ(n, atts.size()) << ToUtf8(r->SubjectText());
        for (size_t k = 0; k < n; ++k) {
            const tagAttachment& a = (*r->pAttachments)[k];
            if (!atts[k]["name"].is_null()) {
                EXPECT_EQ(ToUtf8(a.strDisplayName), atts[k]["name"].get<std::string>());
            }
            if (!atts[k]["size"].is_null()) {
                EXPECT_EQ(a.nSize, atts[k]["size"].get<uint64_t>());
            }
        }
        // The text is the plain body where there is one (the truth holds its first 2,000 characters).
        const std::string plain = t["plain_body"].get<std::string>();
        if (!plain.empty()) {
            const std::string text = ToUtf8(MakeBodyText(*r, {}, nullptr).text);
            // Only the first 200 characters of each side are compared; if either body is shorter
            // than 200, the two must be equal over their whole length, e.g. a 50-character text
            // must equal a 50-character truth body.
            EXPECT_EQ(text.substr(0, std::min<size_t>(text.size(), 200)), plain.substr(0, std::min<size_t>(plain.size(), 200)));
        }
        // Received mail is dated by its delivery, sent mail by its submission (the other where one is missing).
        auto timeOf = [&](const char* key) {
            // Keeps the first 19 characters of an ISO time and turns 'T' into a space, so
            // "2011-06-21T23:51:07.5Z" becomes "2011-06-21 23:51:07", the form Date() gives; a
            // null time gives "".
            std::string v = t[key].is_null() ? "" : t[key].get<std::string>();
            v = v.substr(0, std::min<size_t>(v.size(), 19));
            std::replace(v.begin(), v.end(), 'T', ' ');
            return v;
        };
        // has_transport_headers marks received mail and picks which time is tried first; if both
        // times are null, the date goes unchecked.
        const bool received = t["has_transport_headers"].get<bool>();
        std::string want = timeOf(received ? "delivery_time" : "client_submit_time");
        if (want.empty())
            want = timeOf(received ? "client_submit_time" : "delivery_time");
        if (!want.empty()) {
            EXPECT_EQ(r->Date(), want) << ToUtf8(r->SubjectText());
        }
    }
    // A whole store must match the truth's folder tallies exactly and give the sample's recovered
    // count and total.
    if (whole) {
        EXPECT_EQ(gotFolders, truthFolders);
        EXPECT_EQ(recovered, s.recovered);
        EXPECT_EQ(records.size(), s.mail + s.recovered);
    } else {
        // A partial store may fall short but never exceed the truth in a folder; operator[] gives
        // 0 for a folder the truth lacks, so any record there fails.
        for (const auto& [folder, count] : gotFolders)
            EXPECT_LE(count, truthFolders[folder]) << folder;
    }
}

// ---- the header check --------------------------------------------------------------------------------

void Put16(std::string& s, size_t at, uint16_t v)
{
    // Little-endian: low byte at `at`, high byte after it.
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v)
{
    // Writes v little-endian, lowest byte first, over four bytes from `at`.
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& s, size_t at, uint64_t v)
{
    // Low half first, then high half, keeping the 64-bit value little-endian.
    Put32(s, at, static_cast<uint32_t>(v));
    Put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

// A store header alone, with a good CRC unless told otherwise.
std::string MakeHeader(uint16_t version, uint64_t size, const char* client = "SM", bool goodCrc = true)
{
    // A 512-byte zeroed header: the magic at 0, the CRC at 4, the two-character client code at 8
    // and 9, the version at 10.
    std::string h(512, '\0');
    std::memcpy(h.data(), "!BDN", 4);
    h[8] = client[0];
    h[9] = client[1];
    Put16(h, 10, version);
    // Versions 21 and up take the 64-bit size field; older ones take the 32-bit field, which keeps
    // only the low 32 bits of `size`.
    const bool wide = version >= 21;
    if (wide)
        Put64(h, kStoreHeaderSizeOffset64, size);
    else
        Put32(h, kStoreHeaderSizeOffset32, static_cast<uint32_t>(size));
    // The CRC covers 471 bytes from offset 8 and is computed after the client, version and size
    // are written, so all of them are under it; it is stored at offset 4.
    const uint32_t crc = StoreCrc32(reinterpret_cast<const uint8_t*>(h.data()) + 8, 471);
    // XOR with 1 changes the stored value, so a header built with goodCrc false never matches its
    // own bytes.
    Put32(h, 4, goodCrc ? crc : crc ^ 1);
    return h;
}

// One row of the header table: the bytes, whether ParseStoreHeader must accept them and, when it
// does, the kind, width and declared size expected; rejected rows leave the last three unchecked.
struct HeaderRow {
    const char* name;
    std::string bytes;
    bool valid;
    StoreKind kind;
    bool wide;
    uint64_t size;
};

TEST(OutlookStoreHeader, TableOfHeaders)
{
    // The real sample's first 512 bytes: a 64-bit PST that declares 3318784 bytes.
    const std::string sample = ReadFile(kOutlookDir + "Outlook.pst").substr(0, 512);
    std::string flipped = sample;
    flipped[100] ^= 0x40; // inside the CRC's bytes
    std::string otherClient = MakeHeader(23, 4096, "XY");
    // Taken together the rows show that the client code picks the kind ("SM" Pst, "SO" Ost, "AB"
    // Pab), versions 14, 15, 21, 23 and 36 are accepted while 19 is refused, and a declared size
    // of 2^63 is reported as given rather than refused.
    const HeaderRow rows[] = {
        {"sample_pst_64bit", sample, true, StoreKind::Pst, true, 3318784},
        {"sample_with_a_flipped_byte", flipped, false, StoreKind::Pst, false, 0},
        {"ansi_pst", MakeHeader(14, 271360), true, StoreKind::Pst, false, 271360},
        {"ansi_pst_version_15", MakeHeader(15, 8192), true, StoreKind::Pst, false, 8192},
        {"ost_64bit", MakeHeader(23, 1 << 20, "SO"), true, StoreKind::Ost, true, 1 << 20},
        {"ost_4k_pages", MakeHeader(36, 1 << 22, "SO"), true, StoreKind::Ost, true, 1 << 22},
        {"address_book", MakeHeader(21, 65536, "AB"), true, StoreKind::Pab, true, 65536},
        {"bad_crc", MakeHeader(23, 4096, "SM", false), false, StoreKind::Pst, false, 0},
        {"unknown_client", otherClient, false, StoreKind::Pst, false, 0},
        {"unknown_version", MakeHeader(19, 4096), false, StoreKind::Pst, false, 0},
        {"size_2_to_63", MakeHeader(23, uint64_t{1} << 63), true, StoreKind::Pst, true, uint64_t{1} << 63},
        {"magic_alone", std::string("!BDN") + std::string(508, '\0'), false, StoreKind::Pst, false, 0},
    };
    for (const HeaderRow& r : rows) {
        SCOPED_TRACE(r.name);
        // The last argument is where the header lies on the source; the result must carry it back
        // as its offset, 4096 for every accepted row.
        const auto h = ParseStoreHeader(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(), 4096);
        ASSERT_EQ(h.has_value(), r.valid);
        if (!h)
            continue;
        EXPECT_EQ(h->offset, 4096u);
        EXPECT_EQ(h->kind, r.kind);
        EXPECT_EQ(h->wide, r.wide);
        EXPECT_EQ(h->declaredSize, r.size);
    }
}

TEST(OutlookStoreHeader, FinderLooksAtSectorStartsOnlyAndCountsWhatItRejects)
{
    // Sixty-four sectors of filler with four planted headers; only the two at a sector start with
    // a good CRC, at sectors 5 and 40, may come back.
    std::string image(64 * 512, 'x');
    const std::string good = MakeHeader(23, 8192);
    Plant(image, 5 * 512, good);           // found
    Plant(image, 9 * 512 + 4, good);       // not at a sector start
    Plant(image, 12 * 512, MakeHeader(23, 8192, "SM", false)); // a false "!BDN": one CRC, rejected
    Plant(image, 40 * 512, MakeHeader(14, 1024));
    // Fed in pieces that end inside the image's sectors, as the chunk reader hands them on.
    CStoreFinder finder;
    // Each piece is fed with its absolute offset, so offsets are reported from the image's start;
    // the second piece starts at 32 * 512.
    finder.Feed(reinterpret_cast<const uint8_t*>(image.data()), 32 * 512, 0);
    finder.Feed(reinterpret_cast<const uint8_t*>(image.data()) + 32 * 512, 32 * 512, 32 * 512);
    ASSERT_EQ(finder.Headers().size(), 2u);
    EXPECT_EQ(finder.Headers()[0].offset, 5u * 512);
    EXPECT_EQ(finder.Headers()[1].offset, 40u * 512);
    // The version-14 header at sector 40 takes the narrow size field.
    EXPECT_FALSE(finder.Headers()[1].wide);
    // Only the bad-CRC header counts as rejected: the one at 9 * 512 + 4 is never examined, so it
    // is neither found nor rejected.
    EXPECT_EQ(finder.Rejected(), 1u);
    EXPECT_EQ(finder.Dropped(), 0u);
}

// ---- the samples as the source, planted, in an E01, cut in half --------------------------------------

TEST(OutlookStorePass, EachSampleAsTheSource)
{
    // Each sample scanned as its own file must give exactly one store, read to its end, whose
    // available bytes equal the file size in the truth, and whose message count and the scan's
    // storeRecords both equal mail plus recovered; its offset is 0 because the store starts the
    // file.
    for (const Sample& s : kSamples) {
        const ScanOutcome o = ScanPath(kOutlookDir + s.file);
        ASSERT_EQ(o.summary.stores.size(), 1u) << s.file;
        const StoreReadResult& st = o.summary.stores[0];
        EXPECT_TRUE(st.complete) << st.reason;
        EXPECT_FALSE(st.truncated);
        EXPECT_EQ(st.bytesAvailable, Truth()[s.file]["size"].get<uint64_t>());
        EXPECT_EQ(st.messages, s.mail + s.recovered);
        EXPECT_EQ(st.recovered, s.recovered);
        EXPECT_EQ(o.summary.storeRecords, s.mail + s.recovered);
        ExpectMatchesTruth(s, StoreRecords(o.records), 0, true);
    }
}

// Unrelated bytes (a loose message among them) in front of the store, more behind it.
std::string PlantedImage(const Sample& s, uint64_t at)
{
    // Fills the `at` bytes ahead of the store with a value computed from each index, then plants a
    // loose message at byte 1024, so the store begins exactly at `at`, which callers choose as a
    // sector multiple.
    std::string image(static_cast<size_t>(at), '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    Plant(image, 1024, SimpleMessage("Loose message beside the store") + "\r\n");
    image += ReadFile(kOutlookDir + s.file);
    // Three sectors of filler after the store, so the store does not end the image.
    image += std::string(3 * 512, '\x5a');
    return image;
}

TEST(OutlookStorePass, EachSamplePlantedInARawImage)
{
    // Thirty-seven sectors in, a sector start, as the finder requires; this is the offset each
    // record must carry.
    const uint64_t at = 37 * 512;
    for (const Sample& s : kSamples) {
        const std::string path = WorkDir() + "/planted_" + s.file + ".img";
        WriteFileBytes(path, PlantedImage(s, at));
        const ScanOutcome o = ScanPath(path);
        ASSERT_EQ(o.summary.stores.size(), 1u) << s.file;
        EXPECT_EQ(o.summary.stores[0].header.offset, at);
        EXPECT_TRUE(o.summary.stores[0].complete) << o.summary.stores[0].reason;
        ExpectMatchesTruth(s, StoreRecords(o.records), at, true);
        // The sweep's own record is there beside the store's.
        size_t loose = 0;
        // Counts records made by the sweep with exactly the loose subject; one means the store
        // pass neither hid nor duplicated it.
        for (const MailItemPtr& m : o.records)
            loose += !m->pStore && ToUtf8(m->SubjectText()) == "Loose message beside the store" ? 1 : 0;
        EXPECT_EQ(loose, 1u);
        ::unlink(path.c_str());
    }
}

bool HaveEwfAcquire()
{
    // True only when the shell finds ewfacquire on its search path.
    return std::system("command -v ewfacquire >/dev/null 2>&1") == 0;
}

TEST(OutlookStorePass, EachSampleInsideAnE01ReadThroughTheSource)
{
    if (!HaveEwfAcquire())
        GTEST_SKIP() << "ewfacquire is not installed; scripts/setup.sh installs it for the tests";
    // A different sector offset from the raw-image test, checked the same way.
    const uint64_t at = 21 * 512;
    for (const Sample& s : kSamples) {
        const std::string raw = WorkDir() + "/e01_" + s.file + ".raw";
        const std::string base = WorkDir() + "/e01_" + s.file;
        WriteFileBytes(raw, PlantedImage(s, at));
        // Runs ewfacquire unattended and quiet with fast deflate compression and target base; it
        // writes base + ".E01", the file scanned next.
        ASSERT_EQ(std::system(("ewfacquire -u -q -c deflate:fast -t '" + base + "' '" + raw + "' >/dev/null 2>&1").c_str()), 0);
        const ScanOutcome o = ScanPath(base + ".E01");
        // An empty imageFormat is taken as "ewf", so this fails only when the summary names some
        // other format.
        ASSERT_EQ(o.summary.imageFormat.empty() ? std::string("ewf") : o.summary.imageFormat, "ewf");
        ASSERT_EQ(o.summary.stores.size(), 1u) << s.file;
        EXPECT_TRUE(o.summary.stores[0].complete) << o.summary.stores[0].reason;
        ExpectMatchesTruth(s, StoreRecords(o.records), at, true);
        ::unlink(raw.c_str());
        ::unlink((base + ".E01").c_str());
    }
}

TEST(OutlookStorePass, StoreOnASourceWithAPartialLastSectorIsReadToItsLastByte)
{
    // A file whose length is no multiple of 512: the store is read over the file's own bytes.
    const std::string whole = ReadFile(kOutlookDir + "passwordprotectedPST.pst");
    const std::string path = WorkDir() + "/partial.pst";
    // Four bytes past the store's end make the file length no multiple of 512; the store must
    // still read complete and untruncated, so bytes beyond its declared size do not count against
    // it.
    WriteFileBytes(path, whole + "tail");
    const ScanOutcome o = ScanPath(path);
    ASSERT_EQ(o.summary.stores.size(), 1u);
    EXPECT_TRUE(o.summary.stores[0].complete) << o.summary.stores[0].reason;
    EXPECT_FALSE(o.summary.stores[0].truncated);
    ExpectMatchesTruth(kSamples[2], StoreRecords(o.records), 0, true);
    // A store cut inside its last sector.
    WriteFileBytes(path, whole.substr(0, whole.size() - 100));
    const ScanOutcome cut = ScanPath(path);
    ASSERT_EQ(cut.summary.stores.size(), 1u);
    EXPECT_TRUE(cut.summary.stores[0].truncated);
    EXPECT_EQ(cut.summary.stores[0].bytesAvailable, whole.size() - 100);
    EXPECT_TRUE(cut.summary.stores[0].complete) << cut.summary.stores[0].reason;
    ExpectMatchesTruth(kSamples[2], StoreRecords(cut.records), 0, true);
    ::unlink(path.c_str());
}

TEST(OutlookStorePass, StoreCutInHalfGivesTheRecordsUpToTheCutAndSaysTruncated)
{
    const Sample& s = kSamples[0];
    const std::string whole = ReadFile(kOutlookDir + s.file);
    const std::string path = WorkDir() + "/half.pst";
    WriteFileBytes(path, whole.substr(0, whole.size() / 2));
    const ScanOutcome o = ScanPath(path);
    ASSERT_EQ(o.summary.stores.size(), 1u);
    const StoreReadResult& st = o.summary.stores[0];
    EXPECT_TRUE(st.truncated);
    // The header lies in the first half, so the declared size is still the whole file's, while
    // only half is available.
    EXPECT_EQ(st.header.declaredSize, whole.size());
    EXPECT_EQ(st.bytesAvailable, whole.size() / 2);
    // What libpff can still read of the half is kept, and every record of it is right.
    const auto records = StoreRecords(o.records);
    // Every store record the scan kept is one the reader counted.
    EXPECT_EQ(records.size(), st.messages);
    // This sample keeps its B-tree roots and its folders' items before the cut, so every folder item is
    // still read; what lay behind the cut (the recoverable deleted items) is gone.
    EXPECT_EQ(records.size(), s.mail);
    // whole is false: folder counts may fall short, but every record present must still match its
    // truth item.
    ExpectMatchesTruth(s, records, 0, false);
    ::unlink(path.c_str());
}

// ---- rebuilt .eml files ------------------------------------------------------------------------------

std::string RunCapture(const std::string& command)
{
    std::string out;
    // Reads the command's standard output in 64 KiB chunks until end of file; if popen fails the
    // result is empty, and json::parse then throws on it.
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(OutlookStoreEml, RebuiltFilesReadWithoutDefectsByPythonsEmailPackage)
{
    // Skips when python3 is missing or cannot import the email package.
    if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    // The checker lives beside the test data; its output is a JSON object with one entry per file,
    // looked up below by each saved file's name.
    const std::string checker = std::string(VELLOX_TEST_DATA) + "/../export/check_eml.py";
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.file);
        CDisk disk;
        ASSERT_TRUE(disk.Open(kOutlookDir + s.file));
        RecordingHost host;
        ScanContext ctx;
        RunScan(ctx, disk, host);
        // All records of the scan; from a lone .pst each must come out rebuilt and reread.
        const auto records = ctx.Records().All();
        const std::string dir = WorkDir() + "/eml_" + s.file;
        // The save result lists its messages in the order of `records`, which is what lets index k
        // pair them.
        const SaveJobResult r = RunSaveJob(records, dir, kSaveEml, &disk, nullptr, nullptr);
        ASSERT_EQ(r.written, records.size());
        const json seen = json::parse(RunCapture("python3 '" + checker + "' '" + dir + "'"));
        ASSERT_EQ(seen.size(), records.size());
        for (size_t k = 0; k < records.size(); ++k) {
            const tagMailItem& m = *records[k];
            const SavedMessage& saved = r.messages[k];
            SCOPED_TRACE(saved.file);
            EXPECT_TRUE(saved.rebuilt);
            EXPECT_TRUE(saved.reread);
            const json& f = seen.at(saved.file);
            EXPECT_TRUE(f["defects"].empty()) << f["defects"].dump();
            EXPECT_TRUE(f["crlf_only"].get<bool>());
            EXPECT_TRUE(f["has_body"].get<bool>());
            EXPECT_EQ(f["subject"].get<std::string>(), ToUtf8(m.SubjectText()));
            // The sender's name, whichever header gives it (the stored transport header or one made anew).
            const std::string from = ToUtf8(m.FromText());
            // The name is the part before " <"; with no " <", find gives npos and the whole From
            // text is used.
            const std::string name = from.substr(0, from.find(" <"));
            EXPECT_NE(f["from"].get<std::string>().find(name), std::string::npos) << f["from"] << " vs " << from;
            const size_t n = m.pAttachments ? m.pAttachments->size() : 0;
            ASSERT_EQ(f["attachments"].size(), n);
            for (size_t a = 0; a < n; ++a) {
                const json& got = f["attachments"][a];
                const tagAttachment& want = (*m.pAttachments)[a];
                const std::string name = got["name"].is_null() ? "" : got["name"].get<std::string>();
                // An attached message is saved as an .eml part named after its display name plus
                // ".eml", and its size is not compared.
                if (got["message"].get<bool>()) {
                    EXPECT_EQ(name, ToUtf8(want.strDisplayName) + ".eml");
                    continue;
                }
                EXPECT_EQ(name, ToUtf8(want.strDisplayName));
                EXPECT_EQ(got["size"].get<uint64_t>(), want.nSize);
            }
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

TEST(OutlookStoreEml, HeadersMadeFromPropertiesUseEncodedWordsAndDropStoredMimeFields)
{
    // A message built by hand, and the strings that must and must not appear in its rebuilt .eml.
    struct Row {
        const char* name;
        PstMessage m;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Turns a UTF-16 string into little-endian bytes, low byte first, marked with true; the
    // single-byte texts below carry false.
    auto utf16 = [](const std::u16string& s) {
        std::string b;
        for (char16_t c : s) {
            b += static_cast<char>(c & 0xFF);
            b += static_cast<char>(c >> 8);
        }
        return PstText{b, true};
    };
    Row rows[3];
    rows[0].name = "sent_mail_with_chinese_subject";
    rows[0].m.subject = utf16(u"采购成本");
    rows[0].m.senderName = utf16(u"张三");
    rows[0].m.senderEmail = PstText{"zhang@example.cn", false};
    rows[0].m.recipients.push_back({1, PstText{"Bob", false}, PstText{"bob@example.com", false}});
    rows[0].m.submitTime = 129531738670000000ull; // 2011-06-21 23:51:07 UTC
    rows[0].m.plainBody = PstText{"hello", false};
    // Subject and sender's name come out as UTF-8 B encoded-words with the address left plain; the
    // date is built from submitTime with +0000, and one plain body with no attachments gives a
    // single text/plain part, never multipart.
    rows[0].present = {"Subject: =?UTF-8?B?6YeH6LSt5oiQ5pys?=\r\n", "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.cn>\r\n",
                       "To: Bob <bob@example.com>\r\n", "Date: Tue, 21 Jun 2011 23:51:07 +0000\r\n",
                       "MIME-Version: 1.0\r\n", "Content-Type: text/plain; charset=\"utf-8\"\r\n"};
    rows[0].absent = {"multipart"};
    rows[1].name = "received_mail_keeps_its_transport_header_less_mime_fields";
    // The stored transport header keeps its Received, From and X-Kept lines, but its own boundary
    // and transfer encoding must go, since the body is rebuilt as multipart/alternative from the
    // plain and HTML bodies.
    rows[1].m.transportHeaders = PstText{"Received: from a by b; Tue, 21 Jun 2011 23:51:07 +0000\r\nFrom: A <a@x.org>\r\n"
                                         "Subject: Hi\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"zz\"\r\n"
                                         "Content-Transfer-Encoding: 7bit\r\nX-Kept: yes\r\n\r\n",
                                         false};
    rows[1].m.plainBody = PstText{"text", false};
    rows[1].m.htmlBody = "<p>text</p>";
    rows[1].present = {"Received: from a by b;", "From: A <a@x.org>\r\n", "X-Kept: yes\r\n",
                       "Content-Type: multipart/alternative;", "text/html"};
    rows[1].absent = {"boundary=\"zz\"", "7bit"};
    rows[2].name = "attachment_with_a_chinese_name_gets_an_rfc2231_name";
    rows[2].m.subject = PstText{"files", false};
    rows[2].m.plainBody = PstText{"see", false};
    PstAttachment a;
    // A by-value attachment with its data inline; the name has non-ASCII characters, so it must be
    // written as an RFC 2231 filename* parameter with percent-encoded UTF-8, and the data "abc"
    // must appear base64-encoded as YWJj.
    a.method = 'd';
    a.longName = utf16(u"报告.txt");
    a.hasData = true;
    a.data = "abc";
    a.size = 3;
    rows[2].m.attachments.push_back(std::move(a));
    rows[2].present = {"Content-Type: multipart/mixed;", "filename*=utf-8''%E6%8A%A5%E5%91%8A.txt", "YWJj\r\n"};
    rows[2].absent = {};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string eml = BuildStoreEml(r.m);
        for (const std::string& p : r.present)
            EXPECT_NE(eml.find(p), std::string::npos) << p << "\n" << eml;
        for (const std::string& p : r.absent)
            EXPECT_EQ(eml.find(p), std::string::npos) << p << "\n" << eml;
    }
}

TEST(OutlookStoreEml, FrameEncodingRoundTripsAndRefusesDamage)
{
    PstMessage m;
    m.folder = "/Top/Inbox";
    m.messageClass = "IPM.Note";
    m.identifier = 77;
    m.origin = PstItemOrigin::Recovered;
    m.originIndex = 4;
    m.subject = PstText{"s", false};
    m.recipients.push_back({2, PstText{"n", false}, PstText{"e@x", false}});
    PstAttachment a;
    a.method = 'i';
    a.item = std::make_unique<PstMessage>();
    a.item->subject = PstText{"inner", false};
    m.attachments.push_back(std::move(a));
    // Encoding then decoding must restore every field checked below, including the recipient type
    // and the nested message carried by the 'i' attachment.
    const std::string bytes = EncodePstMessage(m);
    PstMessage back;
    ASSERT_TRUE(DecodePstMessage(bytes, back));
    EXPECT_EQ(back.folder, m.folder);
    EXPECT_EQ(back.identifier, 77u);
    EXPECT_EQ(back.origin, PstItemOrigin::Recovered);
    EXPECT_EQ(back.originIndex, 4);
    ASSERT_EQ(back.recipients.size(), 1u);
    EXPECT_EQ(back.recipients[0].type, 2u);
    ASSERT_EQ(back.attachments.size(), 1u);
    ASSERT_TRUE(back.attachments[0].item);
    EXPECT_EQ(back.attachments[0].item->subject.bytes, "inner");
    // Every cut and a forged length are refused, never read past.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(DecodePstMessage(bytes.substr(0, cut), back)) << cut;
    // Changes bytes 0 and 7 to make the forged length named above; decoding must still return
    // false.
    std::string forged = bytes;
    forged[0] = '\xff';
    forged[7] = '\x7f';
    EXPECT_FALSE(DecodePstMessage(forged, back));
}

// ---- hostile stores ----------------------------------------------------------------------------------

// A loose message after the hostile part shows that the rest of the scan is intact.
void ExpectLooseMessage(const std::vector<MailItemPtr>& records)
{
    // Counts records made by the sweep (no pStore) titled "Still here"; exactly one must exist.
    size_t loose = 0;
    for (const MailItemPtr& m : records)
        loose += !m->pStore && ToUtf8(m->SubjectText()) == "Still here" ? 1 : 0;
    EXPECT_EQ(loose, 1u);
}

TEST(OutlookStoreHostile, HeaderWithGoodCrcAndASizeOf2To63)
{
    std::string image(64 * 512, '\0');
    // A header with a good CRC that declares 2^63 bytes, at sector 8, with a loose message at
    // sector 40 that lies inside the store's claimed range.
    Plant(image, 8 * 512, MakeHeader(23, uint64_t{1} << 63));
    Plant(image, 40 * 512, SimpleMessage("Still here"));
    const std::string path = WorkDir() + "/huge.img";
    WriteFileBytes(path, image);
    const ScanOutcome o = ScanPath(path);
    ASSERT_EQ(o.summary.stores.size(), 1u);
    const StoreReadResult& st = o.summary.stores[0];
    EXPECT_TRUE(st.truncated);
    // Available bytes run from the header to the image's end: 64 * 512 - 8 * 512 = 28672; the
    // store ends incomplete, with a reason and no messages.
    EXPECT_EQ(st.bytesAvailable, image.size() - 8 * 512);
    EXPECT_FALSE(st.complete);
    EXPECT_FALSE(st.reason.empty());
    EXPECT_EQ(st.messages, 0u);
    ExpectLooseMessage(o.records);
    ::unlink(path.c_str());
}

TEST(OutlookStoreHostile, BTreePageThatPointsAtItself)
{
    std::string store = ReadFile(kOutlookDir + "Outlook.pst");
    // The node B-tree's root page (ROOT.BREFNBT of the 64-bit header: its block id at 0xD8, its offset
    // at 0xE0) becomes an inner page whose one entry leads back to the page itself.
    auto get64 = [&](size_t at) {
        // Reads a little-endian 64-bit value from `store` at `at`, high byte first into the shift.
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(store[at + static_cast<size_t>(i)]);
        return v;
    };
    const uint64_t bid = get64(0xD8);
    const uint64_t ib = get64(0xE0);
    // The root page and the sector after it must lie inside the file before it is overwritten.
    ASSERT_LT(ib + 512, store.size());
    const size_t page = static_cast<size_t>(ib);
    // Clears the page's 488 entry bytes, then writes one 24-byte entry: a key of 0 and a reference
    // to the page's own block id and offset.
    for (size_t i = 0; i < 488; ++i)
        store[page + i] = 0;
    Put64(store, page + 0, 0);   // key
    Put64(store, page + 8, bid); // BREF: the page's own block id ...
    Put64(store, page + 16, ib); // ... and offset
    store[page + 488] = 1;       // cEnt
    store[page + 489] = 20;      // cEntMax
    store[page + 490] = 24;      // cbEnt
    store[page + 491] = 1;       // cLevel: an inner page
    // The CRC over the first 496 bytes is stored at 500, so the page passes its check and the
    // reader must find the loop itself.
    Put32(store, page + 500, StoreCrc32(reinterpret_cast<const uint8_t*>(store.data()) + page, 496));
    std::string image = store + SimpleMessage("Still here") + std::string(512, '\0');
    const std::string path = WorkDir() + "/loop.img";
    WriteFileBytes(path, image);
    const auto t0 = std::chrono::steady_clock::now();
    const ScanOutcome o = ScanPath(path);
    ASSERT_EQ(o.summary.stores.size(), 1u);
    const StoreReadResult& st = o.summary.stores[0];
    EXPECT_FALSE(st.complete);
    EXPECT_FALSE(st.reason.empty());
    // The reader must give up within 120 seconds, and the scan must still reach the loose message
    // after the store.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 120.0);
    ExpectLooseMessage(o.records);
    ::unlink(path.c_str());
}

TEST(OutlookStoreHostile, TenThousandStoreHeadersAreCappedAndReported)
{
    // Each header is exactly one 512-byte sector, so all 10000 lie back to back at sector starts
    // and every one is found.
    const std::string header = MakeHeader(23, 1024);
    std::string image;
    image.reserve(10001 * 512 + 1024);
    for (int i = 0; i < 10000; ++i)
        image += header;
    image += SimpleMessage("Still here") + std::string(512, '\0');
    const std::string path = WorkDir() + "/many.img";
    WriteFileBytes(path, image);
    const ScanOutcome o = ScanPath(path);
    // Only kMaxStoresPerScan stores are kept and the rest are counted as dropped; each kept store
    // must end incomplete with a reason.
    EXPECT_EQ(o.summary.stores.size(), kMaxStoresPerScan);
    EXPECT_EQ(o.summary.storesDropped, 10000 - kMaxStoresPerScan);
    for (const StoreReadResult& st : o.summary.stores) {
        EXPECT_FALSE(st.complete);
        EXPECT_FALSE(st.reason.empty());
    }
    ExpectLooseMessage(o.records);
    ::unlink(path.c_str());
}

TEST(OutlookStoreHostile, KilledReaderKeepsTheRecordsSentBeforeIt)
{
    CDisk disk;
    ASSERT_TRUE(disk.Open(kOutlookDir + std::string("Outlook.pst")));
    uint8_t sector[512];
    ASSERT_TRUE(disk.ReadSectors(sector, 512, 0));
    // The header is parsed from the sample's first sector, at offset 0.
    const auto header = ParseStoreHeader(sector, 512, 0);
    ASSERT_TRUE(header);
    StoreReadLimits limits;
    // Called with the count of messages sent so far; at 3 it kills its own process, and the
    // "signal 9" reason shows the reader runs in a child whose earlier messages survive its death.
    limits.childAfterMessage = [](size_t sent) {
        if (sent == 3)
            ::raise(SIGKILL);
    };
    std::vector<PstMessage> got;
    const StoreReadResult r =
        ReadStore(disk, "", *header, limits, nullptr, [&](PstMessage&& m) { got.push_back(std::move(m)); });
    EXPECT_FALSE(r.complete);
    EXPECT_NE(r.reason.find("signal 9"), std::string::npos) << r.reason;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(r.messages, 3u);
    // They are the first three of the Inbox, whole.
    EXPECT_EQ(got[0].folder, "/Top of Personal Folders/Inbox");
    // The first message delivered is Inbox item 2097476, with its three attachments intact.
    EXPECT_EQ(got[0].identifier, 2097476u);
    EXPECT_EQ(got[0].attachments.size(), 3u);
}

TEST(OutlookStoreHostile, CpuLimitEndsAReaderThatRunsTooLong)
{
    CDisk disk;
    ASSERT_TRUE(disk.Open(kOutlookDir + std::string("Outlook.pst")));
    uint8_t sector[512];
    ASSERT_TRUE(disk.ReadSectors(sector, 512, 0));
    const auto header = ParseStoreHeader(sector, 512, 0);
    ASSERT_TRUE(header);
    StoreReadLimits limits;
    // One second of CPU time; after the first message the child spins forever, the atomic counter
    // keeping the loop from being removed.
    limits.cpuSeconds = 1;
    limits.childAfterMessage = [](size_t sent) {
        if (sent == 1)
            for (std::atomic<uint64_t> i = 0;; ++i) {
            }
    };
    size_t got = 0;
    const StoreReadResult r = ReadStore(disk, "", *header, limits, nullptr, [&](PstMessage&&) { ++got; });
    EXPECT_FALSE(r.complete);
    EXPECT_NE(r.reason.find("CPU time limit"), std::string::npos) << r.reason;
    // The limit must end the reader with only the one message delivered before the spin.
    EXPECT_EQ(got, 1u);
}

// A store's message is rebuilt in a forked child: no other save worker may be busy (holding the allocator's
// or a converter's lock) at that moment, so a job with store messages in it runs on one worker, whatever
// the thread count asked for, and still saves every message as rebuilt .eml.
TEST(OutlookStoreEml, AJobWithStoreMessagesForksFromOneWorker)
{
    CDisk disk;
    ASSERT_TRUE(disk.Open(kOutlookDir + "Outlook.pst"));
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, disk, host);
    const auto records = ctx.Records().All();
    ASSERT_GT(records.size(), 1u);
    // Records the id of every thread that calls MessageContent.
    class Threads : public ISaveHost {
    public:
        void MessageContent(size_t, const std::string&, bool) override { ids.insert(std::this_thread::get_id()); }
        std::set<std::thread::id> ids;
    } seen;
    const std::string dir = WorkDir() + "/one_worker";
    // The trailing 8 is the thread count asked for; the single id seen below shows the job ran on
    // one worker regardless.
    const SaveJobResult r = RunSaveJob(records, dir, kSaveEml, &disk, &seen, nullptr, false, 8);
    ASSERT_EQ(r.written, records.size());
    EXPECT_EQ(seen.ids.size(), 1u);
    for (const SavedMessage& m : r.messages) {
        EXPECT_TRUE(m.rebuilt) << m.file;
        // Every saved file, store message or not, must end in ".eml".
        EXPECT_EQ(m.file.substr(m.file.size() - 4), ".eml");
    }
}

} // namespace
} // namespace vellox::test
