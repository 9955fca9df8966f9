// Sorting and searching a mail list of 100,000 rows, as a heading click and "查找" do.
#include "app/maillistmodel.h"
#include "app/searchdlg.h"
#include "scan/mailitem.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace vellox;
using namespace vellox::ui;

namespace {

// `owned` keeps the items alive, while `ptrs` is the non-owning list the model is given; seed 3
// makes the rows the same on every run.
struct Rows {
    std::vector<std::unique_ptr<tagMailItem>> owned;
    std::vector<tagMailItem*> ptrs;
    explicit Rows(size_t n)
    {
        std::mt19937 rng(3);
        for (size_t i = 0; i < n; ++i) {
            auto m = std::make_unique<tagMailItem>();
            const std::string id = std::to_string(rng());
            // The random id makes each sender and subject different; the day of the month runs
            // from 10 to 29.
            m->SetHeaderTexts(u"sender" + std::u16string(id.begin(), id.end()) + u"@example.org", u"someone@example.com",
                              u"主题 " + std::u16string(id.begin(), id.end()),
                              "2009-11-" + std::to_string(10 + rng() % 20) + " 08:12:31", {}, {});
            ptrs.push_back(m.get());
            owned.push_back(std::move(m));
        }
    }
};

void BM_SortBySubject(benchmark::State& state)
{
    Rows rows(static_cast<size_t>(state.range(0)));
    MailListModel model;
    for (auto _ : state) {
        // The records are set again on each iteration, so every sort starts from the unsorted
        // order rather than an already sorted list.
        model.SetRecords(rows.ptrs);
        model.sort(MailListModel::kSubject, Qt::AscendingOrder);
    }
    benchmark::DoNotOptimize(model.RecordAt(0));
}

void BM_SearchWithoutMatch(benchmark::State& state)
{
    Rows rows(static_cast<size_t>(state.range(0)));
    MailListModel model;
    model.SetRecords(rows.ptrs);
    int found = 0;
    for (auto _ : state) {
        // The text occurs in no row, so every row is joined, lowercased and searched, and the
        // expected result is -1.
        found = FindNextRow(model.rowCount(), 0, QStringLiteral("no such text"), [&](int r) -> std::optional<QString> {
            const tagMailItem* m = model.RecordAt(r);
            return LowerAsciiLetters(QString::fromStdU16String(m->FromText() + m->ToText() + m->SubjectText()));
        });
    }
    if (found != -1)
        state.SkipWithError("unexpected match");
}

} // namespace

BENCHMARK(BM_SortBySubject)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWithoutMatch)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
