// The main window: command buttons, progress pane, folder tree, mail list and preview pane. It lays out
// and forwards: the folders and their records are the FolderModel's, the scan is the ScanController's, the
// saving the SaveController's, and the copy keys of the records are read by the CopyKeyer.
//
// Controls carry their resource IDs as object names ("133" is "保存", "1031" the mail list, ...).
// Dialogs and questions go through virtual functions, so that tests can answer them.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/foldermodel.h"
#include "app/savecontroller.h"
#include "app/strings.h"
#include "export/savejob.h"
#include "scan/scanhost.h"
#include "scan/scanrun.h"
#include "scan/mailitem.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

namespace vellox::ui {

class CButtonEx;
class CHtmlCtrl;
class CListCtrlEx;
class CProgressWnd;
class CSourceMap;
class CopyKeyer;
class GuiHost;
class MailListModel;
class ScanController;

class CVelloxDlg : public QDialog {
    Q_OBJECT
public:
    using tagFolderItem = ui::tagFolderItem;

    // What the save dialog asks: where, in which format, and whether every copy of a message is written.
    struct SaveChoice {
        QString directory;
        SaveFormat format = SaveFormat::kEml;
        bool allCopies = false;
        bool attachments = false; // each message's attachments as files beside it (not with mbox)
    };

    explicit CVelloxDlg(QWidget* parent = nullptr);
    ~CVelloxDlg() override;

    // Starts the 1000 ms timer that opens the source picker by itself.
    void StartAutoOpen();

    // Called on the user-interface thread by the host.
    void ResetFolderTree();
    void OnScanStarted(uint64_t totalSectors);
    void SetProgressPos(uint64_t pos);
    void SetProgressText(const QString& text);
    void ShowPendingRecords();
    // New records, in the order found, each into its folder (scan/mailitem.h FolderOf); shown at the top
    // when their folder is selected.
    void AddMailToInbox(const std::vector<MailItemPtr>& oldestFirst);
    // A record's copy key was read (`generation` is the scan it was read for): its copies fold into one row.
    void OnCopyKey(uint64_t generation, const MailItemPtr& record, const CopyKey& key);
    void OnScanEnded(bool opened, const QString& reason);
    void OnFileSystemProgress(uint64_t files);
    void OnScanPhase(ScanPhase phase, uint64_t done, uint64_t total);
    void OnSaveStarted(size_t count);
    void OnSaveEnded(const SaveJobResult& result);

    // Commands.
    void OnDataButton();
    void OnStopButton();
    void OnSaveButton();
    void OnSaveFolder(SaveFormat format);
    void OnSaveFolder(SaveMode mode) { OnSaveFolder(mode == kSaveTxt ? SaveFormat::kTxt : SaveFormat::kEml); }
    // Saves the selected message on a worker; the window says when it is done.
    void OnSaveSelected(SaveMode mode);
    void OnSingleSaveEnded(const SingleSaveResult& result);
    void ShowMailProperties();
    void StartScan(const QString& source);
    void OnFind();
    // Finds the last searched text again, below the selected message (F3); asks for it when there is none.
    void OnFindNext();
    void OnHelp();
    void OnAbout();

    // Introspection for tests and the screenshot script.
    MailListModel* MailModel() const { return m_model; }
    QTreeWidget* FolderTree() const { return m_tree; }
    CListCtrlEx* MailList() const { return m_list; }
    CHtmlCtrl* Preview() const { return m_preview; }
    CProgressWnd* Progress() const { return m_progress; }
    CSourceMap* SourceMap() const { return m_sourceMap; }
    GuiHost* Host() const { return m_host.get(); }
    QSplitter* SplitterX() const { return m_splitX; }
    QSplitter* SplitterY() const { return m_splitY; }
    static QString& LastSearchText();
    QPushButton* Button(int id) const;
    tagFolderItem* SelectedFolder() const;
    FolderModel& Folders() const { return *m_folders; }
    SaveController& Saver() const { return *m_save; }
    bool IsScanRunning() const;
    bool IsSaveRunning() const;
    // Records whose copy keys are still being read.
    size_t CopyKeysPending() const;
    // Every preview worker has ended (its result, if any, is queued for the window).
    bool PreviewWorkersDone() const;
    const QString& LastMessage() const { return m_lastMessage; }
    // The scan the window shows: its source, options, records and counters.
    ScanContext& Context();

    // The box a question is asked in: its buttons carry the labels that the question's text names.
    static std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget* parent, const QString& title, const Question& q);

protected:
    // Dialogs, overridden by tests. ChooseSource: the source string, or nothing on Cancel.
    virtual std::optional<QString> ChooseSource();
    // The save dialog: a directory, the format and the copies to write; nothing on Cancel.
    virtual std::optional<SaveChoice> ChooseSaveTarget(const SaveChoice& initial);
    virtual QString ChooseSaveFile(const QString& proposed, const QString& filter);
    // Yes or No, as the question's buttons say.
    virtual QMessageBox::StandardButton Ask(const Question& q);
    virtual void Inform(const QString& text);
    // The search dialog: the text to find, or nothing on Cancel.
    virtual std::optional<QString> AskSearchText(const QString& initial);

    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
    void paintEvent(QPaintEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LayoutPanes();
    void FitMinimumToScreen();
    void LayoutToolbar();
    // The folder column as wide as the tree's texts need, within its bounds.
    void FitFolderColumn();
    void ShowFolderRows(const FolderModel::Added& added);
    void UpdateButtonsAfterWork();
    void FitColumns(const std::vector<tagMailItem*>& added);
    void ShowLocationColumn();
    void FindFrom(const QString& text);
    void SelectInbox();
    void ShowInboxCount();
    void FillMailList();
    void PreviewMail(tagMailItem* item);
    void RecreatePreviewCtrl();
    void ShowPreview(uint64_t seq, const std::u16string& html, const std::shared_ptr<std::string>& text);
    // 另存为 on the preview's attachment line: attachment `index` of the message `text` into a file.
    void SaveAttachmentAs(const std::shared_ptr<std::string>& text, size_t index);
    void CancelPreviews();
    void ReapPreviewWorkers(bool all);
    void OnTreeContextMenu(const QPoint& pos);
    void OnListContextMenu(const QPoint& pos);
    tagMailItem* SelectedMail() const;
    void WaitForWorkers(int maxMs);
    QRect Dlu(int x, int y, int w, int h) const;

    std::unique_ptr<GuiHost> m_host;
    std::unique_ptr<FolderModel> m_folders;
    std::unique_ptr<ScanController> m_scan;
    std::unique_ptr<SaveController> m_save;
    std::unique_ptr<CopyKeyer> m_keyer;
    uint64_t m_generation = 0; // of the folders: a new scan and the chain pass's reset begin a new one
    CButtonEx* m_btnSave = nullptr;    // 133
    CButtonEx* m_btnData = nullptr;    // 134
    CButtonEx* m_btnHelp = nullptr;    // 148
    CButtonEx* m_btnFind = nullptr;    // 138
    CButtonEx* m_btnStop = nullptr;    // 135
    CProgressWnd* m_progress = nullptr; // 1029
    CSourceMap* m_sourceMap = nullptr;  // the whole source, under the progress pane
    std::shared_ptr<const CFsIndex> m_fsIndex; // the last finished scan's partitions, for the properties
    void SelectRecord(const tagMailItem* item);
    void UpdateSourceMap();
    QSplitter* m_splitX = nullptr;     // 322: left column | right column
    QWidget* m_leftColumn = nullptr;
    QSplitter* m_splitY = nullptr;     // 323: list over preview
    QWidget* m_previewBox = nullptr;
    QTreeWidget* m_tree = nullptr;     // 1030
    CListCtrlEx* m_list = nullptr;     // 1031
    MailListModel* m_model = nullptr;
    QLabel* m_contact[5] = {};         // 1036, 1035, 1037, 1038, 1039 (top to bottom)
    CHtmlCtrl* m_preview = nullptr;    // 1040

    QSet<int> m_keysDown;

    QString m_lastMessage;
    bool m_folderColumnFitted = false; // the user's drag of the splitter wins over the fit
    bool m_destroying = false; // no dialogs while the window goes away

    struct PreviewWorker {
        std::thread thread;
        std::shared_ptr<std::atomic<int>> stop;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<PreviewWorker> m_previewWorkers;
    uint64_t m_previewSeq = 0; // the preview that may still show; older results are dropped
    std::u16string m_linkToken; // in the preview's own links (另存为): a message cannot know it
};

} // namespace vellox::ui
