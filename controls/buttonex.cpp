/*
 * Draws a push button with a look of its own, chosen from whether it is enabled, a tracked mouse
 * state and focus, and rounds both its window mask and its painting to a corner size taken from
 * its height. Mouse, focus, hide and change events all go through SetState, which repaints only
 * when the state changes. While the state is not Normal, SetState keeps a 150 ms timer running.
 * Each tick re-checks that the cursor is still over the button in an active window with no popup
 * open, and falls back to Normal if not.
 */
#include "controls/buttonex.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace vellox::ui {

CButtonEx::CButtonEx(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    // Move events then arrive with no mouse button held, so mouseMoveEvent can switch between
    // Hover and Normal.
    setMouseTracking(true);
    setAutoDefault(false);
    setAttribute(Qt::WA_Hover, true);
    m_hoverCheck.setInterval(150);
    connect(&m_hoverCheck, &QTimer::timeout, this, &CButtonEx::CheckMouseStillOver);
}

void CButtonEx::CheckMouseStillOver()
{
    // The mouse is over the button only while it is inside it and no other window has it.
    QWidget* w = window();
    const bool over = isVisible() && isEnabled() && w && w->isActiveWindow() && !QApplication::activePopupWidget() &&
                      rect().contains(mapFromGlobal(QCursor::pos()));
    if (!over)
        SetState(ButtonState::Normal);
}

void CButtonEx::changeEvent(QEvent* e)
{
    QPushButton::changeEvent(e);
    // Deactivating the window or disabling the button sends no leave event, so the check runs at
    // once instead of waiting for the next tick.
    if (e->type() == QEvent::ActivationChange || e->type() == QEvent::EnabledChange)
        CheckMouseStillOver();
}

void CButtonEx::hideEvent(QHideEvent* e)
{
    QPushButton::hideEvent(e);
    // A hidden button gets no leave event; going to Normal here also stops the timer.
    SetState(ButtonState::Normal);
}

void CButtonEx::ApplyShape()
{
    // The path is flattened to a polygon because QRegion holds no curves.
    const int k = ButtonRegionCorner(height());
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), k / 2.0, k / 2.0);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void CButtonEx::resizeEvent(QResizeEvent* e)
{
    QPushButton::resizeEvent(e);
    // The mask depends on the height, so it is rebuilt after every resize.
    ApplyShape();
}

void CButtonEx::SetState(ButtonState s)
{
    // Only a real change repaints, but the timer is handled on every call, so a repeated Hover
    // still restarts a stopped timer.
    if (s != m_nMouseState) {
        m_nMouseState = s;
        update();
    }
    if (s == ButtonState::Normal)
        m_hoverCheck.stop();
    else if (!m_hoverCheck.isActive())
        m_hoverCheck.start();
}

void CButtonEx::enterEvent(QEnterEvent* e)
{
    QPushButton::enterEvent(e);
    // Entering while the button is still held down (pressed inside, dragged out and back) shows
    // Pressed again.
    SetState(isDown() ? ButtonState::Pressed : ButtonState::Hover);
}

void CButtonEx::leaveEvent(QEvent* e)
{
    QPushButton::leaveEvent(e);
    SetState(ButtonState::Normal);
}

void CButtonEx::mousePressEvent(QMouseEvent* e)
{
    QPushButton::mousePressEvent(e);
    if (e->button() == Qt::LeftButton)
        SetState(ButtonState::Pressed);
}

void CButtonEx::mouseReleaseEvent(QMouseEvent* e)
{
    QPushButton::mouseReleaseEvent(e);
    // A release inside returns to Hover; a release after dragging outside goes to Normal.
    SetState(rect().contains(e->position().toPoint()) ? ButtonState::Hover : ButtonState::Normal);
}

void CButtonEx::mouseMoveEvent(QMouseEvent* e)
{
    QPushButton::mouseMoveEvent(e);
    const bool inside = rect().contains(e->position().toPoint());
    // If the left button is held but the button is not down (the press began elsewhere), a Pressed
    // state is left as it is; every other move inside shows Hover.
    if (!inside)
        SetState(ButtonState::Normal);
    else if ((e->buttons() & Qt::LeftButton) && isDown())
        SetState(ButtonState::Pressed);
    else if (m_nMouseState != ButtonState::Pressed || !(e->buttons() & Qt::LeftButton))
        SetState(ButtonState::Hover);
}

void CButtonEx::focusOutEvent(QFocusEvent* e)
{
    QPushButton::focusOutEvent(e);
    SetState(ButtonState::Normal);
}

void CButtonEx::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const ButtonLook look = ButtonLookFor(isEnabled(), m_nMouseState, hasFocus());
    const int d = ButtonFrameCorner(height());
    QPainterPath shape;
    // The half-pixel inset puts the 1-pixel outline along pixel centres, so it stays inside the
    // widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), d / 2.0, d / 2.0);
    p.setClipPath(shape);
    FillGradientRect(p, rect(), look.top, look.bottom, 1);
    p.setPen(look.text);
    p.drawText(rect().translated(look.textOffset), Qt::AlignCenter, text());
    // Clipping is turned off before the outline so the whole stroke is drawn, not only its inner
    // half.
    p.setClipping(false);
    p.setPen(QPen(QColor(100, 100, 150), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}

} // namespace vellox::ui
