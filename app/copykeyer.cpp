/*
 * Works out copy keys on one background thread. Enqueue adds records to a queue under m_lock, and
 * Run takes them one at a time, reads each message again through its own CDisk and reports the key
 * through the Done callback. Restart switches to a new generation and source. m_stop both stops
 * the read in progress and, while it is set, keeps that record's result from being reported.
 */
#include "app/copykeyer.h"
#include "export/reread.h"
#include "source/disk.h"

namespace vellox::ui {

CopyKeyer::CopyKeyer(Done done) : m_done(std::move(done))
{
    m_thread = std::thread([this] { Run(); });
}

CopyKeyer::~CopyKeyer()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_quit = true;
        m_queue.clear();
        m_stop = 1;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CopyKeyer::Restart(uint64_t generation, const MessageSource& source)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_generation = generation;
        m_source = source;
        // The caller's handle is not shared with the worker thread; Run opens the path itself.
        m_source.open = nullptr;
        m_queue.clear();
        m_stop = 1;
    }
    m_wake.notify_all();
}

void CopyKeyer::Enqueue(const std::vector<MailItemPtr>& records)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const MailItemPtr& r : records)
            if (!r->pStore) // a store's message is rebuilt from properties: no bytes to compare
                m_queue.push_back(r);
    }
    m_wake.notify_all();
}

size_t CopyKeyer::Pending() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size() + m_busy;
}

void CopyKeyer::Run()
{
    CDisk disk;
    std::string opened;
    // No generation equals this value, so the first record always opens the source.
    uint64_t openedFor = UINT64_MAX;
    for (;;) {
        MailItemPtr record;
        uint64_t generation = 0;
        MessageSource source;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_quit)
                return;
            record = std::move(m_queue.front());
            m_queue.pop_front();
            generation = m_generation;
            source = m_source;
            // Cleared for each record, so a stop from Restart cancels only the read that was
            // running when it came.
            m_stop = 0;
            ++m_busy;
        }
        // The source is opened once per scan; a source that cannot be opened gives no keys, and the
        // records stay rows of their own.
        if (openedFor != generation || opened != source.path) {
            disk.Close();
            disk.Open(source.path);
            opened = source.path;
            openedFor = generation;
        }
        source.open = &disk;
        CopyKey key;
        if (disk.IsOpen()) {
            ByteString text;
            MessageExtent extent;
            ReReadMessage(*record, source, &m_stop, text, &extent);
            if (!m_stop.load())
                key = MakeCopyKey(text, extent);
        }
        // A record whose read was stopped is dropped without a callback, even when its key had
        // already been made.
        const bool current = !m_stop.load();
        if (current)
            m_done(generation, record, key);
        std::lock_guard<std::mutex> lock(m_lock);
        --m_busy;
    }
}

} // namespace vellox::ui
