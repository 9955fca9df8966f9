#include "app/savecontroller.h"
#include "export/mbox.h"
#include "export/writers.h"

namespace vellox::ui {

SaveController::~SaveController()
{
    m_stop = 1;
    if (m_thread.joinable())
        m_thread.join();
}

bool SaveController::StartFolder(FolderSaveRequest request, ISaveHost* host)
{
    if (m_running)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    m_stop = 0;
    m_thread = std::thread([this, request = std::move(request), host] {
        std::string dir = request.directory;
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        if (request.format == SaveFormat::kMbox) {
            std::vector<tagMailItem*> raw;
            raw.reserve(request.records.size());
            for (const MailItemPtr& r : request.records)
                raw.push_back(r.get());
            const std::vector<std::u16string> folders(raw.size(), request.folder);
            RunMboxSaveJob(raw, folders, request.directory, request.from, host, &m_stop);
        } else {
            // Files go into a directory named after the folder, made when missing.
            const SaveMode mode = request.format == SaveFormat::kTxt ? kSaveTxt : kSaveEml;
            RunSaveJob(request.records, dir + SafeFileName(request.folder), mode, request.from, host, &m_stop);
        }
    });
    return true;
}

bool SaveController::StartSingle(MailItemPtr record, MessageSource from, std::string path, SaveMode mode,
                                 std::function<void(const SingleSaveResult&)> done)
{
    if (m_running || !record)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    m_stop = 0;
    m_thread = std::thread([this, record = std::move(record), from = std::move(from), path = std::move(path), mode,
                            done = std::move(done)] {
        if (gate)
            gate(0);
        done(SaveMessageAs(*record, path, mode, from, &m_stop));
    });
    return true;
}

void SaveController::Ended()
{
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}

} // namespace vellox::ui
