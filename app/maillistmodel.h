// The mail list's model: one row per record of the selected folder, newest first.
//
// Rows are kept in display order in a deque, so that a record found during the scan goes in at the top
// cheaply. Records are owned by the found-mail list; the model only refers to them and is emptied before
// they are deleted. A row stands for a message: the kept copy of it (app/foldermodel.h).
#pragma once

#include <QAbstractTableModel>
#include <deque>
#include <functional>
#include <vector>

namespace vellox {
struct tagMailItem;
}

namespace vellox::ui {

class MailListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // 副本 counts the records of a row's message: a disk holds most messages several times, and the list
    // shows one row per message.
    enum Column { kMarks = 0, kFrom = 1, kDate = 2, kSubject = 3, kCopies = 4, kLocation = 5, kColumnCount = 6 };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Replaces every row; `oldestFirst` in the order the records were found.
    void SetRecords(std::vector<tagMailItem*> oldestFirst);
    // Shows newly found records at the top (the last of them topmost).
    void AddNewest(const std::vector<tagMailItem*>& oldestFirst);
    void Clear();
    // Rows that became copies of another row's message go.
    void RemoveRecords(const std::vector<tagMailItem*>& records);
    // The copies column of a row changed.
    void RefreshCopies(const tagMailItem* record);
    // How many records a row's message has; every row counts 1 without it.
    std::function<size_t(const tagMailItem*)> copiesOf;
    // The location column changed for every row (the file systems were read after the sweep).
    void RefreshLocations();
    // "a.eml" for a live file, "a.eml（已删除）", "未分配空间", ...: the file's name and its state.
    static QString LocationText(const tagMailItem& item);
    // Sorts the rows by a column's text, ordinally (the list's heading click).
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    tagMailItem* RecordAt(int row) const;
    int RowOf(const tagMailItem* item) const;

    // The texts of a row's columns, as the list shows them.
    static QString ColumnText(const tagMailItem& item, int column);
    // The text a row is sorted by in a column: the sender without quotes and angle brackets.
    static QString SortText(const tagMailItem& item, int column);

private:
    QString CopiesText(const tagMailItem* m) const;

    std::deque<tagMailItem*> m_rows; // display order, top first
};

} // namespace vellox::ui
