// The custom controls' drawing rules in tables, and the controls driven like a user would: heading
// clicks, a splitter drag, a search over a filled list.
#include "app/maillistmodel.h"
#include "app/searchdlg.h"
#include "app/helpdlg.h"
#include "app/velloxdlg.h"
#include "controls/buttonex.h"
#include "controls/drawing.h"
#include "controls/hyperlink.h"
#include "controls/listctrlex.h"
#include "controls/progresswnd.h"
#include "controls/splitter.h"
#include "mime/charset.h"
#include "scan/mailitem.h"
#include "scan/scanhost.h"
#include "scan/scanrun.h"
#include "source/disk.h"

#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace vellox;
using namespace vellox::ui;

namespace {

// The main window with its search prompt replaced: each call to AskSearchText counts itself and
// returns whatever `answer` holds, so a test sets `answer` and then calls OnFind with no dialog
// shown.
class SearchingDlg : public CVelloxDlg {
public:
    // nullopt plays a cancelled prompt, an empty QString an empty entry.
    std::optional<QString> answer;
    int asked = 0;

protected:
    std::optional<QString> AskSearchText(const QString&) override
    {
        ++asked;
        return answer;
    }
};

// The returned vector owns the records; callers hand out raw pointers to a model, so the vector
// must outlive that model. Only sender, recipient and subject are set on each record.
std::vector<std::unique_ptr<tagMailItem>> MakeRecords(const std::vector<std::array<const char16_t*, 4>>& rows)
{
    std::vector<std::unique_ptr<tagMailItem>> v;
    for (const auto& r : rows) {
        auto m = std::make_unique<tagMailItem>();
        m->SetFromText(r[0]);
        m->SetToText(r[1]);
        m->SetSubjectText(r[2]);
        v.push_back(std::move(m));
    }
    return v;
}

// Messages planted in an image file and scanned into the window's scan context: a record keeps no body,
// so the search reads each body again from the file. Rows: sender, recipient, subject, body.
std::vector<tagMailItem*> ScanMessages(ScanContext& ctx, const std::string& path,
                                       const std::vector<std::array<const char*, 4>>& rows)
{
    // 1024 zero bytes come first, so the first message does not start at offset 0.
    std::string image(1024, '\0');
    for (const auto& r : rows) {
        image += std::string("Received: from mx.example.org by mail.example.com; Tue, 15 Nov 2009 08:12:31 +0800\r\n") +
                 "From: " + r[0] + "\r\nTo: " + r[1] + "\r\nSubject: " + r[2] +
                 "\r\nDate: Tue, 15 Nov 2009 08:12:31 +0800\r\n\r\n" + r[3] + "\r\n";
        // Pads to the next multiple of 512 and then adds 1024 zeros. Each message therefore starts
        // on a 512-byte boundary behind a zero gap. Example: 1024 + 300 = 1324 bytes rounds up to
        // 1536, and adding 1024 gives 2560.
        image.resize((image.size() + 511) / 512 * 512 + 1024, '\0');
    }
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // opened again below.
    std::ofstream(path, std::ios::binary) << image;
    // The context keeps the path so that later body lookups can find the file.
    ctx.SetSource(path);
    CDisk disk;
    // On failure the result is empty, and the caller's count check then fails.
    if (!disk.Open(path))
        return {};
    IScanHost host;
    RunScan(ctx, disk, host);
    // The pointers belong to the context, so they stay valid only while the dialog that owns it
    // lives.
    return ctx.Records().All();
}

} // namespace

class ControlsTest : public QObject {
    Q_OBJECT
private slots:
    // Each row is {width, region corner, frame corner}. For example, a width of 60 gives 5 and 6,
    // while 45 gives 4 for both.
    void cornerSizes()
    {
        const int cases[][3] = {{20, 3, 3}, {60, 5, 6}, {100, 5, 7}, {29, 3, 3}, {45, 4, 4}};
        for (const auto& c : cases) {
            QCOMPARE(ButtonRegionCorner(c[0]), c[1]);
            QCOMPARE(ButtonFrameCorner(c[0]), c[2]);
        }
    }

    // A disabled button gets grey colours and no offset even with Hover and focus set. Hover moves
    // the text up and left by one pixel, and Pressed moves it down and right.
    void buttonColoursPerState()
    {
        struct Row {
            bool enabled;
            ButtonState state;
            bool focus;
            QColor bottom, text;
            QPoint offset;
        } rows[] = {
            {false, ButtonState::Hover, true, QColor(200, 200, 200), QColor(250, 250, 250), {0, 0}},
            {true, ButtonState::Hover, false, QColor(250, 200, 200), QColor(130, 130, 255), {-1, -1}},
            {true, ButtonState::Pressed, true, QColor(150, 100, 200), QColor(30, 130, 0), {1, 1}},
            {true, ButtonState::Normal, true, QColor(230, 230, 100), QColor(130, 130, 255), {0, 0}},
            {true, ButtonState::Normal, false, QColor(235, 235, 235), QColor(0, 0, 0), {0, 0}},
        };
        for (const auto& r : rows) {
            const ButtonLook l = ButtonLookFor(r.enabled, r.state, r.focus);
            QCOMPARE(l.bottom, r.bottom);
            QCOMPARE(l.text, r.text);
            QCOMPARE(l.textOffset, r.offset);
        }
    }

    // Pins the exact pixel points. The up arrow has three light points and two dark ones, and the
    // down arrow has the reverse.
    void sortArrowPoints()
    {
        const ArrowLines up = SortArrowLines(100, 20, 8, true);
        QCOMPARE(up.light, (QVector<QPoint>{{84, 7}, {88, 12}, {78, 12}}));
        QCOMPARE(up.dark, (QVector<QPoint>{{79, 11}, {84, 6}}));
        const ArrowLines down = SortArrowLines(100, 20, 8, false);
        QCOMPARE(down.light, (QVector<QPoint>{{88, 7}, {83, 13}}));
        QCOMPARE(down.dark, (QVector<QPoint>{{83, 12}, {79, 7}, {88, 7}}));
    }

    // An empty string comes first when ascending and not when descending. The comparison is by
    // code unit: 'B' (0x42) precedes 'a' (0x61), and 'z' precedes any CJK character. Dates written
    // year first sort in time order as plain text.
    void sortOrderIsOrdinalWithEmptyFirst()
    {
        QVERIFY(SortsBefore("", "a", true));
        QVERIFY(!SortsBefore("", "a", false));
        QVERIFY(SortsBefore("B", "a", true)); // ordinal: capitals before small letters
        QVERIFY(SortsBefore("2009-01-02", "2009-11-01", true));
        QVERIFY(SortsBefore("z", QString::fromUtf8("中"), true));
    }

    // Text is split at CRLF, but a leading CRLF leaves it as one unsplit line. The busy block's
    // position is not monotonic: step 12 lands at 20, left of step 2 at 53.
    void progressLinesAndBusyBlock()
    {
        QCOMPARE(ProgressLines("a\r\nb"), (QStringList{"a", "b"}));
        QCOMPARE(ProgressLines("\r\nb"), QStringList{"\r\nb"});
        QCOMPARE(ProgressLines("one line"), QStringList{"one line"});
        QCOMPARE(BusyBlockLeft(0, 300), 0);
        QCOMPARE(BusyBlockLeft(1, 300), 26);
        QCOMPARE(BusyBlockLeft(2, 300), 53);
        QCOMPARE(BusyBlockLeft(12, 300), 20);
        QCOMPARE(BusyBlockColor(4), QColor(110, 110, 250));
    }

    // Arguments are row count, selected row, text and row reader. The search starts after the
    // selected row and wraps round, so the selected row is tried last. A selection equal to the
    // row count starts at row 0, and -1 means no match.
    void searchPasses()
    {
        const QStringList texts = {"alice", "bob", "carol", "bob again"};
        auto text = [&](int r) -> std::optional<QString> { return texts[r]; };
        QCOMPARE(FindNextRow(4, 0, "bob", text), 1);
        QCOMPARE(FindNextRow(4, 2, "bob", text), 3);
        QCOMPARE(FindNextRow(4, 4, "alice", text), 0); // last row selected: starts again at row 0
        QCOMPARE(FindNextRow(4, 2, "bob again", text), 3);
        QCOMPARE(FindNextRow(4, 1, "carol", text), 2);
        QCOMPARE(FindNextRow(4, 2, "alice", text), 0);  // second pass
        QCOMPARE(FindNextRow(4, 3, "carol", text), 2);  // the selected row is tested last
        QCOMPARE(FindNextRow(4, 0, "dave", text), -1);
        // A row without a record ends its pass.
        auto gap = [&](int r) -> std::optional<QString> {
            if (r == 1)
                return std::nullopt;
            return texts[r];
        };
        // Row 1 has no record, so both passes stop there. Row 2 ("carol") is never reached.
        QCOMPARE(FindNextRow(4, 0, "carol", gap), -1);
        // Only A to Z are lowered; Ä and CJK characters pass through unchanged.
        QCOMPARE(LowerAsciiLetters(QString::fromUtf8("ÄBC中")), QString::fromUtf8("Äbc中"));
    }

    void headingClicksSortAndFlip()
    {
        // One sender is empty, to check that empty values sort first. Column 1 shows the sender
        // and column 3 the subject.
        auto records = MakeRecords({{u"b", u"", u"x", u""}, {u"", u"", u"y", u""}, {u"a", u"", u"z", u""}});
        MailListModel model;
        std::vector<tagMailItem*> rows;
        for (auto& r : records)
            rows.push_back(r.get());
        model.SetRecords(rows);
        CListCtrlEx list(true);
        list.setModel(&model);
        list.resize(600, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // Clicks at y = 5 in the middle of the column's section, in the header's viewport
        // coordinates.
        auto clickHeading = [&](int column) {
            const int x = list.Header()->sectionViewportPosition(column) + list.Header()->sectionSize(column) / 2;
            QTest::mouseClick(list.Header()->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
        };
        clickHeading(1);
        QCOMPARE(list.Header()->SortColumn(), 1);
        QVERIFY(list.Header()->Ascending());
        // The model itself is reordered, so model rows reflect the sort and not just the view.
        QCOMPARE(model.index(0, 1).data().toString(), QString(""));
        QCOMPARE(model.index(2, 1).data().toString(), QString("b"));
        // A second click on the same heading reverses the order. A click on another heading starts
        // ascending again.
        clickHeading(1);
        QVERIFY(!list.Header()->Ascending());
        QCOMPARE(model.index(0, 1).data().toString(), QString("b"));
        QCOMPARE(model.index(2, 1).data().toString(), QString(""));
        clickHeading(3);
        QCOMPARE(list.Header()->SortColumn(), 3);
        QVERIFY(list.Header()->Ascending());
        QCOMPARE(model.index(0, 3).data().toString(), QString("x"));
        list.ForgetSort();
        // After ForgetSort no column is marked as sorted.
        QCOMPARE(list.Header()->SortColumn(), -1);
    }

    void splitterDragKeepsTheLimits()
    {
        CVelloxDlg d;
        d.resize(1000, 700);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QSplitter* split = d.SplitterX();
        QSplitterHandle* handle = split->handle(1);
        const int before = split->sizes()[0];
        // Presses at the handle's centre, sends one move that carries the held left button, then
        // releases at the new point.
        auto drag = [&](int dx) {
            const QPoint start = handle->rect().center();
            QTest::mousePress(handle, Qt::LeftButton, {}, start);
            QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(dx, 0)),
                             handle->mapToGlobal(QPointF(start + QPoint(dx, 0))), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(handle, &move);
            QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(dx, 0));
        };
        drag(60);
        // A 60-pixel drag to the right widens the left pane by exactly 60.
        QCOMPARE(split->sizes()[0], before + 60);
        // Far to the left: the left column keeps at least 200 pixels.
        drag(-2000);
        QCOMPARE(split->sizes()[0], 200);
        // Far to the right: the right column keeps at least 300 pixels.
        drag(3000);
        QVERIFY(split->sizes()[1] >= 300);
        QVERIFY(d.MailList()->height() >= 100);

        // Escape and a right-button press end a drag at the position reached.
        const int at = split->sizes()[0];
        const QPoint start = handle->rect().center();
        for (int way : {0, 1}) {
            const int from = split->sizes()[0];
            QTest::mousePress(handle, Qt::LeftButton, {}, start);
            QMouseEvent move(QEvent::MouseMove, QPointF(start - QPoint(40, 0)),
                             handle->mapToGlobal(QPointF(start - QPoint(40, 0))), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(handle, &move);
            if (way == 0)
                QTest::keyClick(handle, Qt::Key_Escape);
            else
                QTest::mousePress(handle, Qt::RightButton, {}, start - QPoint(40, 0));
            // The position reached is kept and not rolled back to where the drag began.
            QCOMPARE(split->sizes()[0], from - 40);
            // The handle is the project's CSplitterHandle; its drag state must be cleared after
            // either way of ending.
            QVERIFY(!static_cast<CSplitterHandle*>(handle)->Dragging());
        }
        QCOMPARE(split->sizes()[0], at - 80);
    }

    void searchOnAFilledList()
    {
        InitEncodeTypes();
        QTemporaryDir dir;
        SearchingDlg d;
        const std::vector<tagMailItem*> rows =
            ScanMessages(d.Context(), dir.filePath("search.img").toStdString(),
                         {{"alice@x", "bob@y", "Hello", "first body"},
                          {"carol@x", "dave@y", "中文主题", "second"},
                          {"erin@x", "frank@y", "Report", "third BODY text"}});
        // Three planted messages must give three records.
        QCOMPARE(rows.size(), size_t(3));
        d.show();
        d.MailModel()->SetRecords(rows); // shown newest first: erin, carol, alice
        d.answer = QString("BODY");
        // No row is selected yet, and erin at row 0 matches. The search ignores case, since "BODY"
        // also finds alice's "first body".
        d.OnFind();
        QCOMPARE(d.MailList()->currentIndex().row(), 0); // erin: "third body text"
        d.OnFind();
        // From row 0, carol's row 1 ("second") does not match, so row 2 is next.
        QCOMPARE(d.MailList()->currentIndex().row(), 2); // alice: "first body"
        d.OnFind();
        QCOMPARE(d.MailList()->currentIndex().row(), 0); // wraps around
        // The last search text is read through the class, not the instance.
        QCOMPARE(CVelloxDlg::LastSearchText(), QString("BODY"));
        // Across the joined fields: the end of the sender and the start of the recipient.
        d.answer = QString("x" "dave");
        d.OnFind();
        QCOMPARE(d.MailList()->currentIndex().row(), 1);
        d.answer = QString::fromUtf8("中文");
        d.OnFind();
        // The search starts after row 1, finds no match in rows 2 and 0, and returns row 1, which
        // is tried last. This shows the CJK subject was decoded.
        QCOMPARE(d.MailList()->currentIndex().row(), 1);
        // Cancel and an empty text change nothing.
        d.answer = std::nullopt;
        d.OnFind();
        d.answer = QString();
        d.OnFind();
        // Neither the nullopt answer nor the empty one moves the selection or replaces the
        // remembered text.
        QCOMPARE(d.MailList()->currentIndex().row(), 1);
        QCOMPARE(CVelloxDlg::LastSearchText(), QString::fromUtf8("中文"));
        d.MailModel()->Clear();
    }

    void linkColoursAndVisitedState()
    {
        // The hook captures nothing, so it records the URL in a static. Returning true reports
        // that the open succeeded.
        static QUrl opened;
        CHyperLink::s_openUrl = [](const QUrl& u) {
            opened = u;
            return true;
        };
        // With empty text, the link shows its URL as text and tooltip.
        CHyperLink link("", "https://vellox.example.org/");
        link.resize(200, 20);
        link.show();
        QVERIFY(QTest::qWaitForWindowExposed(&link));
        // A leave event first puts the link in its resting state (colour 0,0,238) before hover is
        // tried.
        QEvent away(QEvent::Leave);
        QApplication::sendEvent(&link, &away);
        QCOMPARE(link.text(), QString("https://vellox.example.org/"));
        QCOMPARE(link.toolTip(), QString("https://vellox.example.org/"));
        QCOMPARE(link.CurrentColor(), QColor(0, 0, 238));
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&link, &enter);
        // Hovering turns the link red and underlines it; leaving removes the underline.
        QCOMPARE(link.CurrentColor(), QColor(255, 0, 0));
        QVERIFY(link.font().underline());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&link, &leave);
        QVERIFY(!link.font().underline());
        QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(opened, QUrl("https://vellox.example.org/"));
        QVERIFY(link.Visited());
        // After a click the link counts as visited and takes the visited colour.
        QCOMPARE(link.CurrentColor(), QColor(85, 26, 139));
    }

    void helpShowsTheUsageText()
    {
        const QString usage = CHelpDlg::UsageText();
        QVERIFY(usage.startsWith(QString::fromUtf8("使用方法：")));
        // The usage steps are numbered 1。 to 7。, and no 8。 exists.
        for (const char* p : {"1。", "2。", "3。", "4。", "5。", "6。", "7。"})
            QVERIFY(usage.contains(QString::fromUtf8(p)));
        QVERIFY(!usage.contains(QString::fromUtf8("8。")));
        CHelpDlg help;
        QVERIFY(help.TextBox()->toPlainText().startsWith(QString::fromUtf8("使用方法：")));
        // Lines wrap at the window's width, and the help names the picker's button as it reads.
        QCOMPARE(help.TextBox()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(usage.contains("按“确认”"));
        QVERIFY(!usage.contains("按“确定”"));
        // The help window's own button reads 确定.
        const auto buttons = help.findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons[0]->text(), QString("确定"));
    }

    // A menu that opens over a button takes the mouse without a leave event; the hover look goes all the
    // same, and so it does when the button is turned off or its window loses the mouse.
    void hoverLookClearsWhenAMenuTakesTheMouse()
    {
        QWidget w;
        w.resize(300, 200);
        auto* b = new CButtonEx("保存", &w);
        b->setGeometry(10, 10, 80, 40);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.activateWindow();
        // Puts the real pointer on the button, so it agrees with the synthetic enter event.
        QCursor::setPos(b->mapToGlobal(QPoint(20, 20)));
        QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), b->mapToGlobal(QPointF(20, 20)));
        QApplication::sendEvent(b, &enter);
        QCOMPARE(b->MouseState(), ButtonState::Hover);
        QMenu menu(&w);
        menu.addAction("eml");
        menu.popup(b->mapToGlobal(QPoint(0, b->height())));
        // The menu takes the mouse asynchronously, so the check retries for up to 2000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(b->MouseState(), ButtonState::Normal, 2000);
        menu.close();
        QApplication::sendEvent(b, &enter);
        QCOMPARE(b->MouseState(), ButtonState::Hover);
        // Turning the button off also drops the hover look.
        b->setEnabled(false);
        QCOMPARE(b->MouseState(), ButtonState::Normal);
    }

    void aboutBoxShowsItsWholeText()
    {
        CAboutDlg about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // Exactly three labels have names starting with "line".
        const auto labels = about.findChildren<QLabel*>(QRegularExpression("^line"));
        QCOMPARE(labels.size(), 3);
        QVERIFY(labels[1]->text().endsWith("& Foxmail"));
        for (QLabel* l : labels) {
            // Each label is at least as wide as its text's advance and lies inside the dialog.
            QVERIFY2(l->width() >= l->fontMetrics().horizontalAdvance(l->text()), qPrintable(l->text()));
            QVERIFY(about.rect().contains(l->geometry()));
        }
    }
};

int main(int argc, char** argv)
{
    // Set before QApplication is built, because the platform is chosen at construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ControlsTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "controls_test.moc"
