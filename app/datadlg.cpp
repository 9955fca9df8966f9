/*
 * Builds the source picker. ListOpenableSources fills the local-disk branch, devices this user
 * cannot read are added with a permission mark when the disk service is reachable, and image files
 * go under a second branch. Each item's Qt::UserRole holds its index into m_sources, where 0 marks
 * a branch root that cannot be chosen. accept() either asks CDiskAccess for permission on a marked
 * item, whose answer comes back through OnAccessFinished, or opens the source once to check it
 * before the dialog closes with it.
 */
#include "app/datadlg.h"
#include "app/strings.h"
#include "app/udisks.h"
#include "controls/buttonex.h"
#include "controls/skin.h"
#include "source/disk.h"
#include "source/sourcelist.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vellox::ui {

namespace {

// The item roles of a source that opens only with permission.
constexpr int kKernelNameRole = Qt::UserRole + 1;
// The device's size in bytes, kept for the permission request.
constexpr int kBytesRole = Qt::UserRole + 2;

// Any user may read a block device's size from sysfs, in 512-byte units whatever the device's own sectors.
quint64 SysfsBytes(const QString& kernelName)
{
    QFile f(QStringLiteral("/sys/class/block/") + kernelName + QStringLiteral("/size"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // A size file that cannot be read or parsed gives 0, and ShowLockedSources does not list such
    // a device.
    return f.readAll().trimmed().toULongLong() * 512;
}

// A device whose node is there but that this user may not read. A device that sysfs shows without a node
// in /dev (inside a container) cannot be had by asking.
bool IsLockedDevice(const QString& kernelName)
{
    const QByteArray node = QFile::encodeName(QStringLiteral("/dev/") + kernelName);
    struct stat st {};
    // A node that is missing or is not a block device is not offered at all.
    if (::stat(node.constData(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    // Only a refusal counts as locked; an access failure for any other reason leaves the device
    // out.
    return ::access(node.constData(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// The partitions and whole disks of this machine that are not among `listed` (those that opened) because
// this user may not read them.
QList<CDataDlg::LockedSource> LockedSources(const QStringList& listed)
{
    QList<CDataDlg::LockedSource> locked;
    for (const auto& part : ListPartitions()) {
        const QString name = QString::fromStdString(part);
        if (!listed.contains(name) && IsLockedDevice(name))
            locked.append({name, name, SysfsBytes(name)});
    }
    const auto disks = ListWholeDisks();
    for (size_t i = 0; i < disks.size(); ++i) {
        // Whole disks are matched against `listed` by an HD source string built from their
        // position in ListWholeDisks, not by their kernel name.
        const QString source = QStringLiteral("HD%1").arg(i);
        const QString name = QString::fromStdString(disks[i]);
        // The length check keeps only numbers of up to two digits: i = 99 gives "HD99" (4
        // characters) and is kept, while i = 100 gives "HD100" (5) and is skipped.
        if (source.size() <= 4 && !listed.contains(source) && IsLockedDevice(name))
            locked.append({source, name, SysfsBytes(name)});
    }
    return locked;
}

} // namespace

CDataDlg::CDataDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("133");
    setWindowTitle(Tr(kPickerCaption));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(Tr(kPickerText), this);
    layout->addWidget(text);
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName("1030");
    m_tree->setHeaderHidden(true);
    m_tree->setMinimumSize(320, 220);
    layout->addWidget(m_tree);
    m_notice = new QLabel(this);
    m_notice->setWordWrap(true);
    m_notice->setStyleSheet("color: rgb(192, 0, 0);");
    m_notice->hide();
    layout->addWidget(m_notice);
    auto* buttons = new QHBoxLayout;
    auto* open = new CButtonEx(Tr(kOpenImage), this);
    open->setObjectName("1034");
    m_ok = new CButtonEx(Tr(kOk), this);
    m_ok->setObjectName("1");
    auto* cancel = new CButtonEx(Tr(kCancel), this);
    cancel->setObjectName("2");
    buttons->addWidget(open);
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    m_ok->setDefault(true);

    connect(open, &QPushButton::clicked, this, &CDataDlg::OnOpenImage);
    connect(m_ok, &QPushButton::clicked, this, &CDataDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CDataDlg::reject);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &CDataDlg::OnSelectionChanged);

    m_localRoot = new QTreeWidgetItem(m_tree, QStringList(Tr(kIds141LocalDisks)));
    // Root nodes carry index 0, the empty entry of m_sources, so selecting one leaves OK disabled.
    m_localRoot->setData(0, Qt::UserRole, 0);
    QStringList listed;
    for (const auto& e : ListOpenableSources()) {
        AddSource(m_localRoot, QString::fromStdString(e.source), QString::fromStdString(e.caption));
        listed << QString::fromStdString(e.source);
    }
    // Locked devices are looked for only after the openable ones are listed, so a device already
    // listed is not offered twice.
    ShowLockedSources(LockedSources(listed));
    m_localRoot->setExpanded(true);
    m_tree->setCurrentItem(m_localRoot);
    // The notice is already showing when ShowLockedSources has explained how to get access; that
    // text is kept rather than replaced.
    if (m_localRoot->childCount() == 0 && m_notice->isHidden()) {
        // Raw disks need root or the disk group; say so instead of an empty list.
        m_notice->setText(Tr(kIds150NoDisks));
        m_notice->show();
    }
    m_imageRoot = new QTreeWidgetItem(m_tree, QStringList(Tr(kIds142ImageFiles)));
    m_imageRoot->setData(0, Qt::UserRole, 0);
    // Sets OK's state for the root that was just made current.
    OnSelectionChanged();
}

QTreeWidgetItem* CDataDlg::AddSource(QTreeWidgetItem* parent, const QString& source, const QString& caption)
{
    m_sources << source;
    auto* item = new QTreeWidgetItem(parent, QStringList(caption));
    // The first real source gets index 1, because m_sources starts with the empty entry 0.
    item->setData(0, Qt::UserRole, static_cast<int>(m_sources.size() - 1));
    return item;
}

void CDataDlg::ShowLockedSources(const QList<LockedSource>& locked)
{
    if (locked.isEmpty())
        return;
    // The system bus is reached only here: a user who may open everything never talks to it.
    if (!m_access)
        SetDiskAccess(new CDiskAccess(QDBusConnection::systemBus()));
    if (!m_access->IsServiceAvailable()) {
        m_notice->setText(Tr(kDiskAccessHowTo));
        m_notice->show();
        return;
    }
    // A locked device whose size could not be read is not listed.
    for (const LockedSource& l : locked)
        if (l.bytes > 0)
            AddLockedSource(l);
}

QTreeWidgetItem* CDataDlg::AddLockedSource(const LockedSource& locked)
{
    // Bytes are rounded up to whole 512-byte sectors for the caption: 1000 bytes give (1000 + 511)
    // / 512 = 2.
    const std::string caption = FormatSourceCaption(locked.source.toStdString(), (locked.bytes + 511) / 512);
    QTreeWidgetItem* item =
        AddSource(m_localRoot, locked.source, QString::fromStdString(caption) + Tr(kNeedsPermission));
    // A non-empty kernel name is what marks the item as still needing permission when accept()
    // runs.
    item->setData(0, kKernelNameRole, locked.kernelName);
    item->setData(0, kBytesRole, locked.bytes);
    return item;
}

void CDataDlg::SetDiskAccess(CDiskAccess* access)
{
    // Any client set earlier is deleted. The new one becomes a child of the dialog, so Qt deletes
    // it along with the dialog.
    delete m_access;
    m_access = access;
    m_access->setParent(this);
    connect(m_access, &CDiskAccess::Finished, this, &CDataDlg::OnAccessFinished);
}

void CDataDlg::AskForAccess(QTreeWidgetItem* item)
{
    const QString kernelName = item->data(0, kKernelNameRole).toString();
    const int index = item->data(0, Qt::UserRole).toInt();
    // When the request cannot be made, nothing changes and the item stays marked.
    if (!m_access->Request(m_sources[index], kernelName, item->data(0, kBytesRole).toULongLong()))
        return;
    m_asking = item;
    m_notice->setText(Tr(kDiskAccessAsking).arg(QStringLiteral("/dev/") + kernelName));
    m_notice->show();
    SetAsking(true);
}

void CDataDlg::SetAsking(bool asking)
{
    // The choice stays as it is while the user answers the permission dialog.
    m_tree->setEnabled(!asking);
    m_ok->setEnabled(!asking);
    // The image button has no member of its own, so it is found by its object name.
    if (auto* open = findChild<QPushButton*>(QStringLiteral("1034")))
        open->setEnabled(!asking);
}

void CDataDlg::OnAccessFinished(bool granted, const QString& reason)
{
    QTreeWidgetItem* item = m_asking;
    m_asking = nullptr;
    SetAsking(false);
    // SetAsking(false) enabled OK whatever the selection; this brings it back in line with the
    // current item.
    OnSelectionChanged();
    if (!granted) {
        m_notice->setText(reason);
        m_notice->show();
        return;
    }
    m_notice->hide();
    // Granted for the rest of the run: the caption loses its mark, and OK now opens it like any source.
    item->setData(0, kKernelNameRole, QVariant());
    // Removes from the end exactly as many characters as the mark that AddLockedSource appended.
    item->setText(0, item->text(0).chopped(Tr(kNeedsPermission).size()));
    if (m_tree->currentItem() == item)
        accept();
}

bool CDataDlg::AddImageFile(const QString& path)
{
    CDisk disk;
    // A file that opens but has no sectors is refused, so it never becomes a choice.
    if (!disk.Open(QFile::encodeName(path).toStdString()) || disk.GetSectorCount() == 0)
        return false;
    const QString caption =
        QString::fromStdString(FormatSourceCaption(QFile::encodeName(path).toStdString(), disk.GetSectorCount()));
    QTreeWidgetItem* item = AddSource(m_imageRoot, path, caption);
    m_imageRoot->setExpanded(true);
    m_tree->setCurrentItem(item);
    return true;
}

void CDataDlg::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PaintSkin(p, rect(), SkinPart::LeftThird);
}

void CDataDlg::OnOpenImage()
{
    const QString path = ChooseImageFile();
    if (!path.isEmpty())
        AddImageFile(path);
}

QString CDataDlg::ChooseImageFile()
{
    return QFileDialog::getOpenFileName(this, Tr(kOpenImage), QString(), Tr(kImageFilter), nullptr,
                                        QFileDialog::ReadOnly);
}

void CDataDlg::Inform(const QString& text)
{
    QMessageBox::information(this, windowTitle(), text);
}

void CDataDlg::OnSelectionChanged()
{
    QTreeWidgetItem* item = m_tree->currentItem();
    // Enabled only for an item that stands for a source, since roots carry 0.
    m_ok->setEnabled(item && item->data(0, Qt::UserRole).toInt() != 0);
}

void CDataDlg::accept()
{
    QTreeWidgetItem* item = m_tree->currentItem();
    const int index = item ? item->data(0, Qt::UserRole).toInt() : 0;
    // Guards against a missing current item and against an index that m_sources does not hold.
    if (index < 1 || index >= m_sources.size())
        return;
    if (!item->data(0, kKernelNameRole).toString().isEmpty()) {
        AskForAccess(item);
        return;
    }
    const QString source = m_sources[index];
    CDisk disk;
    // The source is opened here only to check it. On failure the dialog stays open with the error,
    // and m_source keeps its old value.
    if (!disk.Open(QFile::encodeName(source).toStdString())) {
        Inform(Tr(kIds112CannotOpen) + "\n" + QString::fromStdString(disk.LastError()));
        return;
    }
    m_source = source;
    QDialog::accept();
}

} // namespace vellox::ui
