/*
 * Runs each save on one worker thread that the controller owns. A Start call refuses while
 * m_running is set, joins any finished thread, clears the stop token and launches a lambda that
 * owns its inputs. The job reports its end through the host or the callback, and Ended then joins
 * the thread and clears m_running so that a new Start can follow. The destructor raises the stop
 * token and joins.
 */
#include "app/savecontroller.h"
#include "export/mbox.h"
#include "export/writers.h"

#include <optional>

namespace vellox::ui {

SaveController::~SaveController()
{
    // The stop token is raised before the join, so a job that checks m_stop ends early rather than
    // the destructor waiting for every file.
    m_stop = 1;
    if (m_thread.joinable())
        m_thread.join();
}

bool SaveController::StartFolder(FolderSaveRequest request, ISaveHost* host)
{
    if (m_running)
        return false;
    // Assigning a new std::thread over a joinable one calls std::terminate, so a finished job that
    // was never joined is joined here first.
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    m_folderJob = true;
    // A stop left over from Stop or an earlier job would otherwise end the new job before its
    // first message.
    m_stop = 0;
    // The request is moved into the lambda, so the thread holds the records' shares for as long as
    // the job runs.
    m_thread = std::thread([this, request = std::move(request), host] {
        std::string dir = request.directory;
        // A trailing slash lets the folder name join as a subdirectory: "out" and "Inbox" give
        // "out/Inbox".
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        if (request.format == SaveFormat::kMbox) {
            // These pointers are borrowed from the shares still held by the lambda's request,
            // which outlives the call below.
            std::vector<tagMailItem*> raw;
            raw.reserve(request.records.size());
            for (const MailItemPtr& r : request.records)
                raw.push_back(r.get());
            // Each record gets one folder name, and all of them are the same: three records give
            // three copies of request.folder.
            const std::vector<std::u16string> folders(raw.size(), request.folder);
            RunMboxSaveJob(raw, folders, request.directory, request.from, host, &m_stop);
        } else {
            // Files go into a directory named after the folder, made when missing.
            const SaveMode mode = request.format == SaveFormat::kTxt ? kSaveTxt : kSaveEml;
            RunSaveJob(request.records, dir + SafeFileName(request.folder), mode, request.from, host, &m_stop,
                       request.attachments);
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
    m_folderJob = false;
    m_stop = 0;
    m_thread = std::thread([this, record = std::move(record), from = std::move(from), path = std::move(path), mode,
                            done = std::move(done)] {
        // A single save has one file, so the gate is called once, with 0.
        if (gate)
            gate(0);
        done(SaveMessageAs(*record, path, mode, from, &m_stop));
    });
    return true;
}

bool SaveController::StartAttachment(std::shared_ptr<const ByteString> text, size_t index, std::string path,
                                     std::function<void(bool, bool, const SavedAttachment&, const std::string&)> done)
{
    if (m_running || !text)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    m_stop = 0;
    // No `this` is captured, so this job reads neither m_stop nor gate.
    m_thread = std::thread([text = std::move(text), index, path = std::move(path), done = std::move(done)] {
        SavedAttachment saved;
        std::string error;
        // Only the one asked for is kept while the message is walked.
        std::optional<MessageAttachment> wanted;
        size_t at = 0;
        ForEachAttachment(*text, nullptr, [&](MessageAttachment& a) {
            // Attachments are counted from 0. With index 2, the first two are skipped, the third
            // is moved out, and the walk is told to stop.
            if (at++ != index)
                return true;
            wanted = std::move(a);
            return false;
        });
        // When index is past the last attachment, wanted stays empty, nothing is written, and done
        // gets found as false.
        const bool written = wanted && SaveAttachmentAs(*wanted, path, saved, error);
        done(wanted.has_value(), written, saved, error);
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
