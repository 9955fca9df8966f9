// The folder tree's records: which folders there are, the records each holds, and how its records fold
// into messages (copies of one message make one row).
//
// Folders are found by stable keys ("inbox", "sent", "store:<offset>:/Top/Inbox", ...), never by the names
// the tree shows, which are translated and carry counts. A tree node carries its folder's key; the folders
// themselves are owned here and live until the next Reset.
#pragma once

#include <QIcon>
#include <QString>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "export/copies.h"
#include "scan/mailitem.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace vellox::ui {

struct tagFolderItem {
    QTreeWidgetItem* hItem = nullptr;
    QString strKey;  // stable key; never shown
    QString strName; // shown, without the count
    std::deque<MailItemPtr> lstMails; // every record, copies included, newest first; shares, so a folder's
                                      // records outlive a rescan while a save or the preview holds them
    CopyFolder fold;                  // indices in the order the records came (lstMails from the back)

    [[nodiscard]] const MailItemPtr& At(size_t i) const { return lstMails[lstMails.size() - 1 - i]; }
    [[nodiscard]] size_t Distinct() const;
};

class FolderModel {
public:
    static const QString kInboxKey;
    static const QString kSentKey;

    explicit FolderModel(QTreeWidget* tree) : m_tree(tree) {}

    // Empties the tree and the folders: the root (captioned with the source's name) with 收件箱 and
    // 已发送邮件 under it.
    void Reset(const QString& sourceName);

    [[nodiscard]] tagFolderItem* Find(const QString& key) const;
    [[nodiscard]] tagFolderItem* FolderOfNode(const QTreeWidgetItem* node) const;
    [[nodiscard]] tagFolderItem* Selected() const;
    // The folder a record belongs in, made (with its parents) when it is a store's folder not seen yet.
    tagFolderItem* FolderFor(const tagMailItem& m);

    // Rows that records added to a folder bring: the records that are kept copies, oldest first.
    struct Added {
        tagFolderItem* folder = nullptr;
        std::vector<tagMailItem*> rows;
    };
    // Adds records (oldest first) to their folders; one entry per folder that got records, in the order
    // the folders first appear.
    std::vector<Added> Add(const std::vector<MailItemPtr>& oldestFirst);

    // A record's copy key is known. Null when the record is no longer in a folder (a rescan, the chain
    // pass); else its folder, with the rows that go because they are copies now.
    struct Folded {
        tagFolderItem* folder = nullptr;
        tagMailItem* kept = nullptr;
        std::vector<tagMailItem*> dropped;
    };
    std::optional<Folded> SetKey(const tagMailItem* record, const CopyKey& key);

    // Records of the message of `record` (1 for a record not in a folder).
    [[nodiscard]] size_t CopyCount(const tagMailItem* record) const;
    // Every record of the message of `record`, in the order found (the kept copy among them).
    [[nodiscard]] std::vector<MailItemPtr> CopiesOf(const tagMailItem* record) const;
    // The kept copies of a folder, oldest first: one per message.
    [[nodiscard]] std::vector<MailItemPtr> Kept(const tagFolderItem& folder) const;

    // Shows "name (N)" for the folder, N its messages.
    void UpdateCount(tagFolderItem& folder) const;

private:
    QTreeWidgetItem* Node(QTreeWidgetItem* parent, const QString& key, const QString& name, const QIcon& icon);
    // A record's folder and its index in the folder's `fold`.
    struct Place {
        tagFolderItem* folder = nullptr;
        size_t index = 0;
    };
    [[nodiscard]] Place PlaceOf(const tagMailItem* record) const;

    QTreeWidget* m_tree;
    std::map<QString, std::unique_ptr<tagFolderItem>> m_folders;
    std::unordered_map<const tagMailItem*, Place> m_places; // one entry per record of every folder
};

// The pictures of the tree's nodes, drawn here: a disk for the source, a tray for the inbox, a sheet
// for sent mail, a box for an Outlook data file, a folder for its folders.
enum class FolderIconKind { kSource, kInbox, kSent, kStore, kFolder };
QIcon FolderIcon(FolderIconKind kind);

} // namespace vellox::ui
