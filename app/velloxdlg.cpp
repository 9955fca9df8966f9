#include "app/velloxdlg.h"
#include "app/copykeyer.h"
#include "app/datadlg.h"
#include "app/guihost.h"
#include "app/scancontroller.h"
#include "app/helpdlg.h"
#include "app/bodysearch.h"
#include "app/searchdlg.h"
#include "app/htmlctrl.h"
#include "app/maillistmodel.h"
#include "app/strings.h"
#include "controls/sourcemap.h"
#include "controls/buttonex.h"
#include "controls/hyperlink.h"
#include "controls/listctrlex.h"
#include "controls/progresswnd.h"
#include "controls/skin.h"
#include "controls/splitter.h"
#include "export/attachments.h"
#include "export/preview.h"
#include "export/reread.h"
#include "export/storeeml.h"
#include "export/writers.h"
#include "mime/charset.h"
#include "scan/mailitem.h"
#include "scan/pststore.h"
#include "scan/scanrun.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QUuid>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include <functional>

namespace vellox::ui {

namespace {

// Dialog units of the window template ("宋体" 9 pt) in pixels.
constexpr double kDluX = 1.5;
constexpr double kDluY = 1.5;
constexpr int kProgressScale = 10000;
// A title bar and borders, for the time before the window manager says how large they are.
constexpr int kGuessFrameWidth = 10;
constexpr int kGuessFrameHeight = 40;

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

QString Arg(const char* text, const QString& a)
{
    return Tr(text).arg(a);
}

constexpr uint64_t kSectorBytes = 512;

// "48.0 KB", "512.0 MB", "1.2 GB": sizes of sources and of what was read.
QString FormatBytes(uint64_t bytes)
{
    const double mb = static_cast<double>(bytes) / 1048576.0;
    if (mb >= 1024.0)
        return QStringLiteral("%1 GB").arg(mb / 1024.0, 0, 'f', 1);
    if (mb >= 1.0)
        return QStringLiteral("%1 MB").arg(mb, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
}

// "00:04:31"; "--:--:--" while it cannot be told.
QString FormatDuration(double seconds)
{
    if (!(seconds >= 0) || seconds > 359999)
        return QStringLiteral("--:--:--");
    const auto s = static_cast<qint64>(seconds + 0.5);
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString Percent(double fraction)
{
    return QString::number(100.0 * fraction, 'f', 1);
}

// The left column under the splitter: the tree, and the contact block at the bottom, each line 15 pixels
// high and 4 pixels apart, the last one 15 pixels above the column's end.
class LeftColumn : public QWidget {
public:
    using QWidget::QWidget;
    QWidget* tree = nullptr;
    QLabel* lines[5] = {};

protected:
    void resizeEvent(QResizeEvent*) override
    {
        const int w = width(), h = height();
        if (tree)
            tree->setGeometry(0, 0, w, std::max(0, h - 110));
        for (int i = 0; i < 5; ++i)
            if (lines[i])
                lines[i]->setGeometry(0, h - 91 + 19 * i, w, 15);
    }
};

// The widest node of the tree with its indentation and icon, as the tree draws it.
int TreeTextWidth(QTreeWidget* tree)
{
    int widest = 0;
    const QFontMetrics fm(tree->font());
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
        const int text = fm.horizontalAdvance(item->text(0));
        const int icon = item->icon(0).isNull() ? 0 : tree->iconSize().width() + 6;
        widest = std::max(widest, (depth + (tree->rootIsDecorated() ? 1 : 0)) * tree->indentation() + icon + text + 8);
        if (item->isExpanded())
            for (int i = 0; i < item->childCount(); ++i)
                walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return widest;
}

} // namespace

QString& CVelloxDlg::LastSearchText()
{
    static QString text;
    return text;
}

CVelloxDlg::CVelloxDlg(QWidget* parent)
    : QDialog(parent), m_host(std::make_unique<GuiHost>(this)), m_scan(std::make_unique<ScanController>(m_host.get())),
      m_save(std::make_unique<SaveController>()),
      m_linkToken(QUuid::createUuid().toString(QUuid::Id128).toStdU16String())
{
    // Keys come back on the keyer's thread; the window takes them on its own.
    QPointer<CVelloxDlg> self = this;
    m_keyer = std::make_unique<CopyKeyer>([self](uint64_t generation, const MailItemPtr& record, const CopyKey& key) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, record, key] {
                if (self)
                    self->OnCopyKey(generation, record, key);
            },
            Qt::QueuedConnection);
    });
    InitEncodeTypes();
    setWindowTitle(Tr(kCaption));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    FitMinimumToScreen();
    resize(static_cast<int>(526 * kDluX), static_cast<int>(367 * kDluY));

    setWindowIcon(AppIcon());
    auto button = [this](int id, const char* text, QRect r) {
        auto* b = new CButtonEx(Tr(text), this);
        b->setObjectName(QString::number(id));
        b->setGeometry(r);
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    m_btnSave = button(133, kSave, Dlu(6, 7, 37, 33));
    m_btnData = button(134, kData, Dlu(46, 7, 37, 33));
    m_btnHelp = button(148, kHelp, Dlu(86, 7, 37, 33));
    m_btnFind = button(138, kFind, Dlu(166, 7, 37, 33));
    m_btnStop = button(135, kStop, Dlu(482, 7, 37, 33));
    m_btnSave->setEnabled(false);
    m_btnStop->setEnabled(false);
    m_btnSave->setToolTip(Tr(kTipSave));
    m_btnData->setToolTip(Tr(kTipData));
    m_btnHelp->setToolTip(Tr(kTipHelp));
    m_btnFind->setToolTip(Tr(kTipFind));
    m_btnStop->setToolTip(Tr(kTipStop));
    // Each key does what its button does, and only while the button can be pressed.
    auto key = [this](const QKeySequence& seq, QPushButton* button, auto action) {
        auto* shortcut = new QShortcut(seq, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, button, action] {
            if (button->isEnabled() && button->isVisible())
                (this->*action)();
        });
    };
    key(QKeySequence(Qt::CTRL | Qt::Key_S), m_btnSave, &CVelloxDlg::OnSaveButton);
    key(QKeySequence(Qt::Key_F5), m_btnData, &CVelloxDlg::OnDataButton);
    key(QKeySequence(Qt::Key_F1), m_btnHelp, &CVelloxDlg::OnHelp);
    key(QKeySequence(Qt::CTRL | Qt::Key_F), m_btnFind, &CVelloxDlg::OnFind);
    key(QKeySequence(Qt::Key_F3), m_btnFind, &CVelloxDlg::OnFindNext);
    // Esc (停止) is taken in eventFilter, where a splitter drag gets it first.

    m_progress = new CProgressWnd(this);
    m_progress->setObjectName("1029");
    m_progress->setGeometry(Dlu(210, 14, 267, 23));
    m_progress->setRange(0, 0);
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_sourceMap = new CSourceMap(this);
    m_sourceMap->setObjectName("sourcemap");
    connect(m_sourceMap, &CSourceMap::MarkClicked, this,
            [this](const void* key) { SelectRecord(static_cast<const tagMailItem*>(key)); });

    // 322 splits the left column from the right one, 323 the list from the preview.
    m_splitX = new CSplitterEx(Qt::Horizontal, this);
    m_splitX->setObjectName("322");
    auto* left = new LeftColumn(m_splitX);
    m_leftColumn = left;
    left->setMinimumWidth(200);
    m_splitY = new CSplitterEx(Qt::Vertical, m_splitX);
    m_splitY->setObjectName("323");
    m_splitY->setMinimumWidth(300);
    m_splitX->addWidget(left);
    m_splitX->addWidget(m_splitY);
    m_splitX->setStretchFactor(0, 0);
    m_splitX->setStretchFactor(1, 1);

    m_tree = new QTreeWidget(left);
    left->tree = m_tree;
    m_tree->setObjectName("1030");
    m_tree->setHeaderHidden(true);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->setWindowIcon(AppIcon());
    m_tree->setIconSize(QSize(16, 16));
    m_folders = std::make_unique<FolderModel>(m_tree);

    m_model = new MailListModel(this);
    m_model->copiesOf = [this](const tagMailItem* m) { return m_folders->CopyCount(m); };
    m_list = new CListCtrlEx(true, m_splitY);
    m_list->setObjectName("1031");
    m_list->setModel(m_model);
    m_list->setMinimumHeight(100);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The marks, the date, the copies and the location take what their texts need, the sender a fair share
    // (widened to its texts as rows come), and the subject all the width that is left.
    {
        const QFontMetrics fm(m_list->font());
        const int pad = 2 * fm.horizontalAdvance(QLatin1Char('M'));
        m_list->header()->setStretchLastSection(false);
        m_list->header()->setSectionResizeMode(MailListModel::kSubject, QHeaderView::Stretch);
        m_list->setColumnWidth(MailListModel::kMarks, fm.horizontalAdvance(QStringLiteral("!&")) + pad);
        m_list->setColumnWidth(MailListModel::kFrom, 140);
        m_list->setColumnWidth(MailListModel::kDate, fm.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + pad);
        // A heading's text needs a box of 60 pixels inside its margins, or the header draws it at its far left.
        m_list->setColumnWidth(MailListModel::kCopies,
                               std::max(fm.horizontalAdvance(Tr(kCopiesHeader)) + pad,
                                        60 + 4 * fm.horizontalAdvance(QLatin1Char(' ')) + 2));
        m_list->setColumnWidth(MailListModel::kLocation, fm.horizontalAdvance(QStringLiteral("0000.eml（已删除）")));
        // Shown once the file systems of a source were read and tell where some message lies.
        m_list->setColumnHidden(MailListModel::kLocation, true);
    }
    m_previewBox = new QWidget(m_splitY);
    m_previewBox->setMinimumHeight(100);
    auto* previewLayout = new QVBoxLayout(m_previewBox);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    m_splitY->addWidget(m_list);
    m_splitY->addWidget(m_previewBox);
    m_splitY->setStretchFactor(0, 0);
    m_splitY->setStretchFactor(1, 1);

    // The contact block under the tree: 1036 (kept hidden), 1035 (web link), 1037 (e-mail link), 1038, 1039.
    const int ids[5] = {1036, 1035, 1037, 1038, 1039};
    m_contact[0] = new QLabel(left);
    m_contact[1] = new CHyperLink(Tr("Vellox 邮件恢复 主页"), QStringLiteral("https://vellox.example.org/"), left);
    m_contact[2] = new CHyperLink(QStringLiteral("support@vellox.example.org"),
                                  QStringLiteral("mailto:support@vellox.example.org"), left);
    m_contact[3] = new QLabel(Tr("恢复邮件时请勿写入待恢复的磁盘"), left);
    m_contact[4] = new QLabel(QStringLiteral("Vellox V3.0"), left);
    for (int i = 0; i < 5; ++i) {
        m_contact[i]->setObjectName(QString::number(ids[i]));
        left->lines[i] = m_contact[i];
    }
    m_contact[0]->hide();

    m_preview = new CHtmlCtrl(m_previewBox);
    previewLayout->addWidget(m_preview);
    m_splitX->setSizes({m_leftColumn->minimumWidth(), 600});
    m_splitY->setSizes({static_cast<int>(200 * kDluY), 300});

    connect(m_btnData, &QPushButton::clicked, this, &CVelloxDlg::OnDataButton);
    connect(m_btnStop, &QPushButton::clicked, this, &CVelloxDlg::OnStopButton);
    connect(m_btnSave, &QPushButton::clicked, this, &CVelloxDlg::OnSaveButton);
    connect(m_btnHelp, &QPushButton::clicked, this, &CVelloxDlg::OnHelp);
    connect(m_btnFind, &QPushButton::clicked, this, &CVelloxDlg::OnFind);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { FillMailList(); });
    // A drag of the bar is the user's choice of width: the fit to the tree's texts leaves it alone then.
    connect(m_splitX, &QSplitter::splitterMoved, this, [this] { m_folderColumnFitted = true; });
    connect(m_tree, &QWidget::customContextMenuRequested, this, &CVelloxDlg::OnTreeContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, &CVelloxDlg::OnListContextMenu);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    PreviewMail(m_model->RecordAt(current.row()));
            });

    qApp->installEventFilter(this);
    ResetFolderTree();
    LayoutPanes();
}

CVelloxDlg::~CVelloxDlg()
{
    m_destroying = true;
    qApp->removeEventFilter(this);
    CancelPreviews();
    ReapPreviewWorkers(true);
    m_scan->Context().RequestStop();
    m_save->Stop();
    WaitForWorkers(-1);
    m_keyer.reset();
    m_scan.reset();
    m_save.reset();
    m_model->Clear();
}

QRect CVelloxDlg::Dlu(int x, int y, int w, int h) const
{
    return QRect(static_cast<int>(x * kDluX), static_cast<int>(y * kDluY), static_cast<int>(w * kDluX),
                 static_cast<int>(h * kDluY));
}

QPushButton* CVelloxDlg::Button(int id) const
{
    return findChild<QPushButton*>(QString::number(id));
}

void CVelloxDlg::StartAutoOpen()
{
    QTimer::singleShot(1000, this, [this] {
        if (m_btnData->isEnabled())
            m_btnData->click();
    });
}

// ---------------------------------------------------------------------------------------------- layout

void CVelloxDlg::FitMinimumToScreen()
{
    // The smallest window, frame and title bar included, is an 800x600 screen: the minimum applies to the
    // inside, so the frame comes off it. Before the window is shown its frame is not known; a title bar and
    // borders of a common size stand in for it.
    QSize frame = frameGeometry().size() - geometry().size();
    if (!isVisible() || frame.width() <= 0 || frame.height() <= 0)
        frame = frame.expandedTo(QSize(kGuessFrameWidth, kGuessFrameHeight));
    QSize most(800, 600);
    if (const QScreen* s = screen())
        most = most.boundedTo(s->availableGeometry().size());
    setMinimumSize((most - frame).expandedTo(QSize(640, 440)));
}

void CVelloxDlg::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // The frame is known once the window manager has put it on.
    QTimer::singleShot(0, this, [this] { FitMinimumToScreen(); });
}

void CVelloxDlg::resizeEvent(QResizeEvent* e)
{
    QDialog::resizeEvent(e);
    LayoutPanes();
}

void CVelloxDlg::LayoutPanes()
{
    const int W = width();
    const int H = height();
    if (!m_splitX || W <= 0)
        return;
    // The panes start below the buttons, at the tree's place in the template, and end 10 pixels from the
    // window's right and bottom edges; the splitter keeps the sizes the user dragged.
    const QRect origin = Dlu(6, 47, 189, 239);
    LayoutToolbar();
    m_splitX->setGeometry(origin.left(), origin.top(), std::max(0, W - 10 - origin.left()),
                          std::max(0, H - 10 - origin.top()));
    FitFolderColumn();
    update();
}

void CVelloxDlg::FitFolderColumn()
{
    QList<int> sizes = m_splitX->sizes();
    if (sizes.size() != 2)
        return;
    const int total = sizes[0] + sizes[1];
    // Never more than 2/7 of the window, so that the list keeps sender, date and most of the subject on a
    // small screen; after a drag, only that bound applies.
    const int most = std::max(m_leftColumn->minimumWidth(), width() * 2 / 7);
    int want = sizes[0];
    if (!m_folderColumnFitted) {
        // The tree's widest text with its indentation and icon, and the lines of the contact block.
        int need = TreeTextWidth(m_tree) + 2 * m_tree->frameWidth() + 8;
        for (QLabel* line : m_contact)
            if (line && line->isVisibleTo(m_leftColumn))
                need = std::max(need, line->sizeHint().width());
        want = need;
    }
    want = std::clamp(want, m_leftColumn->minimumWidth(), most);
    if (want != sizes[0] && total > want) {
        sizes[0] = want;
        sizes[1] = total - want;
        m_splitX->setSizes(sizes);
    }
}

void CVelloxDlg::LayoutToolbar()
{
    // 停止 keeps to the right edge and the progress pane takes the width between it and 查找, so that the
    // progress text has room at any window size.
    const QRect stop = Dlu(482, 7, 37, 33);
    const QRect find = Dlu(166, 7, 37, 33);
    const QRect progress = Dlu(210, 14, 267, 23);
    const int stopLeft = std::max(find.right() + 80, width() - 10 - stop.width());
    m_btnStop->setGeometry(stopLeft, stop.top(), stop.width(), stop.height());
    const int gap = progress.left() - find.right();
    // The bar rises to the buttons' top, and the source map takes the room under it down to the panes,
    // as wide as the bar.
    const int width = std::max(40, stopLeft - gap - progress.left());
    m_progress->setGeometry(progress.left(), stop.top(), width, progress.height());
    const int mapTop = stop.top() + progress.height() + 4;
    m_sourceMap->setGeometry(progress.left(), mapTop, width, std::max(8, Dlu(6, 47, 1, 1).top() - 4 - mapTop));
}

void CVelloxDlg::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PaintSkin(p, rect(), SkinPart::Whole);
}

void CVelloxDlg::contextMenuEvent(QContextMenuEvent* e)
{
    // The about box, which the system menu offers on other platforms.
    QMenu menu(this);
    menu.addAction(Tr(kIds101About), this, &CVelloxDlg::OnAbout);
    menu.exec(e->globalPos());
}

void CVelloxDlg::OnHelp()
{
    CHelpDlg dlg(this);
    dlg.exec();
}

void CVelloxDlg::OnAbout()
{
    CAboutDlg dlg(this);
    dlg.exec();
}

std::optional<QString> CVelloxDlg::AskSearchText(const QString& initial)
{
    CSearchDlg dlg(initial, this);
    if (dlg.exec() != QDialog::Accepted)
        return std::nullopt;
    return dlg.Text();
}

void CVelloxDlg::OnFind()
{
    if (m_model->rowCount() == 0)
        return;
    const std::optional<QString> text = AskSearchText(LastSearchText());
    if (!text || text->isEmpty())
        return;
    LastSearchText() = *text;
    FindFrom(*text);
}

void CVelloxDlg::OnFindNext()
{
    if (m_model->rowCount() == 0)
        return;
    if (LastSearchText().isEmpty()) {
        OnFind();
        return;
    }
    FindFrom(LastSearchText());
}

void CVelloxDlg::FindFrom(const QString& text)
{
    const QModelIndex current = m_list->currentIndex();
    const bool selected = current.isValid() && m_list->selectionModel()->isRowSelected(current.row(), QModelIndex());
    const int start = selected ? current.row() + 1 : 0;
    const QString needle = LowerAsciiLetters(text);
    // The bodies are read again from the source on a worker; the rows hold shares of their records so a
    // new scan cannot free them under it.
    SearchRows rows;
    rows.reserve(static_cast<size_t>(m_model->rowCount()));
    for (int r = 0; r < m_model->rowCount(); ++r) {
        const tagMailItem* m = m_model->RecordAt(r);
        rows.push_back(m ? m->weak_from_this().lock() : nullptr);
    }
    const int row = FindRowInBodies(this, rows, start, needle, m_scan->Context().ReadSource());
    if (row < 0)
        return;
    const QModelIndex target = m_model->index(row, 0);
    m_list->setCurrentIndex(target);
    m_list->selectionModel()->select(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_list->scrollTo(target);
    m_list->setFocus();
}

// ------------------------------------------------------------------------------------ folder tree, list

void CVelloxDlg::ResetFolderTree()
{
    if (m_sourceMap)
        m_sourceMap->SetMarks({}); // its marks name the records about to go
    m_model->Clear();
    m_list->ForgetSort();
    m_btnFind->setEnabled(false);
    // Keys still being read belong to the records that go.
    ++m_generation;
    m_keyer->Restart(m_generation, m_scan->Context().ReadSource());

    const QString source = QString::fromStdString(m_scan->Context().g_strDataSource());
    QString name;
    if (!source.isEmpty()) {
        name = source;
        while (name.size() > 1 && name.endsWith('/'))
            name.chop(1);
        const int slash = name.lastIndexOf('/');
        name = slash >= 0 ? name.mid(slash + 1) : name;
    }
    m_folders->Reset(name);
    if (!m_folderColumnFitted)
        FitFolderColumn();
}

CVelloxDlg::tagFolderItem* CVelloxDlg::SelectedFolder() const
{
    return m_folders->Selected();
}

ScanContext& CVelloxDlg::Context()
{
    return m_scan->Context();
}

bool CVelloxDlg::IsScanRunning() const
{
    return m_scan->Running();
}

bool CVelloxDlg::IsSaveRunning() const
{
    return m_save->Running();
}

size_t CVelloxDlg::CopyKeysPending() const
{
    return m_keyer->Pending();
}

bool CVelloxDlg::PreviewWorkersDone() const
{
    return std::all_of(m_previewWorkers.begin(), m_previewWorkers.end(),
                       [](const PreviewWorker& w) { return w.done->load(); });
}

void CVelloxDlg::ShowPendingRecords()
{
    const auto pending = m_host->TakePending();
    for (const MailItemPtr& m : pending)
        m_sourceMap->AddMark({m->StartByte(), CSourceMap::kUnknown, m.get()});
    AddMailToInbox(pending);
}

// Each message as a mark coloured by where it lies, the bounds of the partitions and the ranges that could
// not be read; once the scan's thread has ended.
void CVelloxDlg::UpdateSourceMap()
{
    std::vector<CSourceMap::Mark> marks;
    for (const tagMailItem* m : m_scan->Context().g_arrMailItem().All()) {
        const auto where = m->Location();
        marks.push_back({m->StartByte(), where ? static_cast<CSourceMap::MarkState>(where->state) : CSourceMap::kUnknown, m});
    }
    m_sourceMap->SetMarks(std::move(marks));
    const ScanSummary& summary = m_scan->Summary();
    std::vector<std::pair<uint64_t, uint64_t>> parts, damaged;
    if (summary.fsIndex && summary.fsIndex->HasVolumeSystem())
        for (const FsPartition& p : summary.fsIndex->Partitions())
            parts.emplace_back(p.start, p.length);
    for (const FailedRead& f : summary.failedReads)
        damaged.emplace_back(f.firstSector * kSectorBytes, f.sectors * kSectorBytes);
    m_sourceMap->SetPartitions(std::move(parts));
    m_sourceMap->SetDamaged(std::move(damaged));
    m_sourceMap->SetRead(summary.sectorsRead * kSectorBytes);
}

// The record a mark of the source map names: its folder, then its row.
void CVelloxDlg::SelectRecord(const tagMailItem* item)
{
    if (!item)
        return;
    int row = m_model->RowOf(item);
    if (row < 0) {
        // A copy's mark selects its message's row.
        const auto copies = m_folders->CopiesOf(item);
        tagFolderItem* folder = m_folders->FolderFor(*item);
        if (folder && m_tree->currentItem() != folder->hItem)
            m_tree->setCurrentItem(folder->hItem);
        row = m_model->RowOf(item);
        for (size_t i = 0; row < 0 && i < copies.size(); ++i)
            row = m_model->RowOf(copies[i].get());
    }
    if (row < 0)
        return;
    const QModelIndex target = m_model->index(row, 0);
    m_list->setCurrentIndex(target);
    m_list->selectionModel()->select(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_list->scrollTo(target);
}

void CVelloxDlg::AddMailToInbox(const std::vector<MailItemPtr>& oldestFirst)
{
    if (oldestFirst.empty())
        return;
    for (const FolderModel::Added& added : m_folders->Add(oldestFirst))
        ShowFolderRows(added);
    m_keyer->Enqueue(oldestFirst);
    if (!m_folderColumnFitted)
        FitFolderColumn();
    if (m_scan->Running() && !m_save->FolderJobRunning())
        SetProgressPos(m_scan->LastPosition());
}

void CVelloxDlg::ShowFolderRows(const FolderModel::Added& added)
{
    if (!added.folder || m_tree->currentItem() != added.folder->hItem || added.rows.empty())
        return;
    m_model->AddNewest(added.rows);
    FitColumns(added.rows);
    if (!m_btnFind->isEnabled())
        m_btnFind->setEnabled(true);
}

void CVelloxDlg::OnCopyKey(uint64_t generation, const MailItemPtr& record, const CopyKey& key)
{
    if (generation != m_generation)
        return;
    const auto folded = m_folders->SetKey(record.get(), key);
    if (!folded || m_tree->currentItem() != folded->folder->hItem)
        return;
    if (!folded->dropped.empty()) {
        // The selection stays on its message: a row that goes hands it to the kept copy.
        const tagMailItem* selected = SelectedMail();
        const bool moveSelection =
            std::find(folded->dropped.begin(), folded->dropped.end(), selected) != folded->dropped.end();
        m_model->RemoveRecords(folded->dropped);
        if (moveSelection)
            SelectRecord(folded->kept);
    }
    m_model->RefreshCopies(folded->kept);
}

void CVelloxDlg::SelectInbox()
{
    tagFolderItem* inbox = m_folders->Find(FolderModel::kInboxKey);
    if (inbox && m_tree->currentItem() != inbox->hItem)
        m_tree->setCurrentItem(inbox->hItem);
}

void CVelloxDlg::FitColumns(const std::vector<tagMailItem*>& added)
{
    // The sender column widens to its longest text, up to a third of the list, so that the subject keeps
    // room on a small screen.
    const QFontMetrics fm(m_list->font());
    const int cap = std::max(140, m_list->viewport()->width() / 3);
    int want = m_list->columnWidth(MailListModel::kFrom);
    for (const tagMailItem* m : added)
        want = std::max(want, fm.horizontalAdvance(MailListModel::ColumnText(*m, MailListModel::kFrom)) +
                                  2 * fm.horizontalAdvance(QLatin1Char('M')));
    want = std::min(want, cap);
    if (want > m_list->columnWidth(MailListModel::kFrom))
        m_list->setColumnWidth(MailListModel::kFrom, want);
}

void CVelloxDlg::ShowLocationColumn()
{
    bool any = false;
    if (m_fsIndex)
        for (int r = 0; r < m_model->rowCount() && !any; ++r)
            any = m_model->RecordAt(r)->Location().has_value();
    m_list->setColumnHidden(MailListModel::kLocation, !any);
}

void CVelloxDlg::ShowInboxCount()
{
    for (const QString& key : {FolderModel::kSentKey, FolderModel::kInboxKey})
        if (tagFolderItem* folder = m_folders->Find(key))
            m_folders->UpdateCount(*folder);
    SelectInbox();
}

void CVelloxDlg::FillMailList()
{
    RecreatePreviewCtrl();
    m_model->Clear();
    m_list->ForgetSort();
    tagFolderItem* folder = SelectedFolder();
    if (folder) {
        WaitCursor wait;
        // One row per message: its kept copy.
        std::vector<tagMailItem*> oldestFirst;
        for (const MailItemPtr& m : m_folders->Kept(*folder))
            oldestFirst.push_back(m.get());
        FitColumns(oldestFirst);
        m_model->SetRecords(std::move(oldestFirst));
        ShowLocationColumn();
        if (m_model->rowCount() > 0 && !m_btnFind->isEnabled())
            m_btnFind->setEnabled(true);
    }
    // A running scan or save keeps 保存 off.
    m_btnSave->setEnabled(m_model->rowCount() > 0 && !m_scan->Running() && !m_save->Running());
}

tagMailItem* CVelloxDlg::SelectedMail() const
{
    const QModelIndex i = m_list->currentIndex();
    if (!i.isValid() || !m_list->selectionModel()->isRowSelected(i.row(), QModelIndex()))
        return nullptr;
    return m_model->RecordAt(i.row());
}

void CVelloxDlg::RecreatePreviewCtrl()
{
    if (QThread::currentThread() != thread())
        return;
    // Whatever preview is still being read belongs to the pane that goes.
    CancelPreviews();
    delete m_preview;
    m_preview = new CHtmlCtrl(m_previewBox);
    m_previewBox->layout()->addWidget(m_preview);
    m_preview->show();
}

void CVelloxDlg::CancelPreviews()
{
    ++m_previewSeq;
    for (auto& w : m_previewWorkers)
        *w.stop = 1;
    ReapPreviewWorkers(false);
}

void CVelloxDlg::ReapPreviewWorkers(bool all)
{
    for (auto it = m_previewWorkers.begin(); it != m_previewWorkers.end();) {
        if (all || it->done->load()) {
            if (it->thread.joinable())
                it->thread.join();
            it = m_previewWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

void CVelloxDlg::PreviewMail(tagMailItem* item)
{
    if (!item)
        return;
    // The message is read again on a worker: a message of many megabytes must not stop the window. The
    // worker holds a share of the record; a newer selection stops it and its result is dropped.
    MailItemPtr share = item->weak_from_this().lock();
    if (!share)
        return;
    RecreatePreviewCtrl();
    const uint64_t seq = m_previewSeq;
    PreviewWorker w;
    w.stop = std::make_shared<std::atomic<int>>(0);
    w.done = std::make_shared<std::atomic<bool>>(false);
    GuiHost* host = m_host.get();
    w.thread = std::thread([this, host, seq, share = std::move(share), stop = w.stop, done = w.done,
                            from = m_scan->Context().ReadSource(), token = m_linkToken] {
        if (host->workerGate)
            host->workerGate("preview", seq);
        auto text = std::make_shared<ByteString>();
        FetchMessageText(*share, from, stop.get(), *text);
        std::u16string html;
        if (!stop->load())
            html = BuildPreviewHtml(*share, *text, token);
        if (!stop->load())
            QMetaObject::invokeMethod(
                this, [this, seq, html = std::move(html), text] { ShowPreview(seq, html, text); },
                Qt::QueuedConnection);
        *done = true;
    });
    m_previewWorkers.push_back(std::move(w));
}

void CVelloxDlg::ShowPreview(uint64_t seq, const std::u16string& html, const std::shared_ptr<ByteString>& text)
{
    ReapPreviewWorkers(false);
    if (seq != m_previewSeq || html.empty())
        return;
    // cid: pictures come from this message's own parts, found in the text just read.
    auto inlineParts = [text](const QString& id) -> std::optional<QByteArray> {
        const auto part = FindInlinePart(*text, id.toStdString());
        if (!part)
            return std::nullopt;
        return QByteArray(part->data(), static_cast<qsizetype>(part->size()));
    };
    m_preview->LoadHtmlText(QString::fromStdU16String(html), std::move(inlineParts));
    m_preview->SetAppCommandHandler([this, text](const QUrl& url) {
        if (const auto n = ParseSaveAttachmentLink(url.toString().toStdU16String(), m_linkToken))
            SaveAttachmentAs(text, *n);
    });
}

void CVelloxDlg::SaveAttachmentAs(const std::shared_ptr<ByteString>& text, size_t index)
{
    if (m_save->Running())
        return;
    // The name the message gives it, made safe, is proposed; the decoding and the writing run on a worker.
    QString proposed;
    size_t at = 0;
    ForEachAttachment(*text, nullptr, [&](MessageAttachment& a) {
        if (at++ != index)
            return true;
        proposed = QString::fromStdString(AttachmentFileName(a));
        return false;
    });
    if (proposed.isEmpty())
        return;
    const QString path = ChooseSaveFile(proposed, Tr(kAttachmentFilter));
    if (path.isEmpty() || m_save->Running())
        return;
    QPointer<CVelloxDlg> self = this;
    m_btnData->setEnabled(false);
    m_btnSave->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_save->StartAttachment(
        text, index, QFile::encodeName(path).toStdString(),
        [self](bool found, bool written, const SavedAttachment& saved, const std::string& error) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, found, written, saved, error] {
                    if (!self)
                        return;
                    QApplication::restoreOverrideCursor();
                    self->m_save->Ended();
                    if (self->m_destroying)
                        return;
                    self->UpdateButtonsAfterWork();
                    if (!found)
                        self->Inform(Tr(kAttachmentGone));
                    else if (!written)
                        self->Inform(Tr(kSaveFailedWhy).arg(QString::fromStdString(error)));
                    else if (saved.partial)
                        self->Inform(Tr(kAttachmentPartial));
                },
                Qt::QueuedConnection);
        });
}

void CVelloxDlg::OnTreeContextMenu(const QPoint& pos)
{
    QTreeWidgetItem* item = m_tree->itemAt(pos);
    if (item && item != m_tree->currentItem())
        m_tree->setCurrentItem(item);
    item = m_tree->currentItem();
    tagFolderItem* folder = SelectedFolder();
    if (!item || !item->parent() || !folder || folder->lstMails.empty())
        return;
    QMenu menu(this);
    menu.addAction(Tr(kSaveAsEml), this, [this] { OnSaveFolder(SaveFormat::kEml); });
    menu.addSeparator();
    menu.addAction(Tr(kSaveAsTxt), this, [this] { OnSaveFolder(SaveFormat::kTxt); });
    menu.addAction(Tr(kSaveAsMbox), this, [this] { OnSaveFolder(SaveFormat::kMbox); });
    menu.exec(QCursor::pos());
}

void CVelloxDlg::OnListContextMenu(const QPoint&)
{
    if (!SelectedMail())
        return;
    QMenu menu(this);
    menu.addAction(Tr(kSaveAsEml), this, [this] { OnSaveSelected(kSaveEml); });
    menu.addSeparator();
    menu.addAction(Tr(kSaveAsTxt), this, [this] { OnSaveSelected(kSaveTxt); });
    // The properties item shows only while the chord Ctrl+P is held.
    if ((QApplication::keyboardModifiers() & Qt::ControlModifier) && m_keysDown.contains(Qt::Key_P)) {
        menu.addSeparator();
        menu.addAction(Tr(kProperties), this, &CVelloxDlg::ShowMailProperties);
    }
    menu.exec(QCursor::pos());
}

void CVelloxDlg::ShowMailProperties()
{
    tagMailItem* selected = SelectedMail();
    if (!selected)
        return;
    // Every place the message lies: each copy with its position and, when the file systems were read,
    // its partition, file and state.
    std::vector<MailItemPtr> copies = m_folders->CopiesOf(selected);
    if (copies.empty())
        return;
    QString text;
    for (size_t k = 0; k < copies.size(); ++k) {
        const tagMailItem& m = *copies[k];
        if (copies.size() > 1) {
            if (k > 0)
                text += QStringLiteral("\r\n\r\n");
            text += Tr(kPropertiesCopy).arg(k + 1).arg(copies.size());
            if (&m == selected)
                text += Tr(kPropertiesKept);
            text += QStringLiteral("\r\n");
        }
        text += Tr(kIds103Properties).arg(QString::fromStdString(m_scan->Context().g_strDataSource())).arg(m.nStartSector);
        text += Tr(kPropertiesOffset).arg(m.StartByte());
        if (const auto where = m.Location()) {
            const FsPartition* part = nullptr;
            if (m_fsIndex)
                for (const FsPartition& p : m_fsIndex->Partitions())
                    if (p.number == where->partition)
                        part = &p;
            if (part)
                text += Tr(kPropertiesPartition).arg(part->number).arg(QString::fromStdString(part->type)).arg(part->start);
            else if (where->partition == 0)
                text += Tr(kPropertiesNoPartition);
            if (!where->path.empty())
                text += Tr(kPropertiesPath).arg(QString::fromStdString(where->path));
            if (where->hasInode)
                text += Tr(kPropertiesInode).arg(where->inode).arg(where->offsetInFile);
            static const char* const kStates[] = {kPropertiesStateAllocated, kStateDeleted, kStateSlack,
                                                  kStateUnallocated, kStateMetadata};
            QString state = Tr(kStates[static_cast<int>(where->state)]);
            if (where->spansFiles)
                state += Tr(kPropertiesSpans);
            text += Tr(kPropertiesState).arg(state);
        }
    }
    Inform(text);
}

// ------------------------------------------------------------------------------------------------ scans

void CVelloxDlg::OnDataButton()
{
    if (m_save->Running())
        return;
    m_btnData->setEnabled(false);
    if (m_scan->Context().g_bUnsaved() && Ask(kIds104Rescan) != QMessageBox::Yes) {
        m_btnData->setEnabled(true);
        return;
    }
    if (auto source = ChooseSource())
        StartScan(*source);
    m_btnData->setEnabled(!m_scan->Running());
}

void CVelloxDlg::StartScan(const QString& source)
{
    // A new scan clears the folders; it waits until a save that writes from them has ended.
    if (m_scan->Running() || m_save->Running())
        return;
    // The preview workers read the source string; they end before it changes.
    RecreatePreviewCtrl();
    ReapPreviewWorkers(true);
    m_scan->Start(source);
}

void CVelloxDlg::OnScanStarted(uint64_t total)
{
    m_btnData->setEnabled(false);
    m_btnSave->setEnabled(false);
    m_btnStop->setEnabled(true);
    m_progress->setRange(0, kProgressScale);
    m_progress->setValue(0);
    m_scan->Started(total);
    m_sourceMap->Reset(total * kSectorBytes);
    // The messages show in the list as they are found, without a click on the inbox.
    SelectInbox();
    SetProgressPos(0);
}

void CVelloxDlg::SetProgressPos(uint64_t pos)
{
    // A save job counts messages; a scan counts sectors, scaled to the bar's range.
    if (m_save->FolderJobRunning()) {
        m_progress->setValue(static_cast<int>(std::min<uint64_t>(pos, m_progress->maximum())));
        return;
    }
    const ScanProgress p = m_scan->At(pos);
    m_progress->setValue(static_cast<int>(p.fraction * kProgressScale));
    m_sourceMap->SetRead(pos * kSectorBytes);
    m_progress->SetText(Tr(kScanProgress)
                            .arg(Percent(p.fraction), FormatBytes(pos * kSectorBytes),
                                 FormatBytes(p.totalSectors * kSectorBytes),
                                 QString::number(p.bytesPerSecond / 1048576.0, 'f', 1), FormatDuration(p.secondsLeft))
                            .arg(m_scan->Context().g_nMailCount().load()));
}

void CVelloxDlg::SetProgressText(const QString& text)
{
    // During a scan the window composes its own text from the position (SetProgressPos).
    if (m_scan->Running() && !m_save->FolderJobRunning())
        return;
    m_progress->SetText(text);
}

void CVelloxDlg::OnScanEnded(bool opened, const QString& reason)
{
    ShowPendingRecords();
    // The text stays: how far the scan came, how long it took and what it found.
    const uint64_t total = m_scan->TotalSectors();
    const int found = m_scan->Context().g_nMailCount().load();
    if (!opened) {
        m_progress->setRange(0, 1);
        m_progress->setValue(0);
        m_progress->SetText(Arg(kScanOpenFailed, reason));
    } else if (m_scan->StoppedByUser()) {
        const uint64_t at = std::min(m_scan->LastPosition(), total);
        const ScanProgress p = MakeScanProgress(at, total, 0, 0);
        m_progress->SetText(Tr(kScanStopped)
                                .arg(Percent(p.fraction), FormatBytes(at * kSectorBytes),
                                     FormatBytes(total * kSectorBytes))
                                .arg(at)
                                .arg(found));
    } else {
        m_progress->setValue(m_progress->maximum());
        QString done = Tr(kScanDone)
                           .arg(FormatBytes(total * kSectorBytes), FormatDuration(m_scan->ElapsedSeconds()))
                           .arg(found);
        if (const int chained = m_scan->Context().g_nChainAdded().load(); chained > 0)
            done += Tr(kScanChainAdded).arg(chained);
        m_progress->SetText(done);
    }
    m_scan->Ended();
    // A save started during the scan keeps 数据 and 保存 for itself until it ends, and 停止 with them.
    m_btnData->setEnabled(!m_save->Running());
    m_btnSave->setEnabled(!m_save->Running() && m_model->rowCount() > 0);
    m_btnStop->setEnabled(m_save->Running());
    if (opened) {
        ShowInboxCount();
        m_fsIndex = m_scan->Summary().fsIndex;
        m_model->RefreshLocations();
        ShowLocationColumn();
        UpdateSourceMap();
    }
}

void CVelloxDlg::OnFileSystemProgress(uint64_t files)
{
    m_progress->SetText(Tr(kReadingFileSystems).arg(files).arg(m_scan->Context().g_nMailCount().load()));
}

void CVelloxDlg::OnScanPhase(ScanPhase phase, uint64_t done, uint64_t total)
{
    // A save that runs meanwhile keeps the pane for its own progress.
    if (m_save->Running())
        return;
    m_progress->SetText(Tr(phase == ScanPhase::kChains ? kRebuildingChains : kReadingStores)
                            .arg(done)
                            .arg(total)
                            .arg(m_scan->Context().g_nMailCount().load()));
}

void CVelloxDlg::OnStopButton()
{
    // 停止 stops the job whose progress the pane shows: a save started during a scan, else the scan. The
    // other job goes on; once the save has ended, 停止 serves the scan again.
    // A single message's save never shows in the pane: it is stopped only when no scan runs.
    if (m_save->FolderJobRunning() || (m_save->Running() && !m_scan->Running()))
        m_save->Stop();
    else
        m_scan->StopByUser();
    m_btnStop->setEnabled(false);
}

// ----------------------------------------------------------------------------------------------- saving

void CVelloxDlg::OnSaveButton()
{
    QMenu menu(this);
    menu.addAction(Tr(kSaveAsEml), this, [this] { OnSaveFolder(SaveFormat::kEml); });
    menu.addSeparator();
    menu.addAction(Tr(kSaveAsTxt), this, [this] { OnSaveFolder(SaveFormat::kTxt); });
    menu.addAction(Tr(kSaveAsMbox), this, [this] { OnSaveFolder(SaveFormat::kMbox); });
    // Under the button, also when Ctrl+S opened it.
    menu.exec(m_btnSave->mapToGlobal(QPoint(0, m_btnSave->height())));
}

void CVelloxDlg::OnSaveFolder(SaveFormat format)
{
    tagFolderItem* folder = SelectedFolder();
    if (m_save->Running() || !folder || folder->lstMails.empty())
        return;
    // The folder may be rebuilt while the directory dialog is open (the chain pass at a scan's end
    // replaces records and resets the tree), so only its key and name are kept, and the folder is looked
    // up again afterwards.
    const QString key = folder->strKey;
    const QString name = folder->strName;
    folder = nullptr;
    m_btnData->setEnabled(false);
    m_btnSave->setEnabled(false);
    SaveChoice initial;
    initial.format = format;
    const std::optional<SaveChoice> choice = ChooseSaveTarget(initial);
    if (!choice || choice->directory.isEmpty() || m_save->Running()) {
        m_btnData->setEnabled(!m_scan->Running() && !m_save->Running());
        m_btnSave->setEnabled(!m_save->Running() && !m_scan->Running() && m_model->rowCount() > 0);
        return;
    }
    // What the folder holds now: the records that replaced the ones seen, one per message unless every
    // copy was asked for.
    FolderSaveRequest request;
    if (tagFolderItem* now = m_folders->Find(key)) {
        if (choice->allCopies)
            request.records.assign(now->lstMails.rbegin(), now->lstMails.rend());
        else
            request.records = m_folders->Kept(*now);
        // Files are written in the list's order, newest first; an mbox holds its messages in the order
        // they lie on the source, as a mailbox file does.
        if (choice->format != SaveFormat::kMbox)
            std::reverse(request.records.begin(), request.records.end());
    }
    if (request.records.empty()) {
        m_btnData->setEnabled(!m_scan->Running());
        m_btnSave->setEnabled(!m_scan->Running() && m_model->rowCount() > 0);
        return;
    }
    request.folder = name.toStdU16String();
    request.directory = QFile::encodeName(choice->directory).toStdString();
    request.format = choice->format;
    request.from = m_scan->Context().ReadSource();
    request.attachments = choice->attachments && choice->format != SaveFormat::kMbox;
    m_btnStop->setEnabled(true);
    m_progress->setRange(0, static_cast<int>(request.records.size()));
    m_progress->setValue(0);
    m_save->StartFolder(std::move(request), m_host.get());
}

void CVelloxDlg::OnSaveStarted(size_t count)
{
    // The records are being written: a new scan or closing the window need not ask about them any more.
    m_scan->Context().g_bUnsaved() = 0;
    m_btnData->setEnabled(false);
    m_btnSave->setEnabled(false);
    m_btnStop->setEnabled(true);
    m_progress->setRange(0, static_cast<int>(count));
}

void CVelloxDlg::UpdateButtonsAfterWork()
{
    m_btnData->setEnabled(!m_scan->Running() && !m_save->Running());
    m_btnSave->setEnabled(!m_scan->Running() && !m_save->Running() && m_model->rowCount() > 0);
    m_btnStop->setEnabled(m_scan->Running());
}

void CVelloxDlg::OnSaveEnded(const SaveJobResult& result)
{
    m_save->Ended();
    if (m_destroying)
        return;
    UpdateButtonsAfterWork();
    if (m_scan->Running()) {
        // The scan that went on under the save takes its pane back.
        m_progress->setRange(0, kProgressScale);
        SetProgressPos(m_scan->LastPosition());
    } else {
        SetProgressText({});
        m_progress->setRange(0, 1);
        m_progress->setValue(0);
    }
    if (!result.directoryReady) {
        if (!result.error.empty())
            Inform(Arg(kIds177MkdirFailed, QString::fromStdString(result.error)));
        return;
    }
    QString text = Tr(kIds175Saved).arg(result.written);
    if (result.attachmentsWritten > 0)
        text += QStringLiteral("\n") + Tr(kAttachmentsSaved).arg(result.attachmentsWritten);
    if (result.attachmentsPartial > 0)
        text += QStringLiteral("\n") + Tr(kAttachmentsPartial).arg(result.attachmentsPartial);
    if (result.diskFull)
        text += QStringLiteral("\n") + Tr(kDiskFull);
    if (result.leftoversRemoved > 0)
        text += QStringLiteral("\n") + Tr(kLeftoversRemoved).arg(result.leftoversRemoved);
    for (const auto& f : result.failures)
        text += QStringLiteral("\n") + Tr("未能保存：") + QString::fromStdString(f);
    Inform(text);
}

void CVelloxDlg::OnSaveSelected(SaveMode mode)
{
    tagMailItem* selected = SelectedMail();
    if (!selected || m_save->Running())
        return;
    // A share keeps the record while the file dialog is open and the worker writes, whatever a scan does
    // meanwhile.
    MailItemPtr m = selected->weak_from_this().lock();
    if (!m)
        return;
    const std::string ext = mode == kSaveEml ? ".eml" : ".txt";
    const QString proposed = QString::fromStdString(
        SafeFileName(SingleMessageFileName(*m, u"]"), kMaxFileNameBytes - ext.size()) + ext);
    const QString path = ChooseSaveFile(proposed, Tr(mode == kSaveEml ? kEmlFilter : kTxtFilter));
    if (path.isEmpty() || m_save->Running())
        return;
    // Written on a worker, as the save job writes: a message of many megabytes never stops the window.
    QPointer<CVelloxDlg> self = this;
    m_btnData->setEnabled(false);
    m_btnSave->setEnabled(false);
    m_btnStop->setEnabled(true);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_save->StartSingle(std::move(m), m_scan->Context().ReadSource(), QFile::encodeName(path).toStdString(), mode,
                        [self](const SingleSaveResult& r) {
                            QMetaObject::invokeMethod(
                                self.data(),
                                [self, r] {
                                    if (self)
                                        self->OnSingleSaveEnded(r);
                                },
                                Qt::QueuedConnection);
                        });
}

void CVelloxDlg::OnSingleSaveEnded(const SingleSaveResult& r)
{
    QApplication::restoreOverrideCursor();
    m_save->Ended();
    if (m_destroying)
        return;
    UpdateButtonsAfterWork();
    if (r.stopped)
        return;
    if (!r.saved) {
        Inform(r.error.empty() ? Tr(kIds174SaveFailed) : Tr(kSaveFailedWhy).arg(QString::fromStdString(r.error)));
        return;
    }
    // The message was not found again: its text was saved, under a name that says so.
    if (r.fellBack)
        Inform(Tr(kSavedTextInstead).arg(QFile::decodeName(QByteArray::fromStdString(r.path))));
}

// ------------------------------------------------------------------------------------ dialogs and keys

std::optional<QString> CVelloxDlg::ChooseSource()
{
    CDataDlg picker(this);
    if (picker.exec() != QDialog::Accepted)
        return std::nullopt;
    return picker.Source();
}

std::optional<CVelloxDlg::SaveChoice> CVelloxDlg::ChooseSaveTarget(const SaveChoice& initial)
{
    QFileDialog dlg(this, Tr(kSave));
    dlg.setFileMode(QFileDialog::Directory);
    dlg.setOption(QFileDialog::ShowDirsOnly, true);
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    QComboBox* format = nullptr;
    QCheckBox* allCopies = nullptr;
    QCheckBox* attachments = nullptr;
    // The format, the copies and the attachments, then the warning not to save onto the disk being recovered, in red, under
    // the chooser.
    if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout())) {
        const int row = grid->rowCount();
        grid->addWidget(new QLabel(Tr(kSaveFormat), &dlg), row, 0);
        format = new QComboBox(&dlg);
        format->setObjectName(QStringLiteral("format"));
        format->addItem(Tr(kFormatEml), static_cast<int>(SaveFormat::kEml));
        format->addItem(Tr(kFormatTxt), static_cast<int>(SaveFormat::kTxt));
        format->addItem(Tr(kFormatMbox), static_cast<int>(SaveFormat::kMbox));
        format->setCurrentIndex(format->findData(static_cast<int>(initial.format)));
        grid->addWidget(format, row, 1, 1, grid->columnCount() - 1);
        allCopies = new QCheckBox(Tr(kSaveAllCopies), &dlg);
        allCopies->setObjectName(QStringLiteral("allCopies"));
        allCopies->setChecked(initial.allCopies);
        grid->addWidget(allCopies, row + 1, 1, 1, grid->columnCount() - 1);
        // Attachments go beside each message's file, which an mbox does not have.
        attachments = new QCheckBox(Tr(kSaveAttachments), &dlg);
        attachments->setObjectName(QStringLiteral("attachments"));
        attachments->setChecked(initial.attachments);
        auto follow = [format, attachments] {
            attachments->setEnabled(format->currentData().toInt() != static_cast<int>(SaveFormat::kMbox));
        };
        follow();
        QObject::connect(format, &QComboBox::currentIndexChanged, attachments, follow);
        grid->addWidget(attachments, row + 2, 1, 1, grid->columnCount() - 1);
        auto* warning = new QLabel(Tr(kIds135ChooseDir), &dlg);
        warning->setStyleSheet("color: rgb(255, 0, 0);");
        warning->setWordWrap(true);
        grid->addWidget(warning, row + 3, 0, 1, grid->columnCount());
    }
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return std::nullopt;
    SaveChoice choice = initial;
    choice.directory = dlg.selectedFiles().first();
    if (format)
        choice.format = static_cast<SaveFormat>(format->currentData().toInt());
    if (allCopies)
        choice.allCopies = allCopies->isChecked();
    if (attachments)
        choice.attachments = attachments->isChecked() && attachments->isEnabled();
    return choice;
}

QString CVelloxDlg::ChooseSaveFile(const QString& proposed, const QString& filter)
{
    return QFileDialog::getSaveFileName(this, QString(), QDir::home().filePath(proposed), filter);
}

std::unique_ptr<QMessageBox> CVelloxDlg::MakeQuestionBox(QWidget* parent, const QString& title, const Question& q)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, title, Tr(q.text),
                                             QMessageBox::Yes | QMessageBox::No, parent);
    box->button(QMessageBox::Yes)->setText(Tr(q.yes));
    box->button(QMessageBox::No)->setText(Tr(q.no));
    const QMessageBox::StandardButton safe = q.escapeIsYes ? QMessageBox::Yes : QMessageBox::No;
    box->setDefaultButton(safe);
    box->setEscapeButton(safe);
    return box;
}

QMessageBox::StandardButton CVelloxDlg::Ask(const Question& q)
{
    auto box = MakeQuestionBox(this, windowTitle(), q);
    const int answer = box->exec();
    if (answer != QMessageBox::Yes && answer != QMessageBox::No)
        return q.escapeIsYes ? QMessageBox::Yes : QMessageBox::No;
    return static_cast<QMessageBox::StandardButton>(answer);
}

void CVelloxDlg::Inform(const QString& text)
{
    m_lastMessage = text;
    if (m_destroying)
        return;
    QMessageBox box(QMessageBox::NoIcon, windowTitle(), text, QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(Tr(kOkButton));
    box.exec();
}

void CVelloxDlg::WaitForWorkers(int maxMs)
{
    QElapsedTimer t;
    t.start();
    while ((m_scan->Running() || m_save->Running()) && (maxMs < 0 || t.elapsed() < maxMs)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

void CVelloxDlg::closeEvent(QCloseEvent* e)
{
    if (m_scan->Context().g_bScanning()) {
        if (Ask(kIds106ScanRunning) == QMessageBox::Yes) {
            e->ignore();
            return;
        }
        // Stopped by the user as 停止 would: if the window stays (返回保存), it says where the scan stopped.
        m_scan->StopByUser();
        WaitForWorkers(800);
    }
    if (m_scan->Context().g_bUnsaved() && Ask(kIds149Unsaved) == QMessageBox::Yes) {
        e->ignore();
        return;
    }
    // A save job still running ends with the window; it stops before its next message.
    m_scan->Context().RequestStop();
    m_save->Stop();
    WaitForWorkers(-1);
    e->accept();
}

void CVelloxDlg::reject()
{
    // Esc does not close the main window.
}

bool CVelloxDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (event->type() == QEvent::KeyPress)
            m_keysDown.insert(k->key());
        else if (!k->isAutoRepeat())
            m_keysDown.remove(k->key());
        const int key = k->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            auto* w = qobject_cast<QWidget*>(watched);
            // A splitter bar being dragged takes Escape to end the drag; nothing else gets these keys.
            const bool dragging = qobject_cast<CSplitterHandle*>(w) && static_cast<CSplitterHandle*>(w)->Dragging();
            if (w && !dragging && (w == this || isAncestorOf(w))) {
                // Esc stops a scan or a save, as 停止 does.
                if (key == Qt::Key_Escape && event->type() == QEvent::KeyPress && m_btnStop->isEnabled())
                    OnStopButton();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace vellox::ui
