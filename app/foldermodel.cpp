/*
 * Keeps the folder tree and each folder's record list in step. Reset rebuilds the root with the
 * inbox and sent folders, and FolderFor finds or creates the folder a record belongs in. Add
 * appends records and remembers each one's folder and index in m_places, and SetKey folds copies
 * within a folder through its CopyFolder. The counts on the tree follow each change through
 * UpdateCount, and FolderIcon draws the tree's small pictures in code.
 */
#include "app/foldermodel.h"
#include "app/strings.h"
#include "scan/pststore.h"

#include <QPainter>
#include <QPainterPath>
#include <QTreeWidget>

#include <algorithm>

namespace vellox::ui {

namespace {
// Each folder node stores its folder's stable key under this role; the root has none, so it maps
// to no folder.
constexpr int kKeyRole = Qt::UserRole;
} // namespace

const QString FolderModel::kInboxKey = QStringLiteral("inbox");
const QString FolderModel::kSentKey = QStringLiteral("sent");

size_t tagFolderItem::Distinct() const
{
    size_t n = 0;
    // A record counts as a message when it is its own kept copy; records pointing at another index
    // are copies and are left out.
    for (size_t i = 0; i < fold.Size(); ++i)
        n += fold.KeptOf(i) == i ? 1 : 0;
    return n;
}

void FolderModel::Reset(const QString& sourceName)
{
    m_places.clear();
    // Signals stay blocked while the nodes are removed, so listeners to the tree do not react to
    // items that are about to be deleted.
    m_tree->blockSignals(true);
    m_tree->clear();
    m_tree->blockSignals(false);
    // m_places is emptied first and the folders after the tree, so no stored place outlives its
    // folder.
    m_folders.clear();
    QString root = Tr(kIds160Root);
    if (!sourceName.isEmpty())
        root += QStringLiteral(" [%1]").arg(sourceName);
    auto* rootItem = new QTreeWidgetItem(QStringList(root));
    rootItem->setIcon(0, FolderIcon(FolderIconKind::kSource));
    m_tree->addTopLevelItem(rootItem);
    Node(rootItem, kInboxKey, Tr(kIds161Inbox), FolderIcon(FolderIconKind::kInbox));
    Node(rootItem, kSentKey, Tr(kIdsSentFolder), FolderIcon(FolderIconKind::kSent));
    rootItem->setExpanded(true);
    m_tree->setCurrentItem(nullptr);
}

QTreeWidgetItem* FolderModel::Node(QTreeWidgetItem* parent, const QString& key, const QString& name, const QIcon& icon)
{
    // A known key returns its existing node unchanged, name and icon included, so calling this
    // again for a known path adds no duplicate node.
    if (tagFolderItem* f = Find(key))
        return f->hItem;
    auto* node = new QTreeWidgetItem(parent, QStringList(name));
    node->setIcon(0, icon);
    node->setData(0, kKeyRole, key);
    auto folder = std::make_unique<tagFolderItem>();
    folder->hItem = node;
    folder->strKey = key;
    folder->strName = name;
    m_folders[key] = std::move(folder);
    return node;
}

tagFolderItem* FolderModel::Find(const QString& key) const
{
    auto it = m_folders.find(key);
    return it == m_folders.end() ? nullptr : it->second.get();
}

tagFolderItem* FolderModel::FolderOfNode(const QTreeWidgetItem* node) const
{
    if (!node)
        return nullptr;
    const QVariant key = node->data(0, kKeyRole);
    return key.isValid() ? Find(key.toString()) : nullptr;
}

tagFolderItem* FolderModel::Selected() const
{
    return FolderOfNode(m_tree->currentItem());
}

tagFolderItem* FolderModel::FolderFor(const tagMailItem& m)
{
    switch (FolderOf(m)) {
    case MailFolder::kInbox:
        return Find(kInboxKey);
    case MailFolder::kSent:
        return Find(kSentKey);
    case MailFolder::kStore:
        break;
    }
    QTreeWidgetItem* root = m_tree->topLevelItem(0);
    if (!root || !m.pStore)
        return nullptr;
    const tagStoreRef& ref = *m.pStore;
    // Stores are told apart by their offset: a store at 4096 gets the key "store:4096".
    const QString storeKey = QStringLiteral("store:%1").arg(ref.storeOffset);
    QTreeWidgetItem* node =
        Node(root, storeKey, Tr(kIdsStoreNode).arg(ref.storeOffset), FolderIcon(FolderIconKind::kStore));
    node->setExpanded(true);
    // Records that were not found in one of the store's folders share a single recovered folder
    // under the store node.
    if (ref.origin != PstItemOrigin::Folder) {
        node = Node(node, storeKey + QStringLiteral(":recovered"), Tr(kIdsStoreRecovered),
                    FolderIcon(FolderIconKind::kFolder));
        return Find(node->data(0, kKeyRole).toString());
    }
    QString key = storeKey + QLatin1Char(':');
    // Each level of the path becomes its own node: folder "Top/Inbox" of the store at 4096 gives
    // "store:4096:/Top" and then "store:4096:/Top/Inbox". Empty parts are skipped, and an empty
    // path leaves the record in the store node's own folder.
    for (const QString& part : QString::fromStdString(ref.folder).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        key += QLatin1Char('/') + part;
        node = Node(node, key, part, FolderIcon(FolderIconKind::kFolder));
    }
    return FolderOfNode(node);
}

std::vector<FolderModel::Added> FolderModel::Add(const std::vector<MailItemPtr>& oldestFirst)
{
    std::vector<Added> out;
    for (const MailItemPtr& m : oldestFirst) {
        // Records that FolderFor cannot place are skipped and get no entry in m_places.
        tagFolderItem* folder = FolderFor(*m);
        if (!folder)
            continue;
        // Store folders have no bytes of their own on the source, so their records never fold; each is a
        // message of its own until its key says otherwise.
        folder->lstMails.push_front(m);
        // lstMails is newest first, while fold.Add's index counts in arrival order, and At reads
        // from the back to match them. After a, b, c arrive, lstMails is c, b, a and At(0) is a.
        m_places[m.get()] = {folder, folder->fold.Add()};
        // Entries are grouped per folder in the order each folder first appears, found by a linear
        // search of `out`.
        auto it = std::find_if(out.begin(), out.end(), [folder](const Added& a) { return a.folder == folder; });
        if (it == out.end()) {
            out.push_back({folder, {}});
            it = out.end() - 1;
        }
        it->rows.push_back(m.get());
    }
    // Counts are refreshed once per folder after the whole batch, not once per record.
    for (Added& a : out)
        UpdateCount(*a.folder);
    return out;
}

FolderModel::Place FolderModel::PlaceOf(const tagMailItem* record) const
{
    auto it = m_places.find(record);
    return it == m_places.end() ? Place{} : it->second;
}

std::optional<FolderModel::Folded> FolderModel::SetKey(const tagMailItem* record, const CopyKey& key)
{
    const Place at = PlaceOf(record);
    tagFolderItem* folder = at.folder;
    // A record with no place, such as one dropped by a Reset, gets no fold.
    if (!folder)
        return std::nullopt;
    const CopyFolder::Change c = folder->fold.SetKey(at.index, key);
    Folded out;
    out.folder = folder;
    out.kept = folder->At(c.kept).get();
    for (size_t d : c.dropped)
        out.dropped.push_back(folder->At(d).get());
    // Only a fold that drops rows changes the number of messages shown.
    if (!c.dropped.empty())
        UpdateCount(*folder);
    return out;
}

size_t FolderModel::CopyCount(const tagMailItem* record) const
{
    const Place at = PlaceOf(record);
    // A record outside every folder counts as a message of its own.
    return at.folder ? at.folder->fold.Count(at.index) : 1;
}

std::vector<MailItemPtr> FolderModel::CopiesOf(const tagMailItem* record) const
{
    const Place at = PlaceOf(record);
    const tagFolderItem* folder = at.folder;
    if (!folder) {
        // An unplaced record is its own only copy and is returned when a shared_ptr still owns it;
        // otherwise the result is empty.
        if (record)
            if (MailItemPtr share = const_cast<tagMailItem*>(record)->weak_from_this().lock())
                return {share};
        return {};
    }
    const size_t kept = folder->fold.KeptOf(at.index);
    std::vector<MailItemPtr> out;
    for (size_t i = 0; i < folder->fold.Size(); ++i)
        if (folder->fold.KeptOf(i) == kept)
            out.push_back(folder->At(i));
    return out;
}

std::vector<MailItemPtr> FolderModel::Kept(const tagFolderItem& folder) const
{
    std::vector<MailItemPtr> out;
    for (size_t i = 0; i < folder.fold.Size(); ++i)
        if (folder.fold.KeptOf(i) == i)
            out.push_back(folder.At(i));
    return out;
}

void FolderModel::UpdateCount(tagFolderItem& folder) const
{
    if (folder.hItem)
        folder.hItem->setText(0, folder.strName + QStringLiteral(" (%1)").arg(folder.Distinct()));
}

QIcon FolderIcon(FolderIconKind kind)
{
    QPixmap pm(16, 16);
    // Transparent, so the tree's background shows around each shape.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(60, 70, 90);
    // Coordinates on half pixels put the 1-pixel strokes on pixel centres, which keeps them sharp
    // under antialiasing.
    p.setPen(QPen(ink, 1));
    switch (kind) {
    case FolderIconKind::kSource: // a disk drive with its light
        p.setBrush(QColor(200, 205, 215));
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 8), 1.5, 1.5);
        p.setBrush(QColor(60, 190, 80));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(11, 9, 2.5, 2.5));
        p.setPen(QPen(ink, 1));
        p.drawLine(QPointF(3.5, 10.5), QPointF(8.5, 10.5));
        break;
    case FolderIconKind::kInbox: { // a tray with an arrow into it
        p.setBrush(QColor(235, 240, 250));
        QPainterPath tray;
        tray.moveTo(1.5, 9.5);
        tray.lineTo(5.5, 9.5);
        tray.lineTo(6.5, 11.5);
        tray.lineTo(9.5, 11.5);
        tray.lineTo(10.5, 9.5);
        tray.lineTo(14.5, 9.5);
        tray.lineTo(14.5, 14.5);
        tray.lineTo(1.5, 14.5);
        tray.closeSubpath();
        p.drawPath(tray);
        p.setPen(QPen(QColor(40, 100, 200), 1.6));
        p.drawLine(QPointF(8, 1.5), QPointF(8, 8.5));
        p.drawLine(QPointF(5, 5.5), QPointF(8, 8.5));
        p.drawLine(QPointF(11, 5.5), QPointF(8, 8.5));
        break;
    }
    case FolderIconKind::kSent: { // a paper plane
        p.setBrush(QColor(235, 240, 250));
        QPainterPath plane;
        plane.moveTo(1.5, 7.5);
        plane.lineTo(14.5, 2.5);
        plane.lineTo(10.5, 13.5);
        plane.lineTo(7.5, 9.5);
        plane.closeSubpath();
        p.drawPath(plane);
        p.drawLine(QPointF(7.5, 9.5), QPointF(14.5, 2.5));
        break;
    }
    case FolderIconKind::kStore: // a box
        p.setBrush(QColor(230, 200, 140));
        p.drawRect(QRectF(2.5, 5.5, 11, 9));
        p.setBrush(QColor(245, 220, 165));
        p.drawRect(QRectF(1.5, 2.5, 13, 3));
        p.drawLine(QPointF(6.5, 8.5), QPointF(9.5, 8.5));
        break;
    case FolderIconKind::kFolder: // a folder
        p.setBrush(QColor(245, 205, 100));
        p.drawRoundedRect(QRectF(1.5, 3.5, 6, 3), 1, 1);
        p.drawRect(QRectF(1.5, 5.5, 13, 8.5));
        break;
    }
    return QIcon(pm);
}

} // namespace vellox::ui
