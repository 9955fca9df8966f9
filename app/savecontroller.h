// Saving as the main window runs it, off the user-interface thread: a folder's messages into a directory
// (one file per message, or one mbox file per folder), and one message into the file the user chose.
// Every save works on shares of its records, so nothing it reads is freed under it, whatever a new scan or
// the chain pass does meanwhile. Holds no widget; results go to the callbacks given.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "export/savejob.h"
#include "export/savepath.h"
#include "scan/mailitem.h"

namespace vellox::ui {

enum class SaveFormat { kEml, kTxt, kMbox };

struct FolderSaveRequest {
    std::vector<MailItemPtr> records; // in the order they are to be written
    std::u16string folder;            // the folder's name: the directory made for .eml and .txt files, the
                                      // mbox file's name
    std::string directory;            // chosen by the user
    SaveFormat format = SaveFormat::kEml;
    MessageSource from;               // where the messages are read again (the scan's source)
    bool attachments = false;         // each message's attachments as files beside its file
};

class SaveController {
public:
    SaveController() = default;
    ~SaveController(); // stops what runs and joins

    // Starts the folder save on its own thread; the job reports to `host`. False while a save runs.
    bool StartFolder(FolderSaveRequest request, ISaveHost* host);
    // Starts saving one message, read again from `from`, into `path` on its own thread; `done` is called on
    // that thread.
    bool StartSingle(MailItemPtr record, MessageSource from, std::string path, SaveMode mode,
                     std::function<void(const SingleSaveResult&)> done);
    // Decodes attachment `index` of the message `text` and writes it to `path` on its own thread; `done`
    // gets the outcome on that thread: whether the message still has that attachment, whether the file
    // was written (else `error` says why), and what was written.
    bool StartAttachment(
        std::shared_ptr<const ByteString> text, size_t index, std::string path,
        std::function<void(bool found, bool written, const SavedAttachment& saved, const std::string& error)> done);
    // 停止: the job stops before its next message.
    void Stop() { m_stop = 1; }
    // The job's thread has said it ended: joins it.
    void Ended();
    [[nodiscard]] bool Running() const { return m_running; }
    // A folder's save runs: the progress pane shows its count, not the scan's.
    [[nodiscard]] bool FolderJobRunning() const { return m_running && m_folderJob; }
    // Called on the save's thread before each file (tests hold it there); unset in the program.
    std::function<void(size_t index)> gate;

private:
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    bool m_folderJob = false; // set and read on the user-interface thread
    std::atomic<int> m_stop{0}; // the save's own stop token
};

} // namespace vellox::ui
