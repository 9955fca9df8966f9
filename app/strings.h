// The program's interface texts, named after their string-table IDs.
#pragma once

#include <QString>

namespace vellox::ui {

inline QString Tr(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Main window.
inline const char* const kCaption = "Vellox 邮件碎片扫描恢复软件 V3.0 for Outlook Express & Foxmail";
inline const char* const kIds101About = "关于 Vellox(&A)...";
inline const char* const kIds103Properties = "数据源： %1 \r\n位  置： %2 扇区";
// A question and the buttons that stand under it. Its text names each button by its label, so that the
// words the user reads are the words on the buttons. `yes` answers QMessageBox::Yes, `no` answers No;
// Esc and closing the box give the safe answer.
struct Question {
    const char* text;
    const char* yes;
    const char* no;
    bool escapeIsYes;
};
inline constexpr Question kIds104Rescan = {
    "重新扫描将会放弃上一次扫描的结果。\r\n点击“重新扫描”放弃这些结果并重新扫描，点击“取消”保留它们。",
    "重新扫描", "取消", false};
inline constexpr Question kIds106ScanRunning = {
    "正在扫描数据，您是否要继续扫描数据？\r\n点击“继续扫描”回到主界面继续扫描。点击“停止并退出”停止扫描，直接退出。",
    "继续扫描", "停止并退出", true};
inline constexpr Question kIds149Unsaved = {
    "扫描到邮件，建议先保存数据再退出。\r\n点击“返回保存”回到主界面保存数据。点击“直接退出”不保存数据，直接退出。",
    "返回保存", "直接退出", true};
inline const char* const kIds158From = "发件人";
inline const char* const kIds159Subject = "主题";
inline const char* const kIds160Root = "本地文件夹";
inline const char* const kIds161Inbox = "收件箱";
// Messages found by their header block alone, without a trace line: sent mail and drafts.
inline const char* const kIdsSentFolder = "已发送邮件";
// An Outlook data file found on the source, with its own folders beneath it.
inline const char* const kIdsStoreNode = "Outlook 数据文件 (偏移 %1)";
// Its deleted messages that could be recovered from the file's free space.
inline const char* const kIdsStoreRecovered = "已删除（已恢复）";
inline const char* const kIds162Date = "接收时间";
inline const char* const kIds174SaveFailed = "保存文件失败！";
inline const char* const kIds175Saved = "成功保存 %1 封邮件！";
inline const char* const kIds176Saving = "正在保存 【%1】";
inline const char* const kIds177MkdirFailed = "创建目录失败！\r\n%1";
inline const char* const kIds135ChooseDir =
    "请选择一目录来保存数据，建议保存到别的分区或者硬盘上。\r\n不要将数据保存到待恢复的分区上。";

// Buttons and their tool tips, which name their keys.
inline const char* const kSave = "保存";
inline const char* const kTipSave = "保存找到的邮件 (Ctrl+S)";
inline const char* const kTipData = "选择要扫描的数据，开始新的扫描 (F5)";
inline const char* const kTipHelp = "使用帮助 (F1)";
inline const char* const kTipFind = "查找邮件 (Ctrl+F)，查找下一个 (F3)";
inline const char* const kTipStop = "停止扫描或保存 (Esc)";

// Progress text. A scan in progress: done, speed and time left, then the messages found.
inline const char* const kScanProgress = "已扫描 %1%（%2 / %3），%4 MB/s，剩余 %5\r\n找到 %6 封邮件";
inline const char* const kScanStopped = "扫描已停止：停在 %1%（%2 / %3，第 %4 扇区）\r\n找到 %5 封邮件";
inline const char* const kScanDone = "扫描完成：%1，用时 %2\r\n找到 %3 封邮件";
inline const char* const kScanChainAdded = "，其中 %1 封由邮箱块链补回";
// Where a message lies: the list's location column, the properties lines and the file-system step.
inline const char* const kLocationHeader = "位置";
// The list's column of how many copies of a message the source holds.
inline const char* const kCopiesHeader = "副本";
inline const char* const kStateDeleted = "已删除";
inline const char* const kStateSlack = "文件尾部残留";
inline const char* const kStateUnallocated = "未分配空间";
inline const char* const kStateMetadata = "文件系统元数据";
inline const char* const kPropertiesPartition = "\r\n分  区： 第 %1 个（%2，起始 %3 字节）";
inline const char* const kPropertiesNoPartition = "\r\n分  区： 不在任何分区内";
inline const char* const kPropertiesPath = "\r\n路  径： %1";
inline const char* const kPropertiesInode = "\r\n索引节点： %1，文件内偏移 %2 字节";
inline const char* const kPropertiesState = "\r\n状  态： %1";
inline const char* const kPropertiesSpans = "（跨越多个文件）";
inline const char* const kPropertiesStateAllocated = "现有文件";
// A message that lies in several places: one block per copy.
inline const char* const kPropertiesCopy = "副本 %1 / %2";
inline const char* const kPropertiesKept = "（列表中显示、默认保存的一份）";
inline const char* const kPropertiesOffset = "\r\n偏  移： 第 %1 字节";
inline const char* const kReadingFileSystems = "正在读取文件系统…已读 %1 个文件\r\n找到 %2 封邮件";
inline const char* const kRebuildingChains = "正在重建邮箱块链 %1 / %2\r\n找到 %3 封邮件";
inline const char* const kReadingStores = "正在读取 Outlook 数据文件…（%1 / %2）\r\n找到 %3 封邮件";
inline const char* const kScanOpenFailed = "无法打开数据源：%1";
inline const char* const kData = "数据";
inline const char* const kHelp = "帮助";
inline const char* const kFind = "查找";
inline const char* const kStop = "停止";
// The search reads each message again for its body; the window shows how far it got.
inline const char* const kSearchingBodies = "正在查找邮件正文…";

// Menu 136.
inline const char* const kSaveAsEml = "保存成eml文件";
inline const char* const kSaveAsTxt = "保存成txt文件";
inline const char* const kSaveAsMbox = "保存成mbox文件";
// The save dialog's own choices under the folder chooser.
inline const char* const kSaveFormat = "保存格式：";
inline const char* const kFormatEml = "eml 文件（每封邮件一个文件）";
inline const char* const kFormatTxt = "txt 文件（每封邮件一个文件）";
inline const char* const kFormatMbox = "mbox 文件（每个文件夹一个文件，可导入邮件程序）";
inline const char* const kSaveAllCopies = "保存每个副本（默认每封邮件只保存一份）";
inline const char* const kSaveAttachments = "保存附件（解码后存入邮件文件旁同名的文件夹）";
inline const char* const kProperties = "查看属性";

// Source picker (dialog 133).
inline const char* const kPickerCaption = "选择数据";
inline const char* const kPickerText = "请选择要扫描的邮件位置，\r\n可以是文件、分区或者整个硬盘。";
inline const char* const kOpenImage = "打开磁盘镜像文件";
inline const char* const kOk = "确认";
inline const char* const kCancel = "取消";
inline const char* const kIds141LocalDisks = "本地磁盘";
inline const char* const kIds142ImageFiles = "镜像文件";
inline const char* const kIds150NoDisks =
    "没有可以打开的磁盘或分区：读取磁盘需要管理员权限（以 root 身份运行，或加入 disk 组）。仍可打开磁盘镜像文件。";
inline const char* const kIds112CannotOpen = "无法打开所选的数据源，它可能已被移除。";
// Disks that need the user's permission, asked for through the system's disk service (app/udisks.h).
inline const char* const kNeedsPermission = "（需授权）";
inline const char* const kDiskAccessAsking = "正在请求读取 %1 的授权……";
inline const char* const kDiskAccessRefused = "未获授权，无法读取 %1。";
inline const char* const kDiskAccessDismissed = "授权已取消，未读取 %1。";
inline const char* const kDiskAccessTimeout = "等待授权超时，未读取 %1。";
inline const char* const kDiskAccessVanished = "%1 已不存在，可能已被移除。";
inline const char* const kDiskAccessWritable = "磁盘服务交回的 %1 可以写入，为保护数据未使用。";
inline const char* const kDiskAccessSizeDiffers = "磁盘服务交回的 %1 与列出的大小不同，未使用。";
inline const char* const kDiskAccessFailed = "磁盘服务无法打开 %1：%2";
// The one line on how to get access where the disk service is missing.
inline const char* const kDiskAccessHowTo =
    "部分磁盘和分区无权读取：安装 udisks2 后可在选择时请求授权，或加入 disk 组（sudo usermod -aG disk $USER，重新登录后生效）。";
inline const char* const kImageFilter = "File(*.img *.dsk *.hex *.dbx *.box *.E01 *.Ex01 *.aff *.vmdk *.vhd *.vhdx *.001);;All Files(*)";

// Links in the preview.
inline const char* const kLinkCaption = "打开链接";
inline const char* const kLinkQuestion =
    "此链接将在浏览器或邮件程序中打开：\n\n%1\n\n打开邮件中的链接可能让发件人知道此邮件已被查看。\n"
    "点击“打开”打开此链接，点击“取消”不打开。";
inline const char* const kLinkOpen = "打开";
inline const char* const kLinkCancel = "取消";
inline const char* const kLinkRefused = "此链接不会被打开，只打开 http、https 和 mailto 链接：\n\n%1";
inline const char* const kOkButton = "确定";

// Single-message saves.
inline const char* const kEmlFilter = "EMail File(*.eml)";
inline const char* const kTxtFilter = "Text File(*.txt)";
inline const char* const kSavedTextInstead = "未能从数据源重新读出这封邮件，已将它的文字保存为：\r\n%1";
inline const char* const kSaveFailedWhy = "保存文件失败！\r\n%1";
inline const char* const kLeftoversRemoved = "已删除上次中断的保存留下的 %1 个不完整文件。";
inline const char* const kDiskFull = "磁盘已满，保存已停止。已保存的文件完整可用。";
// Attachments as files.
inline const char* const kAttachmentsSaved = "保存附件 %1 个。";
inline const char* const kAttachmentsPartial = "其中 %1 个附件的数据不完整（邮件在附件结束前就断了），已按现有内容保存。";
inline const char* const kAttachmentFilter = "所有文件 (*)";
inline const char* const kAttachmentPartial = "附件已保存，但它的数据不完整（邮件在附件结束前就断了），文件只含现有的部分。";
inline const char* const kAttachmentGone = "无法再从数据源读出这个附件。";

} // namespace vellox::ui
