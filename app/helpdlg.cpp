/*
 * Builds the help dialog, the about dialog and the program's icon. The help dialog reads its usage
 * text from a resource compiled into a static library, turns the raw bytes into a string and shows
 * it read-only over a painted skin. The about dialog sizes itself through a grid layout instead of
 * fixed geometry. The icon is drawn at run time rather than loaded from a file.
 */
#include "app/helpdlg.h"
#include "app/strings.h"
#include "controls/buttonex.h"
#include "controls/drawing.h"
#include "controls/skin.h"

#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

// The resources live in a static library, whose initialiser the linker may drop unless it is called.
static void InitVelloxResources()
{
    Q_INIT_RESOURCE(vellox);
}

namespace vellox::ui {

QString CHelpDlg::UsageText()
{
    // A function-local static runs its initialiser once, on the first call, so the resources are
    // registered before the first read and never again.
    static const bool initialised = (InitVelloxResources(), true);
    (void)initialised;
    QFile f(QStringLiteral(":/DAT/149"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    // Fewer than two bytes leaves no room even for the mark, so the text is empty, as it is when
    // the resource cannot be opened.
    if (bytes.size() < 2)
        return {};
    // Skip the byte-order mark FF FE; the rest is UTF-16 little-endian.
    const int units = static_cast<int>((bytes.size() - 2) / 2);
    QString text;
    text.resize(units);
    // Each unit is built low byte first, so bytes 0x41 0x00 give U+0041. The cast to uint8_t stops
    // a negative char from sign-extending over the high byte.
    for (int i = 0; i < units; ++i)
        text[i] = QChar(static_cast<char16_t>(static_cast<uint8_t>(bytes[2 + 2 * i]) |
                                              (static_cast<uint8_t>(bytes[3 + 2 * i]) << 8)));
    return text;
}

CHelpDlg::CHelpDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("138");
    setWindowTitle(Tr("帮助"));
    setFixedSize(483, 317);
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName("135");
    m_text->setGeometry(10, 10, 462, 242);
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { color: rgb(50, 20, 0); background: rgb(230, 230, 240); }"));
    QString usage = UsageText();
    // Every CR LF pair becomes a single newline before the text is handed to the editor.
    usage.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_text->setPlainText(usage);
    auto* ok = new CButtonEx(Tr(kOkButton), this);
    ok->setObjectName("1");
    ok->setGeometry(195, 268, 92, 38);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void CHelpDlg::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The skin fills the whole dialog; the child widgets paint over it afterwards.
    PaintSkin(p, rect(), SkinPart::LeftThird);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("100");
    setWindowTitle(Tr("关于 Vellox"));
    // A layout sizes the box to its texts, so that no line is cut whatever the font.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 15, 16, 12);
    grid->setHorizontalSpacing(14);
    auto* icon = new QLabel(this);
    // The 32 x 32 icon is scaled to 30 x 30 and spans rows 0 to 2 of the first column, beside the
    // three text lines.
    icon->setPixmap(AppIcon().pixmap(30, 30));
    grid->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    const QString lines[] = {QStringLiteral("Vellox V3.0"), Tr("邮件碎片扫描恢复软件 for Outlook Express & Foxmail"),
                             Tr("逐个扇区找回邮件，从不写入待恢复的磁盘。")};
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(lines[i], this);
        label->setObjectName(QStringLiteral("line%1").arg(i));
        label->setTextFormat(Qt::PlainText);
        grid->addWidget(label, i, 1);
    }
    auto* ok = new QPushButton(Tr(kOkButton), this);
    ok->setObjectName("1");
    ok->setMinimumSize(75, 34);
    ok->setDefault(true);
    grid->addWidget(ok, 3, 0, 1, 2, Qt::AlignHCenter);
    grid->setRowMinimumHeight(3, 50);
    // With SetFixedSize the dialog takes its layout's size hint and cannot be resized by the user.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

QIcon AppIcon()
{
    // A transparent 32 x 32 pixmap holds a gradient rectangle, with two white lines running from
    // its top corners down to meet at (16, 17).
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    FillGradientRect(p, QRect(2, 6, 28, 20), QColor(60, 120, 200), QColor(20, 60, 130), 1);
    p.setPen(QPen(QColor(255, 255, 255), 2));
    p.drawLine(3, 7, 16, 17);
    p.drawLine(29, 7, 16, 17);
    return QIcon(pm);
}

} // namespace vellox::ui
