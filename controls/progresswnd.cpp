/*
 * Paints a progress bar entirely by itself: the filled share of the value range, an optional
 * moving busy block, and its text either on one line or split into two lines above and below the
 * middle. The busy step is one counter shared by every instance. It advances once per paint while
 * busy, so the block moves only as often as the widget repaints. A frameless splash window shows a
 * picture drawn at construction, centred on the primary screen.
 */
#include "controls/progresswnd.h"
#include "controls/drawing.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QStyleOptionProgressBar>
#include <atomic>

namespace vellox::ui {

namespace {
// fetch_add on each busy paint hands out the next step, shared by every progress window.
std::atomic<int> g_nBusyStep{0};
}

CProgressWnd::CProgressWnd(QWidget* parent) : QProgressBar(parent)
{
    // The bar's own text is hidden; paintEvent draws m_strText instead.
    setTextVisible(false);
}

void CProgressWnd::SetText(const QString& text)
{
    m_strText = text;
    update();
}

void CProgressWnd::SetBusy(bool busy)
{
    m_bBusy = busy;
    update();
}

void CProgressWnd::paintEvent(QPaintEvent*)
{
    // Drawn here rather than by the style: a frame, a light trough and a filled part, with dark text over
    // both, so that the pane reads as a progress bar (not as an empty text field) and its text stays legible.
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, QColor(246, 248, 252));
    const QRect inner = r.adjusted(2, 2, -2, -2);
    // The span is computed in 64 bits because maximum minus minimum can overflow int, as with the
    // range INT_MIN to INT_MAX.
    const qint64 span = static_cast<qint64>(maximum()) - minimum();
    if (span > 0 && value() > minimum() && inner.width() > 0) {
        // The value is clamped to the span so the fill never passes the inner width. A value at or
        // below the minimum, or an empty range, draws no fill. Example: range 0 to 200, value 50,
        // inner width 196 gives a 49-pixel fill.
        const qint64 done = std::min<qint64>(static_cast<qint64>(value()) - minimum(), span);
        const int w = static_cast<int>(inner.width() * done / span);
        p.fillRect(QRect(inner.left(), inner.top(), w, inner.height()), QColor(160, 200, 245));
    }
    if (m_bBusy && inner.width() > 0) {
        const int step = g_nBusyStep.fetch_add(1);
        const int x = BusyBlockLeft(step, inner.width());
        // The block is 40 pixels wide and inset 3 pixels at the top and bottom; its place and
        // colour come from the step.
        p.fillRect(QRect(inner.left() + x, inner.top() + 3, 40, inner.height() - 6), BusyBlockColor(step));
    }
    p.setPen(QColor(120, 130, 150));
    // Shrinking the rectangle by one keeps the outline's right and bottom edges inside the widget.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.setPen(QColor(20, 30, 70));
    const QStringList lines = ProgressLines(m_strText);
    const QRect text = r.adjusted(6, 0, -6, 0);
    // With two lines, the first is bottom-aligned in the top half and the second top-aligned in
    // the bottom half, so they meet at the middle. Any other count draws the whole text centred.
    if (lines.size() == 2) {
        const int mid = r.top() + r.height() / 2;
        p.drawText(QRect(text.left(), r.top(), text.width(), mid - r.top()), Qt::AlignHCenter | Qt::AlignBottom,
                   lines[0]);
        p.drawText(QRect(text.left(), mid, text.width(), r.bottom() - mid), Qt::AlignHCenter | Qt::AlignTop,
                   lines[1]);
    } else {
        p.drawText(text, Qt::AlignCenter, m_strText);
    }
}

CSplashWnd::CSplashWnd(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_bitmap(Picture())
{
    // The fixed size equals the picture's, so the picture drawn at 0,0 covers the window.
    setFixedSize(m_bitmap.size());
    // With no primary screen, the window keeps its position.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void CSplashWnd::paintEvent(QPaintEvent*)
{
    QPainter(this).drawPixmap(0, 0, m_bitmap);
}

QPixmap CSplashWnd::Picture()
{
    QPixmap pm(400, 300);
    QPainter p(&pm);
    FillGradientRect(p, pm.rect(), QColor(28, 76, 140), QColor(8, 28, 60), 1);
    // An envelope outline above the name.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 220, 250), 3));
    const QRect env(160, 40, 80, 52);
    p.drawRect(env);
    // Two lines from the upper corners to the centre draw the flap.
    p.drawLine(env.topLeft(), env.center());
    p.drawLine(env.topRight(), env.center());
    p.setPen(QColor(255, 255, 255));
    // The painter's font is enlarged and made bold for the title, then set to 12-point normal for
    // the two lines below.
    QFont f = p.font();
    f.setPointSize(30);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 110, 400, 60), Qt::AlignCenter, QStringLiteral("Vellox"));
    f.setPointSize(12);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(0, 175, 400, 30), Qt::AlignCenter, QString::fromUtf8("邮件碎片扫描恢复软件 V3.0"));
    p.drawText(QRect(0, 250, 400, 30), Qt::AlignCenter, QStringLiteral("for Outlook Express & Foxmail"));
    return pm;
}

} // namespace vellox::ui
