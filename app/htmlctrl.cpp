#include "app/htmlctrl.h"
#include "app/strings.h"

#include <QBuffer>
#include <QCursor>
#include <QDesktopServices>
#include <QImageReader>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>
#include <QUrl>

namespace vellox::ui {

namespace {

// Raster formats only: a vector format could itself refer to other files.
bool IsInlineImageFormat(const QByteArray& format)
{
    static const QByteArray kFormats[] = {"png", "jpeg", "jpg", "gif", "bmp"};
    for (const QByteArray& f : kFormats)
        if (format == f)
            return true;
    return false;
}

// An inline picture decoded with limits, so that a crafted header cannot make it take the memory.
QImage DecodeInlineImage(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(256); // MiB; 8192 x 8192 x 4 bytes
    if (!IsInlineImageFormat(reader.format()))
        return {};
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > CHtmlCtrl::kMaxInlineImageSide ||
        size.height() > CHtmlCtrl::kMaxInlineImageSide)
        return {};
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

} // namespace

CHtmlCtrl::CHtmlCtrl(QWidget* parent) : QTextBrowser(parent)
{
    setObjectName("1040");
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &CHtmlCtrl::OnAnchorClicked);
    connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this, &CHtmlCtrl::OnHighlighted);
}

void CHtmlCtrl::LoadHtmlText(const QString& html, InlinePartLookup inlineParts)
{
    m_inlineParts = std::move(inlineParts);
    m_hovered.clear();
    setHtml(html);
}

QImage CHtmlCtrl::PlaceholderImage()
{
    static const QImage image = [] {
        QImage img(16, 16, QImage::Format_ARGB32);
        img.fill(QColor(236, 236, 236));
        QPainter p(&img);
        p.setPen(QColor(176, 176, 176));
        p.drawRect(0, 0, 15, 15);
        p.drawLine(4, 4, 11, 11);
        p.drawLine(11, 4, 4, 11);
        return img;
    }();
    return image;
}

// The document asks here for every image, style sheet and frame it names. An empty answer would let the
// document read the name as a local file itself, so every answer is a value: the placeholder, an empty
// style sheet, an empty text. Nothing is opened, read or fetched, whatever the name (absolute or
// relative path, file:, http:, data:, a FIFO, a device).
QVariant CHtmlCtrl::loadResource(int type, const QUrl& name)
{
    switch (type) {
    case QTextDocument::ImageResource:
        if (name.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) == 0 && m_inlineParts) {
            if (const auto bytes = m_inlineParts(name.path(QUrl::FullyDecoded))) {
                const QImage image = DecodeInlineImage(*bytes);
                if (!image.isNull())
                    return image;
            }
        }
        return PlaceholderImage();
    case QTextDocument::StyleSheetResource:
        return QStringLiteral("/* not loaded */");
    default:
        return QString(QLatin1Char(' '));
    }
}

bool CHtmlCtrl::IsOfferedLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

QString CHtmlCtrl::RealAddress(const QUrl& url)
{
    return QString::fromLatin1(url.toEncoded());
}

void CHtmlCtrl::OnAnchorClicked(const QUrl& url)
{
    // A link to a place in the same document only scrolls.
    if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
        scrollToAnchor(url.fragment());
        return;
    }
    if (url.scheme().compare(QLatin1String("app"), Qt::CaseInsensitive) == 0) {
        if (m_appCommands)
            m_appCommands(url);
        return;
    }
    if (!IsOfferedLink(url)) {
        RefuseLink(url);
        return;
    }
    if (ConfirmOpenLink(url))
        OpenLink(url);
}

void CHtmlCtrl::OnHighlighted(const QUrl& url)
{
    m_hovered = url.isEmpty() ? QString() : RealAddress(url);
    if (m_hovered.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(QCursor::pos(), m_hovered, this);
}

bool CHtmlCtrl::ConfirmOpenLink(const QUrl& url)
{
    QMessageBox box(QMessageBox::Question, Tr(kLinkCaption), Tr(kLinkQuestion).arg(RealAddress(url)),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* open = box.addButton(Tr(kLinkOpen), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(Tr(kLinkCancel), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == open;
}

void CHtmlCtrl::OpenLink(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void CHtmlCtrl::RefuseLink(const QUrl& url)
{
    QMessageBox box(QMessageBox::Information, Tr(kLinkCaption), Tr(kLinkRefused).arg(RealAddress(url)),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    box.addButton(Tr(kOkButton), QMessageBox::AcceptRole);
    box.exec();
}

} // namespace vellox::ui
