// bench/records [COUNT]: the record store at scale. Makes COUNT synthetic records (default 10 million) the
// way the scanner makes them, held by shares in one list, and reports the memory they take (resident set
// growth per record, and the record's own count of its bytes) and the time to sort the list by date and
// by sender.
#include "scan/mailitem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vellox;

namespace {

uint64_t ResidentBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::u16string Wide(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Field sizes of the dense corpus image: senders of about 40 characters, subjects of about 45 with some
// CJK, a normalised date, a Message-ID of about 45 bytes, a Cc on one message in eight, an attachment on
// one in five.
MailItemPtr MakeRecord(std::mt19937_64& rng, uint64_t i)
{
    static const char* const kNames[] = {"Alice Zhang", "Bob Li", "Carol Wang", "Dave Chen", "Erin Liu", "Frank Yang"};
    static const char16_t* const kWords[] = {u"报告", u"meeting", u"会議", u"budget", u"項目", u"release", u"회의"};
    const uint64_t r = rng();
    const std::string name = kNames[r % 6];
    const std::string user = "user" + std::to_string(r % 1000003);
    std::u16string subject = u"Re: ";
    for (int w = 0; w < 5; ++w)
        subject += std::u16string(kWords[(r >> (8 * w)) % 7]) + u" ";
    subject += Wide(std::to_string(i));
    char date[32];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u %02u:%02u:%02u", 1998 + static_cast<unsigned>(r % 25),
                  1 + static_cast<unsigned>((r >> 8) % 12), 1 + static_cast<unsigned>((r >> 16) % 28),
                  static_cast<unsigned>((r >> 24) % 24), static_cast<unsigned>((r >> 32) % 60),
                  static_cast<unsigned>((r >> 40) % 60));
    auto m = std::make_shared<tagMailItem>();
    m->SetHeaderTexts(Wide("\"" + name + "\" <" + user + "@example.org>"), Wide("someone" + std::to_string(r % 97) + "@example.com"),
                      subject, date, (r >> 48) % 8 == 0 ? "team@example.com" : "",
                      "<" + std::to_string(r) + "." + std::to_string(i) + "@mail.example.org>");
    m->nStartSector = i * 27;
    m->nStartOffset = static_cast<uint16_t>(r % 512);
    m->nPriority = 3;
    m->bBodyDecoded = true;
    if ((r >> 52) % 5 == 0)
        MergeAttachments(*m, {{u"report-" + Wide(std::to_string(r % 1000)) + u".pdf", 123456}});
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000ull;
    std::mt19937_64 rng(27);
    const uint64_t before = ResidentBytes();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<MailItemPtr> list;
    list.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
        list.push_back(MakeRecord(rng, i));
    const double made = SecondsSince(t0);
    const uint64_t after = ResidentBytes();
    uint64_t own = 0;
    for (const auto& m : list)
        own += m->FootprintBytes();
    const double n = static_cast<double>(std::max<uint64_t>(count, 1));
    std::printf("%llu records made in %.2f s\n", static_cast<unsigned long long>(count), made);
    std::printf("resident set growth: %.0f bytes per record (the list's shares included)\n",
                static_cast<double>(after - before) / n);
    std::printf("the records' own bytes: %.0f per record (object, text block, attachments; no allocator overhead)\n",
                static_cast<double>(own) / n);

    // A heading click sorts on keys taken once per row, as the mail list does: a key holds the first bytes of
    // the packed text (UTF-8, which orders as the code points do) beside the row, so the sort runs over one
    // contiguous array; rows whose keys tie are ordered by their whole texts.
    struct Key {
        char head[24];
        uint32_t row;
    };
    auto sortBy = [&](CPackedText::Field field) {
        std::vector<Key> keys(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string_view t = list[i]->Texts().Bytes(field);
            std::memset(keys[i].head, 0, sizeof keys[i].head);
            std::memcpy(keys[i].head, t.data(), std::min(t.size(), sizeof keys[i].head));
            keys[i].row = static_cast<uint32_t>(i);
        }
        std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
            const int c = std::memcmp(a.head, b.head, sizeof a.head);
            if (c != 0)
                return c < 0;
            return list[a.row]->Texts().Bytes(field) < list[b.row]->Texts().Bytes(field);
        });
        std::vector<MailItemPtr> sorted;
        sorted.reserve(list.size());
        for (const Key& k : keys)
            sorted.push_back(std::move(list[k.row]));
        list = std::move(sorted);
    };
    t0 = std::chrono::steady_clock::now();
    sortBy(CPackedText::kDate);
    std::printf("sort by date: %.2f s\n", SecondsSince(t0));
    t0 = std::chrono::steady_clock::now();
    sortBy(CPackedText::kFrom);
    std::printf("sort by sender: %.2f s\n", SecondsSince(t0));
    // The sorts must have happened: the list is in sender order now.
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i]->Texts().Bytes(CPackedText::kFrom) < list[i - 1]->Texts().Bytes(CPackedText::kFrom))
            return 1;
    return 0;
}
