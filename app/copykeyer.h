// Reads each record's message again on a worker and works out its copy key (export/copies.h), so that the
// list folds copies while the scan runs. One worker per window; it opens the source once per scan and
// keeps only the key of each message, never its bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/copies.h"
#include "scan/mailitem.h"

namespace vellox::ui {

class CopyKeyer {
public:
    // Called on the worker for each record read; `generation` is the one the record was queued under.
    using Done = std::function<void(uint64_t generation, const MailItemPtr& record, const CopyKey& key)>;

    explicit CopyKeyer(Done done);
    ~CopyKeyer(); // drops what is queued, stops the read in progress, joins

    // A new scan begins, whose records are read from `source`: what is queued goes, and the read in
    // progress stops.
    void Restart(uint64_t generation, const MessageSource& source);
    // Queues records of the current generation, in the order found.
    void Enqueue(const std::vector<MailItemPtr>& records);
    // Records queued or being read.
    [[nodiscard]] size_t Pending() const;

private:
    void Run();

    Done m_done;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<MailItemPtr> m_queue;
    size_t m_busy = 0;
    uint64_t m_generation = 0;
    MessageSource m_source; // by its source string: the keyer reads through a handle of its own
    bool m_quit = false;
    std::atomic<int> m_stop{0}; // stops the read in progress when the generation changes or at the end
    std::thread m_thread;
};

} // namespace vellox::ui
