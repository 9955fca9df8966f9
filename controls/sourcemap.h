// A strip that shows the whole source from its first byte (left) to its last (right): how much of it the
// scan has read, a mark for every message found, coloured by where it lies (live file, deleted file,
// slack, free space, file-system structures, or not known yet), the ranges that could not be read, and
// the bounds of the partitions. A click on a mark names that message.
//
// Positions are bytes on the source. The strip keeps its marks by value; the key of a mark is the
// caller's, never dereferenced here.
#pragma once

#include <QWidget>
#include <cstdint>
#include <utility>
#include <vector>

namespace vellox::ui {

class CSourceMap : public QWidget {
    Q_OBJECT
public:
    // What a mark's colour says; the order of FsState in the core, then "not known".
    enum MarkState { kAllocated, kDeleted, kSlack, kUnallocated, kMetadata, kUnknown };

    struct Mark {
        uint64_t offset = 0;
        MarkState state = kUnknown;
        const void* key = nullptr;
    };

    explicit CSourceMap(QWidget* parent = nullptr);

    // A new source of `bytes` bytes: drops the marks, the ranges and the bounds.
    void Reset(uint64_t bytes);
    void SetRead(uint64_t bytes);
    void AddMark(const Mark& mark);
    // The marks, all at once (their states known after the scan).
    void SetMarks(std::vector<Mark> marks);
    // (offset, length) of each range that could not be read.
    void SetDamaged(std::vector<std::pair<uint64_t, uint64_t>> ranges);
    // (offset, length) of each partition.
    void SetPartitions(std::vector<std::pair<uint64_t, uint64_t>> partitions);

    [[nodiscard]] const std::vector<Mark>& Marks() const { return m_marks; }
    // The mark nearest to x (widget pixels) within a few pixels, or null.
    [[nodiscard]] const Mark* MarkAt(int x) const;
    [[nodiscard]] int XOf(uint64_t offset) const;
    static QColor ColorOf(MarkState state);

signals:
    void MarkClicked(const void* key);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    uint64_t m_bytes = 0;
    uint64_t m_read = 0;
    std::vector<Mark> m_marks;
    std::vector<std::pair<uint64_t, uint64_t>> m_damaged;
    std::vector<std::pair<uint64_t, uint64_t>> m_partitions;
};

} // namespace vellox::ui
