/*
 * A flat table model over non-owning record pointers kept in a deque, top row first. SetRecords
 * reverses the found order so the newest record is on top, and AddNewest pushes each new record to
 * the front. Column texts come from the record itself, except the copies column, which comes from
 * the copiesOf callback. RowOf is a linear search, used by RemoveRecords and RefreshCopies. sort
 * builds a text key for every row, sorts the keys and rebuilds the deque inside a model reset.
 */
#include "app/maillistmodel.h"
#include "app/strings.h"
#include "controls/drawing.h"

#include <algorithm>
#include "mime/charset.h"
#include "scan/mailitem.h"

namespace vellox::ui {

int MailListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent never has children, which keeps the model a flat list.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int MailListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

tagMailItem* MailListModel::RecordAt(int row) const
{
    // An out-of-range row gives nullptr, and data() then answers with an empty variant.
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return nullptr;
    return m_rows[static_cast<size_t>(row)];
}

int MailListModel::RowOf(const tagMailItem* item) const
{
    // Each lookup compares every row in turn, so RemoveRecords costs one full scan per record.
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i] == item)
            return static_cast<int>(i);
    return -1;
}

QString MailListModel::ColumnText(const tagMailItem& m, int column)
{
    switch (column) {
    case kMarks: {
        // Priority 1 or 2 shows "!", and any other priority shows a space so that "&" stays
        // second: "!&" or " &".
        QString s = (m.nPriority == 1 || m.nPriority == 2) ? QStringLiteral("!") : QStringLiteral(" ");
        bool hasAttachments;
        {
            // The attachment pointer is read under the record's own lock; only its null test is
            // kept.
            std::lock_guard<std::mutex> lock(m.Lock());
            hasAttachments = m.pAttachments != nullptr;
        }
        if (hasAttachments)
            s += QLatin1Char('&');
        return s;
    }
    case kFrom:
        return QString::fromStdU16String(m.FromText());
    case kDate:
        return QString::fromStdU16String(AnsiToWide(m.Date()));
    case kSubject:
        return QString::fromStdU16String(m.DisplaySubject());
    case kLocation:
        return LocationText(m);
    case kCopies:
        return {}; // the model's own: it depends on the folder, not on the record
    }
    return {};
}

QString MailListModel::LocationText(const tagMailItem& m)
{
    const auto where = m.Location();
    if (!where)
        return {};
    QString name = QString::fromStdString(where->path);
    // When there is no '/', lastIndexOf gives -1, so mid(0) keeps the whole path. "dir/a.eml"
    // becomes "a.eml", while "dir/" becomes "", and that empty name falls back to "#<inode>" when
    // an inode is known.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() && where->hasInode)
        name = QStringLiteral("#%1").arg(where->inode);
    const char* state = kStateMetadata;
    switch (where->state) {
    case FsState::kAllocated:
        return name;
    case FsState::kDeleted:
        state = kStateDeleted;
        break;
    case FsState::kSlack:
        state = kStateSlack;
        break;
    case FsState::kUnallocated:
        return Tr(kStateUnallocated);
    case FsState::kMetadata:
        state = kStateMetadata;
        break;
    }
    // With no name, only the state text shows; otherwise the state follows the name in full-width
    // parentheses.
    return name.isEmpty() ? Tr(state) : name + QStringLiteral("（") + Tr(state) + QStringLiteral("）");
}

void MailListModel::RefreshLocations()
{
    // An empty model emits nothing, because index(-1, ...) would not be valid.
    if (!m_rows.empty())
        emit dataChanged(index(0, kLocation), index(static_cast<int>(m_rows.size()) - 1, kLocation));
}

QString MailListModel::SortText(const tagMailItem& m, int column)
{
    QString text = ColumnText(m, column);
    if (column != kFrom)
        return text;
    // "\"Zhang San\" <zs@example.com>" sorts under Z and "<li@example.com>" under l: the quotes and angle
    // brackets of the address form are not part of the name.
    text.remove(QLatin1Char('"'));
    text.remove(QLatin1Char('<'));
    text.remove(QLatin1Char('>'));
    // simplified() trims the ends and collapses the spaces left behind by the removed characters.
    return text.simplified();
}

QVariant MailListModel::data(const QModelIndex& index, int role) const
{
    if ((role != Qt::DisplayRole && role != Qt::ToolTipRole) || !index.isValid())
        return {};
    // The tool tip shows a cell's text whole where the column cuts it (a date that was not normalised, a
    // long subject); the marks column has nothing to add.
    if (role == Qt::ToolTipRole && index.column() == kMarks)
        return {};
    const tagMailItem* m = RecordAt(index.row());
    // The copies column is answered here because ColumnText has no access to the model's copiesOf.
    if (m && index.column() == kCopies)
        return CopiesText(m);
    return m ? ColumnText(*m, index.column()) : QVariant();
}

QVariant MailListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case kMarks:
        return QStringLiteral("!&");
    case kFrom:
        return Tr(kIds158From);
    case kDate:
        return Tr(kIds162Date);
    case kSubject:
        return Tr(kIds159Subject);
    case kCopies:
        return Tr(kCopiesHeader);
    case kLocation:
        return Tr(kLocationHeader);
    }
    return {};
}

QString MailListModel::CopiesText(const tagMailItem* m) const
{
    const size_t n = copiesOf ? copiesOf(m) : 1;
    return QString::number(n);
}

void MailListModel::RemoveRecords(const std::vector<tagMailItem*>& records)
{
    for (const tagMailItem* r : records) {
        const int row = RowOf(r);
        if (row < 0)
            continue;
        // RowOf is run again after every erase, so later rows are found at their shifted
        // positions.
        beginRemoveRows(QModelIndex(), row, row);
        m_rows.erase(m_rows.begin() + row);
        endRemoveRows();
    }
}

void MailListModel::RefreshCopies(const tagMailItem* record)
{
    const int row = RowOf(record);
    if (row >= 0)
        emit dataChanged(index(row, kCopies), index(row, kCopies));
}

void MailListModel::SetRecords(std::vector<tagMailItem*> oldestFirst)
{
    beginResetModel();
    // Found order [A, B, C] becomes rows C, B, A.
    m_rows.assign(oldestFirst.rbegin(), oldestFirst.rend());
    endResetModel();
}

void MailListModel::AddNewest(const std::vector<tagMailItem*>& oldestFirst)
{
    if (oldestFirst.empty())
        return;
    // The records are pushed to the front one by one, so rows [X] plus the batch [A, B] give B, A,
    // X.
    beginInsertRows(QModelIndex(), 0, static_cast<int>(oldestFirst.size()) - 1);
    for (tagMailItem* m : oldestFirst)
        m_rows.push_front(m);
    endInsertRows();
}

void MailListModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= kColumnCount || m_rows.size() < 2)
        return;
    std::vector<std::pair<QString, tagMailItem*>> keyed;
    keyed.reserve(m_rows.size());
    for (tagMailItem* m : m_rows)
        keyed.emplace_back(column == kCopies ? CopiesText(m).rightJustified(20, QLatin1Char('0'))
                                             : SortText(*m, column).left(255),
                           m);
    const bool ascending = order == Qt::AscendingOrder;
    // std::sort is not stable, so rows with equal keys may change their order.
    std::sort(keyed.begin(), keyed.end(),
              [ascending](const auto& a, const auto& b) { return SortsBefore(a.first, b.first, ascending); });
    beginResetModel();
    m_rows.clear();
    for (const auto& k : keyed)
        m_rows.push_back(k.second);
    endResetModel();
}

void MailListModel::Clear()
{
    // Clear goes through the same reset as SetRecords, with an empty vector.
    SetRecords({});
}

} // namespace vellox::ui
