// The preview pane never opens, reads or fetches anything a message names, shows cid: pictures from the
// message's own parts, and asks before a link is opened. Runs under QT_QPA_PLATFORM=offscreen.
//
// Every open() of this process is seen by the wrappers below; an open of a forbidden name is counted and
// refused, so that a fault shows as a failed row instead of a frozen test (a FIFO) or an exhausted
// machine (/dev/zero).
#include "app/htmlctrl.h"
#include "export/preview.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vellox::ui;

namespace {

// The wrappers refuse any resolved path containing this text, as well as the exact names /dev/zero
// and /etc/passwd.
constexpr const char* kForbiddenMark = "vellox-forbidden";

// Off until initTestCase, so opens made while starting up pass through. It is atomic because open
// can be called from any thread.
std::atomic<bool> g_watching{false};
std::mutex g_openedLock;
// Forbidden dereferences the pointer only while watching, and watching starts after main has made
// the vector.
std::vector<std::string>* g_opened = nullptr; // made in main, before any watching

// The name as the kernel would resolve it, relative names against the working folder.
std::string Absolute(int dirfd, const char* path)
{
    std::string p = path ? path : "";
    if (!p.empty() && p[0] == '/')
        return p;
    char buf[4096];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(buf, sizeof buf))
            return p;
        return std::string(buf) + "/" + p;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    // readlink does not add a terminator, so only n bytes are used. One byte of the buffer is held
    // back.
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return p;
    return std::string(buf, static_cast<size_t>(n)) + "/" + p;
}

// True when the open must not happen: it is counted and refused.
bool Forbidden(int dirfd, const char* path)
{
    if (!g_watching.load() || !path)
        return false;
    const std::string abs = Absolute(dirfd, path);
    // /dev/zero and /etc/passwd must match exactly. The mark may appear anywhere in the path.
    if (abs.find(kForbiddenMark) == std::string::npos && abs != "/dev/zero" && abs != "/etc/passwd")
        return false;
    // Opens can come from several threads, so the list is guarded.
    std::lock_guard<std::mutex> lock(g_openedLock);
    g_opened->push_back(abs);
    return true;
}

// RTLD_NEXT finds the next definition of the name after this program's own, which is the C
// library's.
template <typename F> F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The variadic mode exists only with O_CREAT or O_TMPFILE. It is read as int because of default
// argument promotion; otherwise 0 is used and nothing is read.
mode_t ModeArg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Swaps the list out, leaving it empty, so each call returns only the opens since the previous
// call.
std::vector<std::string> TakeOpened()
{
    std::lock_guard<std::mutex> lock(g_openedLock);
    std::vector<std::string> out;
    out.swap(*g_opened);
    return out;
}

} // namespace

extern "C" {
// The optional mode is read before anything else. A refused name fails with EACCES, as a
// permission error would. The real open is looked up once, on the first call, and gets the mode
// every time; it ignores the mode without O_CREAT or O_TMPFILE.
int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Forbidden(AT_FDCWD, path))
        return errno = EACCES, -1;
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}
int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Forbidden(AT_FDCWD, path))
        return errno = EACCES, -1;
    static auto real = Next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}
// The same as open, except that a relative name resolves against dirfd.
int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Forbidden(dirfd, path))
        return errno = EACCES, -1;
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Forbidden(dirfd, path))
        return errno = EACCES, -1;
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat64");
    return real(dirfd, path, flags, mode);
}
}

namespace {

// The pane as the main window uses it, recording what the document asked for and what a click did.
class Probe : public CHtmlCtrl {
public:
    QList<QUrl> asked;
    QList<QUrl> confirmed, opened, refused;
    bool answer = false;

    // Records every URL the document asks for, of any resource type, and then lets the pane
    // answer.
    QVariant loadResource(int type, const QUrl& url) override
    {
        asked << url;
        return CHtmlCtrl::loadResource(type, url);
    }

protected:
    // Records the request and answers with `answer` instead of showing a dialog.
    bool ConfirmOpenLink(const QUrl& url) override
    {
        confirmed << url;
        return answer;
    }
    void OpenLink(const QUrl& url) override { opened << url; }
    void RefuseLink(const QUrl& url) override { refused << url; }
};

// Lays out and paints the document, which is when pictures are asked for.
void Render(CHtmlCtrl& pane)
{
    // grab paints without the widget being shown, which forces layout and the picture requests.
    // processEvents then runs any queued work.
    pane.resize(500, 400);
    pane.grab();
    QCoreApplication::processEvents();
}

QByteArray Png(const QColor& color, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

// A point inside the first character of the document.
QPoint FirstCharPoint(CHtmlCtrl& pane)
{
    // Position 1 lies just after the first character. Moving 3 pixels left of its caret's centre
    // lands inside that character.
    QTextCursor c(pane.document());
    c.setPosition(1);
    return pane.cursorRect(c).center() - QPoint(3, 0);
}

} // namespace

class HtmlCtrlTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_cwd;
    // Listens on localhost; any connection to it counts as a fetch.
    QTcpServer m_server;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString d = m_dir.path();
        // Only "style.css" starts with "st" and gets CSS that sets red; the other two files get a
        // green PNG.
        for (const char* name : {"secret.png", "style.css", "page.html"}) {
            QFile f(d + "/" + kForbiddenMark + "-" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(name[0] == 's' && name[1] == 't' ? QByteArray("body { color: red; }")
                                                     : Png(Qt::green, 40, 40));
        }
        // The FIFO must be created, so the FIFO rows name a real pipe.
        QVERIFY(mkfifo(QFile::encodeName(d + "/" + kForbiddenMark + "-fifo").constData(), 0600) == 0);
        // Listens on a free port, which the rows read back.
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
        // The relative names of the rows resolve into the temporary folder.
        m_cwd = QDir::currentPath();
        QDir::setCurrent(d);

        // The wrappers really see the opens that Qt makes.
        g_watching = true;
        QFile probe(d + "/" + kForbiddenMark + "-secret.png");
        QVERIFY(!probe.open(QIODevice::ReadOnly));
        const auto seen = TakeOpened();
        QCOMPARE(seen.size(), size_t(1));
    }

    void cleanupTestCase()
    {
        g_watching = false;
        QDir::setCurrent(m_cwd);
    }

    void nothingNamedIsOpened_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("asks"); // whether the document asks for the resource at all
        const QString abs = m_dir.path() + "/" + kForbiddenMark;
        // The temporary folder's own name, so that "../leaf/" leads from inside the folder back
        // into it.
        const QString leaf = QDir(m_dir.path()).dirName();
        QTest::newRow("absolute path") << "<img src=\"" + abs + "-secret.png\">" << true;
        QTest::newRow("/etc/passwd") << "<img src=\"/etc/passwd\">" << true;
        QTest::newRow("file://") << "<img src=\"file://" + abs + "-secret.png\">" << true;
        QTest::newRow("relative path") << QString("<img src=\"%1-secret.png\">").arg(kForbiddenMark) << true;
        QTest::newRow("relative path upwards")
            << QString("<img src=\"../%1/%2-secret.png\">").arg(leaf, kForbiddenMark) << true;
        QTest::newRow("FIFO") << "<img src=\"" + abs + "-fifo\">" << true;
        QTest::newRow("/dev/zero") << "<img src=\"/dev/zero\">" << true;
        QTest::newRow("file:///dev/zero") << "<img src=\"file:///dev/zero\" width=10 height=10>" << true;
        QTest::newRow("CSS url() in style attribute")
            << "<div style=\"background-image: url(" + abs + "-secret.png)\">text</div>" << true;
        QTest::newRow("CSS url() in style element")
            << "<html><head><style>body { background-image: url(" + abs + "-secret.png) }</style></head>"
               "<body>text</body></html>" << true;
        QTest::newRow("CSS @import")
            << "<html><head><style>@import url(" + abs + "-style.css);</style></head><body>text</body></html>"
            << true;
        QTest::newRow("link rel=stylesheet without a type")
            << "<html><head><link rel=stylesheet href=\"" + abs + "-style.css\"></head><body>text</body></html>"
            << false;
        QTest::newRow("link rel=stylesheet")
            << "<html><head><link rel=stylesheet type=text/css href=\"" + abs +
                   "-style.css\"></head><body>text</body></html>"
            << true;
        QTest::newRow("table background")
            << "<table background=\"" + abs + "-secret.png\"><tr><td background=\"/dev/zero\">x</td></tr></table>"
            << true;
        QTest::newRow("body background") << "<body background=\"" + abs + "-fifo\">text</body>" << true;
        QTest::newRow("http://127.0.0.1 image")
            << QString("<p>x</p><img src=\"http://127.0.0.1:%1/pixel.png\">").arg(m_server.serverPort()) << true;
        QTest::newRow("http://127.0.0.1 style sheet")
            << QString("<html><head><link rel=stylesheet type=\"text/css\" href=\"http://127.0.0.1:%1/s.css\"></head>"
                       "<body>text</body></html>")
                   .arg(m_server.serverPort()) << true;
        QTest::newRow("data: URL is not decoded either") << "<img src=\"data:image/png;base64,iVBORw0KGgo=\">" << true;
        QTest::newRow("cid: without such a part") << "<img src=\"cid:missing@x\">" << true;
    }

    // Discards opens left by earlier rows, and answers every cid lookup with nothing. After
    // painting there must be no forbidden open and no connection within 20 ms.
    void nothingNamedIsOpened()
    {
        QFETCH(QString, html);
        QFETCH(bool, asks);
        TakeOpened();
        Probe pane;
        pane.LoadHtmlText(html, [](const QString&) { return std::optional<QByteArray>(); });
        Render(pane);
        const auto opened = TakeOpened();
        if (!opened.empty())
            qWarning("opened %zu times, first: %s", opened.size(), opened.front().c_str());
        QCOMPARE(opened.size(), size_t(0));
        QVERIFY(!m_server.waitForNewConnection(20));
        // The document did ask (so the row really names a resource), and every picture it got is the
        // placeholder.
        QCOMPARE(!pane.asked.isEmpty(), asks);
        for (const QUrl& u : pane.asked) {
            // Calls the base class directly. Going through Probe would append to `asked` while the
            // loop walks it.
            const QVariant v = pane.CHtmlCtrl::loadResource(QTextDocument::ImageResource, u);
            QCOMPARE(qvariant_cast<QImage>(v), CHtmlCtrl::PlaceholderImage());
        }
    }

    // A style sheet request gets a valid result, but not the file's contents.
    void styleSheetsAreEmpty()
    {
        Probe pane;
        const QVariant v = pane.loadResource(QTextDocument::StyleSheetResource,
                                             QUrl::fromLocalFile(m_dir.path() + "/" + kForbiddenMark + "-style.css"));
        QVERIFY(v.isValid());
        QVERIFY(!v.toString().contains("red"));
    }

    void cidImageFromTheMessageShows()
    {
        const QByteArray png = Png(QColor(200, 0, 0), 30, 20);
        QStringList looked;
        Probe pane;
        // The lookup receives the id as written after "cid:", with its letter case kept.
        pane.LoadHtmlText("<p>x</p><img src=\"cid:Logo.1@Example.ORG\"><p>y</p>", [&](const QString& id) {
            looked << id;
            return id == "Logo.1@Example.ORG" ? std::optional<QByteArray>(png) : std::nullopt;
        });
        Render(pane);
        QVERIFY(looked.contains("Logo.1@Example.ORG"));
        const QImage shown = qvariant_cast<QImage>(
            pane.document()->resource(QTextDocument::ImageResource, QUrl("cid:Logo.1@Example.ORG")));
        QCOMPARE(shown.size(), QSize(30, 20));
        // And it is really painted.
        const QImage screen = pane.grab().toImage();
        // The scan stops at the first pixel of exactly that red.
        bool red = false;
        for (int y = 0; y < screen.height() && !red; ++y)
            for (int x = 0; x < screen.width() && !red; ++x)
                red = screen.pixelColor(x, y) == QColor(200, 0, 0);
        QVERIFY(red);
    }

    void cidImagesThatCannotShow_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not a picture") << QByteArray("hello, world");
        // An SVG could itself name files; only raster formats are decoded.
        QTest::newRow("svg") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                                           "<image href=\"/etc/passwd\"/></svg>");
        // One pixel wider than the allowed side.
        QTest::newRow("too big") << Png(Qt::blue, CHtmlCtrl::kMaxInlineImageSide + 1, 1);
    }

    void cidImagesThatCannotShow()
    {
        QFETCH(QByteArray, bytes);
        Probe pane;
        pane.LoadHtmlText("<img src=\"cid:a@b\">", [&](const QString&) { return std::optional<QByteArray>(bytes); });
        Render(pane);
        QCOMPARE(qvariant_cast<QImage>(pane.document()->resource(QTextDocument::ImageResource, QUrl("cid:a@b"))),
                 CHtmlCtrl::PlaceholderImage());
    }

    // The part is found by its Content-ID without angle brackets, and its base64 body comes back
    // decoded into bytes that load as a 3×3 PNG.
    void cidLookupUsesTheMessageParts()
    {
        // The core lookup that the main window hands to the pane.
        const std::string png = Png(Qt::red, 3, 3).toBase64().toStdString();
        const std::string text = "From: a\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n--b\r\n"
                                 "Content-Type: text/html\r\n\r\n<img src=\"cid:p1@x\">\r\n--b\r\n"
                                 "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                                 "Content-ID: <p1@x>\r\n\r\n" +
                                 png + "\r\n--b--\r\n";
        const auto part = vellox::FindInlinePart(text, "p1@x");
        QVERIFY(part.has_value());
        QImage img;
        QVERIFY(img.loadFromData(reinterpret_cast<const uchar*>(part->data()), static_cast<int>(part->size())));
        QCOMPARE(img.size(), QSize(3, 3));
    }

    // `answer` is what the confirm returns, `offered` says whether confirmation is asked at all,
    // and `opens` says whether OpenLink runs. Only http, https and mailto are offered; everything
    // else is refused without asking.
    void linkClicks_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https, answered yes") << "https://example.org/a?b=1" << true << true << true;
        QTest::newRow("https, answered no") << "https://example.org/track?id=42" << false << true << false;
        QTest::newRow("http") << "http://example.org/" << true << true << true;
        QTest::newRow("mailto") << "mailto:someone@example.org" << true << true << true;
        QTest::newRow("file") << "file:///etc/passwd" << true << false << false;
        QTest::newRow("absolute path") << "/etc/passwd" << true << false << false;
        QTest::newRow("relative path") << "page.html" << true << false << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << true << false << false;
        QTest::newRow("ftp") << "ftp://example.org/x" << true << false << false;
    }

    void linkClicks()
    {
        QFETCH(QString, href);
        QFETCH(bool, answer);
        QFETCH(bool, offered);
        QFETCH(bool, opens);
        Probe pane;
        pane.answer = answer;
        // Escaped so that quotes in the address cannot break the attribute.
        pane.LoadHtmlText("<a href=\"" + href.toHtmlEscaped() + "\">Click here to read more</a>");
        pane.resize(500, 200);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        const QPoint at = FirstCharPoint(pane);
        // Moves away first, so the pane sees the pointer arrive on the link.
        QTest::mouseMove(pane.viewport(), QPoint(450, 150));
        QTest::mouseMove(pane.viewport(), at);
        const QUrl url(href);
        // The hover shows the address as RealAddress gives it.
        QCOMPARE(pane.HoveredLink(), CHtmlCtrl::RealAddress(url));
        QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, at);
        // Exactly one of confirmed and refused holds the URL. opened holds it only for an offered
        // link answered yes.
        QCOMPARE(pane.confirmed, offered ? QList<QUrl>{url} : QList<QUrl>{});
        QCOMPARE(pane.refused, offered ? QList<QUrl>{} : QList<QUrl>{url});
        QCOMPARE(pane.opened, opens ? QList<QUrl>{url} : QList<QUrl>{});
    }

    void linkDialogShowsTheRealAddressAndDefaultsToNo()
    {
        // The text of the link pretends to go to a bank; the dialog shows where it really goes.
        class Opener : public CHtmlCtrl {
        public:
            QList<QUrl> opened;
            // Exposes the protected confirm, so the real message box is shown.
            bool Confirm(const QUrl& u) { return ConfirmOpenLink(u); }

        protected:
            void OpenLink(const QUrl& u) override { opened << u; }
        } pane;
        const QUrl url("https://tracker.example.net/o?m=12345");
        QString shownText, defaultText;
        QStringList buttons;
        // Runs inside the box's modal loop. If no modal box is up after 50 ms, nothing is recorded
        // and the checks below fail.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            shownText = box->text();
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            if (box->defaultButton())
                defaultText = box->defaultButton()->text();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        // Escape counts as No.
        QVERIFY(!pane.Confirm(url));
        QVERIFY(shownText.contains("https://tracker.example.net/o?m=12345"));
        // The text names the buttons that stand under it.
        QCOMPARE(buttons.size(), 2);
        for (const QString& b : buttons)
            QVERIFY2(shownText.contains(QString("“%1”").arg(b)), qPrintable(b));
        QCOMPARE(defaultText, QString("取消"));
    }

    void hoverShowsTheAddressAndLeavingClearsIt()
    {
        Probe pane;
        pane.LoadHtmlText("<p><a href=\"https://example.org/x\">link</a></p><p>&nbsp;</p><p>&nbsp;</p>");
        pane.resize(400, 200);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QTest::mouseMove(pane.viewport(), FirstCharPoint(pane));
        QCOMPARE(pane.HoveredLink(), QString("https://example.org/x"));
        QTest::mouseMove(pane.viewport(), QPoint(300, 150));
        // Moving onto empty space clears the shown address.
        QCOMPARE(pane.HoveredLink(), QString());
    }
};

int main(int argc, char** argv)
{
    // Made before QApplication and before any open is watched.
    g_opened = new std::vector<std::string>;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Stops Qt from looking for "@2x" variants of image files.
    qputenv("QT_HIGHDPI_DISABLE_2X_IMAGE_LOADING", "1");
    QApplication app(argc, argv);
    HtmlCtrlTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "htmlctrl_test.moc"
