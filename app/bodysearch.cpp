/*
 * Searches the mail list's rows for a lower-cased needle by reading each message's text again,
 * either directly or on a worker thread behind a progress window. SearchRecordRows opens the
 * source once, then gives FindNextRow a callback that builds one row's text at a time through
 * RowText. FindRowInBodies runs that same search on a thread and polls it from a local event loop.
 * One shared stop flag is watched both by the dialog's 停止 and by the read in progress.
 */
#include "app/bodysearch.h"
#include "app/searchdlg.h"
#include "app/strings.h"
#include "export/bodytext.h"
#include "scan/mailitem.h"
#include "scan/scancontext.h"
#include "source/disk.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace vellox::ui {

namespace {

// A record with no source to read from but with a store reference still gets a body, built from
// the store's properties. Any other record without a source is matched on its header texts alone.
// Only A to Z are lower-cased, so the needle must be lower-cased the same way.
QString RowText(const tagMailItem& m, const MessageSource* from, const std::atomic<int>* stop)
{
    BodyText body;
    if (from)
        ReadBodyText(m, *from, stop, body);
    else if (m.pStore)
        body = MakeBodyText(m, {}, nullptr);
    return LowerAsciiLetters(QString::fromStdU16String(m.FromText() + m.ToText() + m.SubjectText() + body.text));
}

} // namespace

int SearchRecordRows(const SearchRows& rows, int start, const QString& needleLower, const MessageSource& from,
                     const std::atomic<int>* stop, std::atomic<int>* rowsDone)
{
    // One open source serves every re-read of the search.
    MessageSource open = from;
    // `own` must outlive FindNextRow, because `open.open` and the callback point at it. It closes
    // when this function returns.
    CDisk own;
    if (!open.open && !open.path.empty() && own.Open(open.path))
        open.open = &own;
    const MessageSource* source = open.open ? &open : nullptr;
    const int count = static_cast<int>(rows.size());
    return FindNextRow(count, std::clamp(start, 0, count), needleLower, [&](int r) -> std::optional<QString> {
        if (stop && stop->load() != 0)
            return std::nullopt;
        if (rowsDone)
            rowsDone->fetch_add(1);
        const auto& m = rows[static_cast<size_t>(r)];
        if (!m)
            return std::nullopt;
        QString text = RowText(*m, source, stop);
        // A read cut short by the stop flag may leave only part of the text, so that text is not
        // matched.
        if (stop && stop->load() != 0)
            return std::nullopt;
        return text;
    });
}

int FindRowInBodies(QWidget* parent, const SearchRows& rows, int start, const QString& needleLower,
                    const MessageSource& from)
{
    std::atomic<int> stop{0};
    std::atomic<int> done{0};
    std::atomic<bool> finished{false};
    int found = -1;
    std::thread worker([&] {
        found = SearchRecordRows(rows, start, needleLower, from, &stop, &done);
        finished = true;
    });
    QProgressDialog progress(Tr(kSearchingBodies), Tr(kStop), 0,
                             std::max(1, static_cast<int>(rows.size())), parent);
    progress.setWindowTitle(Tr(kFind));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (finished.load() || progress.wasCanceled()) {
            loop.quit();
            return;
        }
        // Kept below the maximum because QProgressDialog resets itself when it reaches it, so the
        // window stays up until the worker is done.
        progress.setValue(std::min(done.load(), progress.maximum() - 1));
    });
    tick.start(50);
    if (!finished.load())
        loop.exec();
    if (!finished.load())
        stop = 1;
    worker.join();
    progress.reset();
    return stop.load() ? -1 : found;
}

} // namespace vellox::ui
