// The preview pane: shows a found message's HTML without running scripts and without opening, reading or
// fetching anything the message names. Every resource the document asks for gets a fixed placeholder;
// only a cid: image is served, from the message's own parts, decoded and bounded in size. A click on a
// link asks first, showing the real address, and only http, https and mailto links are ever offered.
#pragma once

#include <QTextBrowser>
#include <functional>
#include <optional>

namespace vellox::ui {

class CHtmlCtrl : public QTextBrowser {
    Q_OBJECT
public:
    // Resolves the id of a cid: reference (without "cid:") to the decoded bytes of the message's own part.
    using InlinePartLookup = std::function<std::optional<QByteArray>(const QString& contentId)>;

    // The largest inline picture shown, in pixels per side; a bigger one shows as the placeholder.
    static constexpr int kMaxInlineImageSide = 8192;

    explicit CHtmlCtrl(QWidget* parent = nullptr);
    // Shows `html`; `inlineParts` (may be empty) serves its cid: images until the next call.
    void LoadHtmlText(const QString& html, InlinePartLookup inlineParts = {});
    QVariant loadResource(int type, const QUrl& name) override;

    // The picture every refused image is shown as: 16 x 16 pixels, the same for every message.
    static QImage PlaceholderImage();
    // The only links a click may open.
    static bool IsOfferedLink(const QUrl& url);
    // The address under the mouse pointer ("" when none), also shown as a tool tip.
    [[nodiscard]] QString HoveredLink() const { return m_hovered; }
    // The address as the link dialog shows it: encoded, so that look-alike characters cannot disguise it.
    static QString RealAddress(const QUrl& url);
    // A link whose scheme is app: is a command of the window (the attachment line's 另存为), never opened
    // and never refused aloud: it goes to `handler`, which ignores what it does not know.
    using AppCommandHandler = std::function<void(const QUrl& url)>;
    void SetAppCommandHandler(AppCommandHandler handler) { m_appCommands = std::move(handler); }

protected:
    // Asks whether to open an offered link; the dialog names the real address. Overridden by tests.
    virtual bool ConfirmOpenLink(const QUrl& url);
    virtual void OpenLink(const QUrl& url);
    // Says that a link of another kind (file:, javascript:, a relative path, ...) is not opened.
    virtual void RefuseLink(const QUrl& url);

private:
    void OnAnchorClicked(const QUrl& url);
    void OnHighlighted(const QUrl& url);

    InlinePartLookup m_inlineParts;
    AppCommandHandler m_appCommands;
    QString m_hovered;
};

} // namespace vellox::ui
