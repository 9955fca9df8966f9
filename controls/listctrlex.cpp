/*
 * Paints a list header whose sections are drawn here as two-half grey gradients with a raised
 * frame. The sort column gets a tinted middle and an arrow, and the empty area past the last
 * section gets the same gradient. The list view installs this header, adds grid lines to each row,
 * and routes heading clicks to SortByColumn. SortByColumn records the column and direction in the
 * header and asks the model to sort. The header only stores the sort state; ForgetSort sets the
 * column to -1, which matches no section.
 */
#include "controls/listctrlex.h"
#include "controls/drawing.h"

#include <QApplication>
#include <QPainter>

namespace vellox::ui {

CHeaderCtrlEx::CHeaderCtrlEx(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    // Clickable sections emit sectionClicked, which the list connects to SortByColumn.
    setSectionsClickable(true);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

int CHeaderCtrlEx::SetSortColumn(int column, bool ascending)
{
    const int old = m_iSortCol;
    m_iSortCol = column;
    m_bAscending = ascending;
    // Only the tint and the arrow change here; the model is not touched.
    viewport()->update();
    return old;
}

void CHeaderCtrlEx::paintEvent(QPaintEvent* e)
{
    QHeaderView::paintEvent(e);
    // The area right of the last heading: the grey gradient, without a frame.
    const int last = count() > 0 ? sectionViewportPosition(logicalIndex(count() - 1)) +
                                       sectionSize(logicalIndex(count() - 1))
                                 : 0;
    if (last < viewport()->width()) {
        QPainter p(viewport());
        const QRect filler(last, 0, viewport()->width() - last, viewport()->height());
        const QColor edge(210, 210, 210), mid(190, 190, 190);
        // The top half fades from edge to mid and the bottom half back again, so the band is
        // darkest in its middle; an odd height gives the extra row to the bottom half.
        const int half = filler.height() / 2;
        FillGradientRect(p, QRect(filler.left(), filler.top(), filler.width(), half), edge, mid, 1);
        FillGradientRect(p, QRect(filler.left(), filler.top() + half, filler.width(), filler.height() - half), mid,
                         edge, 1);
    }
}

void CHeaderCtrlEx::paintSection(QPainter* p, const QRect& rect, int logicalIndex) const
{
    p->save();
    const bool sorted = logicalIndex == m_iSortCol;
    const QColor edge(210, 210, 210);
    const QColor mid = sorted ? QColor(210, 210, 230) : QColor(190, 190, 190);
    const int half = rect.height() / 2;
    FillGradientRect(*p, QRect(rect.left(), rect.top(), rect.width(), half), edge, mid, 1);
    FillGradientRect(*p, QRect(rect.left(), rect.top() + half, rect.width(), rect.height() - half), mid, edge, 1);

    // Margins are measured in space widths, so they follow the font: two on each side, plus six
    // more on the right of the sorted section for the arrow. Example: a 4-pixel space in a
    // 200-pixel sorted section leaves a box 200 - 8 - 32 = 160 wide.
    const int s = fontMetrics().horizontalAdvance(QLatin1Char(' '));
    QRect box = rect.adjusted(2 * s, 0, -(2 * s + (sorted ? 6 * s : 0)), 0);
    if (box.width() < 60)
        box = QRect(2, rect.top(), 15, rect.height());
    // With no model the heading is empty.
    const QString text = model() ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    p->setPen(QColor(0, 0, 0));
    p->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                fontMetrics().elidedText(text, Qt::ElideRight, box.width()));

    const QColor light = palette().color(QPalette::Light);
    const QColor dark = palette().color(QPalette::Dark);
    if (sorted) {
        // The arrow's unit is two space widths, dropping to 4 pixels when the section is narrower
        // than three units.
        int u = 2 * s;
        if (rect.width() < 3 * u)
            u = 4;
        const ArrowLines a = SortArrowLines(rect.right(), rect.bottom(), u, m_bAscending);
        p->setPen(light);
        p->drawPolyline(a.light.data(), static_cast<int>(a.light.size()));
        p->setPen(dark);
        p->drawPolyline(a.dark.data(), static_cast<int>(a.dark.size()));
    }
    // Light on the top and left, dark on the bottom and right: a raised frame around each section.
    p->setPen(light);
    p->drawLine(rect.topRight(), rect.topLeft());
    p->drawLine(rect.topLeft(), rect.bottomLeft());
    p->setPen(dark);
    p->drawLine(rect.bottomLeft(), rect.bottomRight());
    p->drawLine(rect.bottomRight(), rect.topRight());
    p->restore();
}

CListCtrlEx::CListCtrlEx(bool sortable, QWidget* parent)
    : QTreeView(parent), m_wndHeader(new CHeaderCtrlEx(this)), m_bSortable(sortable)
{
    setHeader(m_wndHeader);
    m_wndHeader->setSectionsClickable(true);
    // The last section is not stretched, so the space to its right is left to the header's filler.
    m_wndHeader->setStretchLastSection(false);
    // No root decoration and no expanding: the tree view behaves as a flat list.
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    setStyleSheet(QStringLiteral("QScrollBar { background: rgb(200, 220, 240); }"));
    connect(m_wndHeader, &QHeaderView::sectionClicked, this, &CListCtrlEx::SortByColumn);
}

void CListCtrlEx::SortByColumn(int column)
{
    // A different column starts ascending; the same column flips. Example: column 2 ascending,
    // clicked again, goes descending; then column 3 goes ascending.
    const bool ascending = column != m_wndHeader->SortColumn() || !m_wndHeader->Ascending();
    // A list that is not sortable ignores clicks and leaves the header state untouched.
    if (!m_bSortable)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_wndHeader->SetSortColumn(column, ascending);
    // The model sorts only with at least two rows and one column, but the header shows the new
    // arrow either way.
    if (model() && model()->rowCount() > 1 && model()->columnCount() > 0)
        model()->sort(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    QApplication::restoreOverrideCursor();
}

void CListCtrlEx::drawRow(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Grid lines are drawn after the base row so they lie over the item backgrounds.
    QTreeView::drawRow(p, option, index);
    p->save();
    p->setPen(QColor(220, 224, 230));
    const QRect r = option.rect;
    p->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    for (int col = 0; col < header()->count(); ++col) {
        // x is the last pixel of each column; only edges that fall within this row's rectangle get
        // a line.
        const int x = columnViewportPosition(col) + columnWidth(col) - 1;
        if (x >= r.left() && x <= r.right())
            p->drawLine(x, r.top(), x, r.bottom());
    }
    p->restore();
}

void CListCtrlEx::ForgetSort()
{
    m_wndHeader->SetSortColumn(-1, true);
}

} // namespace vellox::ui
