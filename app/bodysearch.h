// The search over the mail list's texts and bodies. A record keeps no body text, so each message is read
// again from the source: on 100,000 messages that takes a while, so the search runs on a worker thread,
// shows how far it got and can be stopped.
#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class QWidget;

namespace vellox {
struct MessageSource;
struct tagMailItem;
} // namespace vellox

namespace vellox::ui {

// The rows' records in list order; a row whose record is gone is null (it ends the search's pass there).
using SearchRows = std::vector<std::shared_ptr<const tagMailItem>>;

// The row whose sender, recipient, subject and body text, joined and lower-cased (A to Z only), hold
// `needleLower`: rows from `start` to the last, then from 0 to start - 1. The bodies are read again from
// `from`, opened once for the whole search; when it cannot be opened, only the header texts are searched.
// `rowsDone` counts the rows looked at. -1 when no row matches or `stop` was set.
int SearchRecordRows(const SearchRows& rows, int start, const QString& needleLower, const MessageSource& from,
                     const std::atomic<int>* stop, std::atomic<int>* rowsDone = nullptr);

// SearchRecordRows on a worker thread, with a progress window (after half a second) whose 停止 ends it.
int FindRowInBodies(QWidget* parent, const SearchRows& rows, int start, const QString& needleLower,
                    const MessageSource& from);

} // namespace vellox::ui
