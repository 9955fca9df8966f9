#include "controls/sourcemap.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstdlib>

namespace vellox::ui {

namespace {

// How close to a mark, in pixels, a click still picks it.
constexpr int kPickRadius = 4;

} // namespace

CSourceMap::CSourceMap(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(8);
    setCursor(Qt::PointingHandCursor);
}

void CSourceMap::Reset(uint64_t bytes)
{
    m_bytes = bytes;
    m_read = 0;
    m_marks.clear();
    m_damaged.clear();
    m_partitions.clear();
    update();
}

void CSourceMap::SetRead(uint64_t bytes)
{
    const uint64_t read = std::min(bytes, m_bytes);
    if (XOf(read) != XOf(m_read))
        update();
    m_read = read;
}

void CSourceMap::AddMark(const Mark& mark)
{
    m_marks.push_back(mark);
    update();
}

void CSourceMap::SetMarks(std::vector<Mark> marks)
{
    m_marks = std::move(marks);
    update();
}

void CSourceMap::SetDamaged(std::vector<std::pair<uint64_t, uint64_t>> ranges)
{
    m_damaged = std::move(ranges);
    update();
}

void CSourceMap::SetPartitions(std::vector<std::pair<uint64_t, uint64_t>> partitions)
{
    m_partitions = std::move(partitions);
    update();
}

int CSourceMap::XOf(uint64_t offset) const
{
    const int w = std::max(1, width() - 2);
    if (m_bytes == 0)
        return 1;
    // In long double: a 16 TiB source times a few thousand pixels does not fit in 64 bits.
    const long double share = static_cast<long double>(std::min(offset, m_bytes)) / static_cast<long double>(m_bytes);
    return 1 + static_cast<int>(share * (w - 1));
}

QColor CSourceMap::ColorOf(MarkState state)
{
    switch (state) {
    case kAllocated:
        return QColor(0x2e, 0x9d, 0x4b); // a live file: green
    case kDeleted:
        return QColor(0xe0, 0x7b, 0x00); // a deleted file: orange
    case kSlack:
        return QColor(0x8e, 0x44, 0xad); // slack: violet
    case kUnallocated:
        return QColor(0x2b, 0x6c, 0xb0); // free space: blue
    case kMetadata:
        return QColor(0x7f, 0x8c, 0x8d); // structures: grey
    case kUnknown:
        break;
    }
    return QColor(0x30, 0x30, 0x30);
}

const CSourceMap::Mark* CSourceMap::MarkAt(int x) const
{
    const Mark* best = nullptr;
    int bestDistance = kPickRadius + 1;
    for (const Mark& m : m_marks) {
        const int d = std::abs(XOf(m.offset) - x);
        if (d < bestDistance) {
            best = &m;
            bestDistance = d;
        }
    }
    return best;
}

void CSourceMap::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect().adjusted(0, 0, -1, -1);
    p.fillRect(r, QColor(0xf4, 0xf4, 0xf4));
    if (m_bytes > 0) {
        // Partitions as alternating bands, so that neighbours are told apart, with a line at each start.
        bool odd = false;
        for (const auto& [start, length] : m_partitions) {
            const int x0 = XOf(start), x1 = std::max(x0 + 1, XOf(start + length));
            p.fillRect(QRect(QPoint(x0, 1), QPoint(x1, r.bottom())), odd ? QColor(0xe2, 0xe8, 0xf0) : QColor(0xea, 0xf2, 0xe6));
            odd = !odd;
        }
        // The share read, as a band along the bottom.
        const int readX = XOf(m_read);
        p.fillRect(QRect(QPoint(1, r.bottom() - 2), QPoint(readX, r.bottom())), QColor(0x4a, 0x90, 0xd9));
        for (const auto& [start, length] : m_damaged) {
            const int x0 = XOf(start), x1 = std::max(x0 + 1, XOf(start + length));
            p.fillRect(QRect(QPoint(x0, 1), QPoint(x1, r.bottom())), QColor(0xd0, 0x20, 0x20, 160));
        }
        p.setPen(QColor(0x50, 0x50, 0x50));
        for (const auto& [start, length] : m_partitions) {
            p.drawLine(XOf(start), 0, XOf(start), r.bottom());
            p.drawLine(XOf(start + length), 0, XOf(start + length), r.bottom());
        }
        // Marks last, over everything else, two pixels wide so that one message stays visible.
        for (const Mark& m : m_marks) {
            const int x = XOf(m.offset);
            p.fillRect(QRect(x, 1, 2, std::max(1, r.height() - 3)), ColorOf(m.state));
        }
    }
    p.setPen(QColor(0x9a, 0x9a, 0x9a));
    p.drawRect(r);
}

void CSourceMap::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        if (const Mark* m = MarkAt(static_cast<int>(e->position().x())))
            emit MarkClicked(m->key);
    QWidget::mousePressEvent(e);
}

} // namespace vellox::ui
