/*
 * Turns a scan's summary, its carved mail records and the facts gathered about each record into
 * two reports: a pretty-printed JSON document and a DFXML document. Both builders walk `records`
 * and `facts` side by side by index, so facts[i] must describe records[i], and the copy indexes
 * inside the facts point back into the same two vectors. Helpers in the anonymous namespace supply
 * the shared pieces: RFC 5322 date parsing for DateToIso, header reading, file-system location
 * objects, the reason a source has none, and XML-safe text. The JSON side writes every key on
 * every record and uses null where a value is unknown, while the DFXML side leaves such elements
 * out.
 */
#include "cli/report.h"
#include "export/bodytext.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/encodedword.h"
#include "scan/mailitem.h"
#include "scan/pststore.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace vellox {

namespace {

// Folds ASCII letters to lower case byte by byte; the unsigned char cast keeps bytes above 0x7F
// from reaching tolower as negative values, which it does not accept.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// True only for a non-empty run of ASCII digits, so an empty token never counts as a number, and
// signs or spaces make it fail.
bool AllDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// RFC 5322 section 4.3: the obsolete zone names, as offsets in minutes. Military letters carry no
// reliable meaning there and are not taken.
bool NamedZone(const std::string& name, int& minutes)
{
    static const struct {
        const char* name;
        int minutes;
    } kZones[] = {{"ut", 0},       {"utc", 0},      {"gmt", 0},      {"z", 0},        {"est", -300},
                  {"edt", -240},   {"cst", -360},   {"cdt", -300},   {"mst", -420},   {"mdt", -360},
                  {"pst", -480},   {"pdt", -420}};
    // The match ignores case, so "EST", "Est" and "est" all give -300 minutes, five hours west.
    const std::string n = Lower(name);
    for (const auto& z : kZones)
        if (n == z.name) {
            minutes = z.minutes;
            return true;
        }
    return false;
}

// Maps a month token to 1..12 by its first three letters without case, so "Nov" and "November"
// both give 11; shorter tokens and non-months give 0, which DateToIso later refuses.
int MonthNumber(const std::string& token)
{
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3)
        return 0;
    const std::string t = Lower(token.substr(0, 3));
    for (int i = 0; i < 12; ++i)
        if (t == kMonths[i])
            return i + 1;
    return 0;
}

// Raw header bytes go through AnsiToWide and then ToUtf8 to become the UTF-8 text the reports
// hold.
std::string Utf8Of(const std::string& raw)
{
    return ToUtf8(AnsiToWide(raw));
}

// Strips space, tab, CR and LF from both ends, and an all-blank string gives ""; "  <a@b>\r\n"
// becomes "<a@b>".
std::string Trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Empty strings become JSON null, so absent values read as null rather than "" in the report.
nlohmann::ordered_json NullOr(const std::string& s)
{
    return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

// A record whose save was never requested reports "not_requested" whatever its status holds;
// kNotSaved leaves the switch and gives the same "not_saved" as any unlisted value.
const char* StatusName(SaveStatus s, bool requested)
{
    if (!requested)
        return "not_requested";
    switch (s) {
    case SaveStatus::kSaved:
        return "saved";
    case SaveStatus::kFailed:
        return "failed";
    case SaveStatus::kEmpty:
        return "empty";
    case SaveStatus::kCopy:
        return "copy";
    case SaveStatus::kNotSaved:
        break;
    }
    return "not_saved";
}

// XML 1.0 allows no control characters but tab, LF and CR, not even as references: the others become
// U+FFFD. Values reach here as UTF-8.
std::string XmlText(std::string s)
{
    std::string out;
    out.reserve(s.size());
    // Works byte by byte: every UTF-8 lead and continuation byte is 0x80 or above, so multibyte
    // characters pass through untouched and only single-byte controls are replaced.
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F)
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

// Why records carry no `fs` object, for the whole source; "" when they do.
std::string FsReason(const RunFacts& run)
{
    // The checks run in order: --no-fs wins, then a missing index (explained by a stopped scan or
    // by zero records), then an index that does not apply, whose own Reason() is passed on.
    if (run.fsSkipped)
        return "skipped (--no-fs)";
    if (!run.scan.fsIndex)
        return run.scan.stopped ? "not read: the scan was stopped"
                                : run.scan.records == 0 ? "not read: no message to place" : "not read";
    if (!run.scan.fsIndex->Applies())
        return run.scan.fsIndex->Reason();
    return {};
}

// Builds a record's `fs` object, or null for a record without a location; every key is written,
// null when unknown, so all objects have one shape.
nlohmann::ordered_json FsJson(const std::optional<FsLocation>& where)
{
    if (!where)
        return nullptr;
    // An offset inside a file only means something when the message sits in a file known by a path
    // or an inode; otherwise offset_in_file is null.
    const bool inFile = !where->path.empty() || where->hasInode;
    nlohmann::ordered_json o;
    // A partition value that tests false is written as null; the DFXML report likewise leaves its
    // partition element out then.
    o["partition"] = where->partition ? nlohmann::ordered_json(where->partition) : nlohmann::ordered_json(nullptr);
    o["path"] = NullOr(where->path);
    o["inode"] = where->hasInode ? nlohmann::ordered_json(where->inode) : nlohmann::ordered_json(nullptr);
    o["state"] = FsStateName(where->state);
    o["offset_in_file"] = inFile ? nlohmann::ordered_json(where->offsetInFile) : nlohmann::ordered_json(nullptr);
    o["spans_files"] = where->spansFiles;
    return o;
}

// Summarises the file-system side for the whole source: whether an index exists, the reason
// records lack locations, each partition found, the index sizes, and how many records fell in each
// location state.
nlohmann::ordered_json FsSourceJson(const RunFacts& run, const std::vector<RecordFacts>& facts)
{
    nlohmann::ordered_json o;
    const CFsIndex* index = run.scan.fsIndex.get();
    o["read"] = index != nullptr;
    o["reason"] = NullOr(FsReason(run));
    auto& parts = o["partitions"] = nlohmann::ordered_json::array();
    if (index)
        for (const FsPartition& p : index->Partitions())
            parts.push_back({{"number", p.number},
                             {"type", p.type},
                             {"start", p.start},
                             {"length", p.length},
                             {"file_system", NullOr(p.fsType)},
                             {"indexed", p.indexed},
                             {"error", NullOr(p.error)}});
    // Without an index the counts are written as 0 rather than null.
    o["files"] = index ? index->FileCount() : 0;
    o["runs"] = index ? index->RunCount() : 0;
    o["index_bytes"] = index ? index->MemoryBytes() : 0;
    o["seconds"] = run.scan.fsSeconds;
    // The records' locations are gathered into one vector for CountByState; records with no
    // location are tallied under "none".
    std::vector<std::optional<FsLocation>> where;
    for (const auto& f : facts)
        where.push_back(f.where);
    auto& counts = o["states"] = nlohmann::ordered_json::object();
    for (const auto& [name, n] : CountByState(where))
        counts[name] = n;
    return o;
}

} // namespace

// A message with data runs is located run by run; one without runs is treated as a single run from
// its offset for its length.
std::optional<FsLocation> LocateExtent(const CFsIndex& index, const MessageExtent& extent)
{
    if (!extent.runs.empty())
        return index.LocateExtents(extent.runs);
    return index.LocateExtents({{extent.offset, extent.length}});
}

std::vector<std::pair<std::string, size_t>> CountByState(const std::vector<std::optional<FsLocation>>& where)
{
    static const FsState kOrder[] = {FsState::kAllocated, FsState::kDeleted, FsState::kSlack, FsState::kUnallocated,
                                     FsState::kMetadata};
    // All six tallies are made first, so every state appears in the output even at zero, in kOrder
    // with "none" last.
    std::vector<std::pair<std::string, size_t>> out;
    for (FsState s : kOrder)
        out.emplace_back(FsStateName(s), 0);
    out.emplace_back("none", 0);
    for (const auto& w : where)
        ++out[w ? static_cast<size_t>(w->state) : out.size() - 1].second;
    return out;
}

// Rebuilds the date in ISO 8601 with the writer's own offset; the time is never converted to UTC.
std::string DateToIso(const std::string& value)
{
    // Comments such as "(CST)" are dropped; commas separate like spaces (RFC 5322 section 3.3).
    std::string text;
    // Parentheses nest, so "(a (b) c)" is dropped whole, while a stray ")" at depth 0 is kept as
    // text.
    int depth = 0;
    for (char c : value) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0)
            text += c == ',' ? ' ' : c;
    }
    std::istringstream in(text);
    std::vector<std::string> t;
    // Splitting on white space gives tokens such as "Sun", "15", "Nov", "2009", "08:12:31",
    // "+0800".
    for (std::string w; in >> w;)
        t.push_back(w);
    size_t i = 0;
    // A leading word that is neither a number nor a month is taken as the weekday and skipped, so
    // i is 0 or 1 from here on.
    if (i < t.size() && !AllDigits(t[i]) && MonthNumber(t[i]) == 0)
        ++i; // day of the week
    // Day, month, year and time must be present as four tokens, with the day and year all digits;
    // the month is checked after parsing.
    if (i + 4 > t.size() || !AllDigits(t[i]) || !AllDigits(t[i + 2]))
        return {};
    const int day = std::stoi(t[i]);
    const int month = MonthNumber(t[i + 1]);
    // Years longer than four digits are refused before stoi, so the year always fits the
    // four-digit output field.
    if (t[i + 2].size() > 4)
        return {};
    int year = std::stoi(t[i + 2]);
    // Two-digit years below 50 land in 2000-2049 and the rest in 1950-1999, so "09" gives 2009 and
    // "99" gives 1999; a three-digit year gets 1900 added, so "109" gives 2009.
    if (t[i + 2].size() == 2)
        year += year < 50 ? 2000 : 1900; // RFC 5322 section 4.3
    else if (t[i + 2].size() == 3)
        year += 1900;
    int hour = -1, minute = -1, second = 0;
    char tail = 0;
    const std::string& clock = t[i + 3];
    // The trailing %c catches extra characters: "08:12:31" yields 3 and passes, "08:12" fails the
    // first form but yields 2 in the second, and "08:12:31x" yields 4 then 3 and is refused.
    // Seconds stay 0 when absent.
    if (std::sscanf(clock.c_str(), "%d:%d:%d%c", &hour, &minute, &second, &tail) != 3 &&
        std::sscanf(clock.c_str(), "%d:%d%c", &hour, &minute, &tail) != 2)
        return {};
    // Second 60 is let through for a leap second; years below 1000, such as "0999", are refused.
    if (month == 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60 || year < 1000)
        return {};
    if (i + 4 >= t.size())
        return {}; // no zone: the offset is unknown
    const std::string& zone = t[i + 4];
    int offset = 0;
    // A numeric zone needs a sign and four digits: "+0800" gives 480 minutes and "-0330" gives
    // -210. Any other token must be one of the named zones.
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && AllDigits(zone.substr(1))) {
        const int hh = std::stoi(zone.substr(1, 2)), mm = std::stoi(zone.substr(3, 2));
        if (hh > 23 || mm > 59)
            return {};
        offset = (hh * 60 + mm) * (zone[0] == '-' ? -1 : 1);
    } else if (!NamedZone(zone, offset)) {
        return {};
    }
    // Sign and magnitude are split so the offset prints as hours and minutes: -210 becomes
    // "-03:30" and 0 becomes "+00:00".
    const int a = offset < 0 ? -offset : offset;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day, hour, minute, second,
                  offset < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// Reads line by line up to the first empty line, accepting LF or CRLF ends, and keeps only the
// first field whose name matches without case.
std::string TopHeaderValue(const std::string& message, const std::string& name)
{
    const std::string want = Lower(name);
    std::string value;
    bool inField = false;
    size_t pos = 0;
    while (pos < message.size()) {
        size_t eol = message.find('\n', pos);
        if (eol == std::string::npos)
            eol = message.size();
        std::string line = message.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break; // the end of the header (RFC 5322 section 2.1)
        // Continuation lines that come before any field, or after a field that is not wanted, are
        // skipped.
        if (line[0] == ' ' || line[0] == '\t') {
            if (inField)
                value += line; // unfolding: the line end goes, the white space stays (section 2.2.3)
            continue;
        }
        // A new field after the wanted one ends the search, so later fields of the same name are
        // never read.
        if (inField)
            break;
        const size_t colon = line.find(':');
        // Lines without a colon are passed over; the name is compared as written, so "Subject :"
        // with a space before the colon does not match "subject".
        if (colon != std::string::npos && Lower(line.substr(0, colon)) == want) {
            inField = true;
            value = line.substr(colon + 1);
        }
    }
    // Only spaces and tabs are trimmed: for "Subject: a\r\n b" the collected " a b" becomes "a b".
    const size_t b = value.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const size_t e = value.find_last_not_of(" \t");
    return value.substr(b, e - b + 1);
}

std::string NowIso()
{
    // localtime_r is the reentrant POSIX form, so the result does not share localtime's static
    // buffer.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string s = buf;
    // strftime's %z gives the offset as +hhmm; inserting a colon two characters from the end gives
    // the ISO form.
    if (s.size() >= 5)
        s.insert(s.size() - 2, ":"); // +0800 -> +08:00
    return s;
}

// ordered_json keeps keys in the order they are set here. records[i] and facts[i] must describe
// the same message, and facts needs at least as many entries as records.
std::string BuildJsonReport(const RunFacts& run, const std::vector<tagMailItem*>& records,
                            const std::vector<RecordFacts>& facts)
{
    nlohmann::ordered_json j;
    j["tool"] = {{"name", kToolName}, {"version", VELLOX_VERSION}};
    j["schema_version"] = kReportSchemaVersion;
    j["command_line"] = run.commandLine;
    j["started"] = run.started;
    j["ended"] = run.ended;
    j["source"] = run.source;
    j["source_path"] = run.sourcePath;
    // image_format appears only when the scan named one; the other top-level keys are always
    // written.
    if (!run.scan.imageFormat.empty())
        j["image_format"] = run.scan.imageFormat;
    j["source_size"] = run.sourceBytes;
    j["sector_size"] = run.sectorSize;
    j["sectors"] = run.scan.sectors;
    // Complete means every sector was scanned; an interrupt during the saving leaves the scan complete.
    j["complete"] = run.scan.sectorsRead == run.scan.sectors && run.scan.error.empty();
    j["interrupted"] = run.interrupted;
    j["sectors_read"] = run.scan.sectorsRead;
    auto& failed = j["failed_reads"] = nlohmann::ordered_json::array();
    for (const auto& f : run.scan.failedReads)
        failed.push_back({{"first_sector", f.firstSector}, {"sectors", f.sectors}, {"error", f.error}});
    // messages_found counts every record, copies included; distinct_messages is added further down
    // only when copies were folded.
    j["messages_found"] = records.size();
    auto& stores = j["stores"] = nlohmann::ordered_json::array();
    for (const StoreReadResult& s : run.scan.stores)
        stores.push_back({{"offset", s.header.offset},
                          {"kind", StoreKindName(s.header.kind)},
                          {"version", s.header.version},
                          {"declared_size", s.header.declaredSize},
                          {"bytes_read", s.bytesAvailable},
                          {"truncated", s.truncated},
                          {"complete", s.complete},
                          {"reason", NullOr(s.reason)},
                          {"messages", s.messages},
                          {"recovered", s.recovered}});
    j["stores_not_read"] = run.scan.storesDropped;
    j["fs"] = FsSourceJson(run, facts);

    // Only records whose save was requested are counted, and the kEmpty and kCopy statuses fall in
    // none of the three totals.
    size_t saved = 0, failedSaves = 0, notSaved = 0;
    for (const auto& f : facts) {
        if (!f.saveRequested)
            continue;
        if (f.saved.status == SaveStatus::kSaved)
            ++saved;
        else if (f.saved.status == SaveStatus::kFailed)
            ++failedSaves;
        else if (f.saved.status == SaveStatus::kNotSaved)
            ++notSaved;
    }
    // Without an output directory the whole output object is null rather than a set of zero
    // counts.
    if (run.outDir.empty()) {
        j["output"] = nullptr;
    } else {
        j["output"] = {{"directory", run.outDir},  {"format", run.format},
                       {"saved", saved},           {"failed", failedSaves},
                       {"not_saved", notSaved},    {"stopped", run.saveStopped},
                       {"fell_back_to_txt", run.fellBackToTxt}};
        j["output"]["all_copies"] = run.allCopies;
        j["output"]["attachments"] = run.attachments;
        if (run.attachments) {
            // Attachment totals come only from records with status kSaved; a record with any other
            // status adds nothing even if its attachment lists are filled.
            size_t written = 0, partial = 0, failed = 0;
            for (const auto& f : facts) {
                if (f.saved.status != SaveStatus::kSaved)
                    continue;
                written += f.saved.attachments.size();
                for (const SavedAttachment& a : f.saved.attachments)
                    partial += a.partial ? 1 : 0;
                failed += f.saved.attachmentFailures.size();
            }
            j["output"]["attachments_saved"] = written;
            j["output"]["attachments_partial"] = partial;
            j["output"]["attachments_failed"] = failed;
        }
    }
    if (run.folded)
        j["distinct_messages"] = run.distinct;

    auto& arr = j["records"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const tagMailItem& m = *records[i];
        const RecordFacts& f = facts[i];
        // The snapshot supplies the attachment list and the HTML flag written below.
        const auto snap = m.TakeSnapshot();
        nlohmann::ordered_json r;
        r["start_sector"] = m.nStartSector;
        r["start_offset"] = m.nStartOffset;
        // The scanner keeps the Message-ID it read; the re-read message gives it where the record has none.
        const ByteString messageId = m.MessageId();
        // Surrounding white space is trimmed before conversion, and an id left empty becomes null.
        r["message_id"] = NullOr(Utf8Of(Trimmed(messageId.empty() ? f.messageId : messageId)));
        r["from"] = ToUtf8(m.FromText());
        r["to"] = ToUtf8(m.ToText());
        ByteString cc = m.Cc();
        // Cc is decoded here with DecodeHeaderValue, while From, To and Subject already come as
        // text from the record.
        r["cc"] = ToUtf8(DecodeHeaderValue(cc));
        r["subject"] = ToUtf8(m.SubjectText());
        r["date"] = Utf8Of(m.Date());
        // The ISO date is parsed from the message's own Date header in facts, not from the
        // record's date above, and is null when DateToIso refuses it.
        r["date_iso"] = NullOr(DateToIso(f.dateHeader));
        r["priority"] = m.nPriority;
        r["opened_by"] = m.bOpenedByHeader ? "header" : "trace";
        auto& atts = r["attachments"] = nlohmann::ordered_json::array();
        for (const auto& a : snap.attachments)
            atts.push_back({{"name", ToUtf8(a.strDisplayName)}, {"size", a.nSize}});
        // A store's message keeps its text; any other's was made when the message was read again.
        r["body_text"] = m.pStore ? ToUtf8(MakeBodyText(m, {}, nullptr).text) : f.bodyText;
        r["body_from_html"] = snap.bBodyFromHtml;
        r["parts_capped"] = m.bPartsCapped;
        // A charset counts as unconverted when either the record or the re-read body says so.
        r["charset_unconverted"] = m.bCharsetUnconverted || f.bodyUnconverted;
        r["fs"] = FsJson(f.where);
        if (f.located) {
            r["message_offset"] = f.extent.offset;
            r["message_length"] = f.extent.length;
            r["stored_as"] = f.extent.dbxChain ? "dbx_chain" : "contiguous";
            auto& blocks = r["blocks"] = nlohmann::ordered_json::array();
            for (const auto& b : f.extent.blocks)
                blocks.push_back({b.first, b.second});
            r["truncated"] = f.extent.truncated;
            r["chain_broken"] = f.extent.chainBroken;
            r["end_rule"] = NullOr(std::string(EndRuleName(f.extent.endRule)));
            r["damaged"] = !f.extent.damagedRanges.empty();
            auto& damage = r["damaged_ranges"] = nlohmann::ordered_json::array();
            for (const auto& [at, len] : f.extent.damagedRanges)
                damage.push_back({at, len});
        } else {
            r["message_offset"] = nullptr;
            r["message_length"] = nullptr;
            r["stored_as"] = nullptr;
            r["blocks"] = nlohmann::ordered_json::array();
            r["truncated"] = nullptr;
            r["chain_broken"] = nullptr;
            r["end_rule"] = nullptr;
            r["damaged"] = nullptr;
            r["damaged_ranges"] = nlohmann::ordered_json::array();
        }
        // A store message overwrites the extent keys set above, since its bytes lie inside a
        // store; recovered is true for any item whose origin is not a folder.
        if (m.pStore) {
            // A store's message: where its store lies, and where the message lies inside it.
            const tagStoreRef& s = *m.pStore;
            r["message_offset"] = nullptr;
            r["message_length"] = nullptr;
            r["stored_as"] = StoreKindName(s.kind);
            r["blocks"] = nlohmann::ordered_json::array();
            r["truncated"] = nullptr;
            r["chain_broken"] = nullptr;
            r["end_rule"] = nullptr;
            r["damaged"] = nullptr;
            r["damaged_ranges"] = nlohmann::ordered_json::array();
            r["store_offset"] = s.storeOffset;
            r["item_id"] = s.identifier;
            r["folder"] = s.folder;
            r["recovered"] = s.origin != PstItemOrigin::Folder;
            r["rebuilt"] = f.saved.rebuilt;
        }
        // A copy points to its kept record by index; a kept record lists its other copies with
        // their start positions, and with their message offset and length when located.
        if (f.folded && f.copyOf != i) {
            r["copy_of"] = f.copyOf;
        } else if (f.folded && !f.copies.empty()) {
            // Every other place the message lies.
            auto& copies = r["copies"] = nlohmann::ordered_json::array();
            for (size_t c : f.copies) {
                const RecordFacts& cf = facts[c];
                copies.push_back({{"index", c},
                                  {"start_sector", records[c]->nStartSector},
                                  {"start_offset", records[c]->nStartOffset},
                                  {"message_offset", cf.located ? nlohmann::ordered_json(cf.extent.offset) : nullptr},
                                  {"message_length", cf.located ? nlohmann::ordered_json(cf.extent.length) : nullptr}});
            }
        }
        // A copy names its kept copy's file when that file holds exactly its bytes.
        const bool isSaved = f.saveRequested && (f.saved.status == SaveStatus::kSaved ||
                                                 (f.saved.status == SaveStatus::kCopy && !f.saved.file.empty()));
        // isSaved also covers a copy whose file was recorded; file, size, hash and content kind
        // are given only then, with file as "" and the others null otherwise.
        r["save_status"] = StatusName(f.saved.status, f.saveRequested);
        r["save_error"] = NullOr(f.saved.error);
        r["file"] = isSaved ? f.saved.file : std::string();
        r["file_size"] = isSaved ? nlohmann::ordered_json(f.saved.size) : nlohmann::ordered_json(nullptr);
        r["sha256"] = isSaved ? nlohmann::ordered_json(f.saved.sha256) : nlohmann::ordered_json(nullptr);
        // file_content tells whether the file holds the message bytes read again ("message") or a
        // text rendering of the record.
        r["file_content"] = isSaved ? nlohmann::ordered_json(f.saved.reread ? "message" : "text_rendering")
                                    : nlohmann::ordered_json(nullptr);
        if (run.attachments) {
            auto& saved = r["attachments_saved"] = nlohmann::ordered_json::array();
            // Records that are not saved still get both arrays, empty, so the keys are present on
            // every record whenever --attachments was given.
            for (const SavedAttachment& a : isSaved ? f.saved.attachments : std::vector<SavedAttachment>())
                saved.push_back({{"name", a.name},
                                 {"file", a.file},
                                 {"size", a.size},
                                 {"sha256", a.sha256},
                                 {"partial", a.partial},
                                 {"message", a.message}});
            auto& failed = r["attachments_not_saved"] = nlohmann::ordered_json::array();
            for (const std::string& line : isSaved ? f.saved.attachmentFailures : std::vector<std::string>())
                failed.push_back(line);
        }
        arr.push_back(std::move(r));
    }
    // Indents by two spaces; error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of
    // throwing, and a final line end is added.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Builds one fileobject per record in record order, then one vx:file_systems element; unlike the
// JSON report, unknown values are left out rather than written as null.
std::string BuildDfxmlReport(const RunFacts& run, const std::vector<tagMailItem*>& records,
                             const std::vector<RecordFacts>& facts)
{
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child("dfxml");
    root.append_attribute("version") = kDfxmlVersion;
    root.append_attribute("xmlns") = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
    root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    root.append_attribute("xmlns:vx") = kDfxmlOwnNamespace;
    root.append_child("metadata").append_child("dc:type").text() = "Carve Report";

    auto creator = root.append_child("creator");
    creator.append_child("program").text() = kToolName;
    creator.append_child("version").text() = VELLOX_VERSION;
    auto env = creator.append_child("execution_environment");
    std::string cmd;
    // Arguments are joined with single spaces as they stand, without quoting.
    for (const auto& a : run.commandLine)
        cmd += (cmd.empty() ? "" : " ") + a;
    // Free-form strings pass through XmlText before they are set, so control bytes never reach the
    // output.
    env.append_child("command_line").text() = XmlText(cmd).c_str();
    if (!run.started.empty())
        env.append_child("start_time").text() = run.started.c_str();

    // The source holds only its file name; its size and sector size are this program's own facts.
    auto source = root.append_child("source");
    source.append_child("image_filename").text() = XmlText(run.sourcePath).c_str();
    // The vx: attributes carry the image and sector sizes, cast to unsigned long long for
    // pugixml's attribute setters.
    source.append_attribute("vx:image_size") = static_cast<unsigned long long>(run.sourceBytes);
    source.append_attribute("vx:sector_size") = run.sectorSize;

    auto u64 = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    for (size_t i = 0; i < records.size(); ++i) {
        const tagMailItem& m = *records[i];
        const RecordFacts& f = facts[i];
        // Here only kSaved counts as saved: a kCopy record, even with a file, gets no filename,
        // size or hash, unlike in the JSON report.
        const bool isSaved = f.saveRequested && f.saved.status == SaveStatus::kSaved;
        // DFXML's own elements, in the order its schema gives them.
        auto fo = root.append_child("fileobject");
        if (isSaved)
            fo.append_child("filename").text() = XmlText(f.saved.file).c_str();
        if (f.where && f.where->partition)
            fo.append_child("partition").text() = f.where->partition;
        // filesize is the saved file's size when saved, else the located extent's length, and
        // absent when neither is known.
        if (isSaved)
            fo.append_child("filesize").text() = u64(f.saved.size);
        else if (f.located)
            fo.append_child("filesize").text() = u64(f.extent.length);
        // alloc is 1 for allocated space and for file-system metadata, and 0 for the deleted,
        // slack and unallocated states.
        if (f.where)
            fo.append_child("alloc").text() =
                f.where->state == FsState::kAllocated || f.where->state == FsState::kMetadata ? 1 : 0;
        if (f.where && f.where->hasInode)
            fo.append_child("inode").text() = u64(f.where->inode);
        // Byte runs say where the file's bytes lie on the image; a text rendering has no such place.
        if (f.located && (!isSaved || f.saved.reread)) {
            auto runs = fo.append_child("byte_runs");
            auto addRun = [&](uint64_t fileOffset, uint64_t imgOffset, uint64_t len) {
                auto br = runs.append_child("byte_run");
                br.append_attribute("file_offset") = u64(fileOffset);
                br.append_attribute("img_offset") = u64(imgOffset);
                br.append_attribute("len") = u64(len);
            };
            // Data extents only: concatenated, the runs are the saved bytes (a chain's block headers are not).
            uint64_t at = 0;
            // file_offset is the running total of earlier lengths: runs (1000, 512) and (8192,
            // 300) give byte runs at file offsets 0 and 512.
            for (const auto& [img, len] : f.extent.runs) {
                addRun(at, img, len);
                at += len;
            }
        }
        if (isSaved) {
            auto h = fo.append_child("hashdigest");
            h.append_attribute("type") = "sha256";
            h.text() = f.saved.sha256.c_str();
        }
        // What DFXML has no element for, in this program's namespace.
        auto mail = fo.append_child("vx:mail");
        mail.append_child("vx:start_sector").text() = u64(m.nStartSector);
        mail.append_child("vx:start_offset").text() = m.nStartOffset;
        const ByteString messageId = m.MessageId();
        // The Message-ID is chosen as in the JSON report, and the element is omitted when the id
        // is empty.
        const std::string id = Utf8Of(Trimmed(messageId.empty() ? f.messageId : messageId));
        if (!id.empty())
            mail.append_child("vx:message_id").text() = XmlText(id).c_str();
        mail.append_child("vx:from").text() = XmlText(ToUtf8(m.FromText())).c_str();
        mail.append_child("vx:to").text() = XmlText(ToUtf8(m.ToText())).c_str();
        mail.append_child("vx:subject").text() = XmlText(ToUtf8(m.SubjectText())).c_str();
        mail.append_child("vx:date").text() = XmlText(Utf8Of(m.Date())).c_str();
        // date_iso and end_rule are written only when non-empty, where JSON would write null.
        const std::string iso = DateToIso(f.dateHeader);
        if (!iso.empty())
            mail.append_child("vx:date_iso").text() = iso.c_str();
        const std::string endRule = f.located ? EndRuleName(f.extent.endRule) : "";
        if (!endRule.empty())
            mail.append_child("vx:end_rule").text() = endRule.c_str();
        if (f.located)
            for (const auto& [at, len] : f.extent.damagedRanges) {
                auto d = mail.append_child("vx:damaged_range");
                d.append_attribute("img_offset") = u64(at);
                d.append_attribute("len") = u64(len);
            }
        // Every copy keeps its fileobject; each names its kept copy, and a kept copy names the others.
        if (f.folded && f.copyOf != i) {
            mail.append_child("vx:copy_of").text() = u64(f.copyOf);
        } else if (f.folded && !f.copies.empty()) {
            auto copies = mail.append_child("vx:copies");
            for (size_t c : f.copies) {
                auto e = copies.append_child("vx:copy");
                e.append_attribute("index") = u64(c);
                e.append_attribute("start_sector") = u64(records[c]->nStartSector);
                e.append_attribute("start_offset") = records[c]->nStartOffset;
                if (facts[c].located) {
                    e.append_attribute("img_offset") = u64(facts[c].extent.offset);
                    e.append_attribute("len") = u64(facts[c].extent.length);
                }
            }
        }
        // offset_in_file appears only with a path or an inode, the same rule that makes it null in
        // the JSON report.
        if (f.where) {
            auto where = mail.append_child("vx:fs");
            where.append_child("vx:state").text() = FsStateName(f.where->state);
            if (!f.where->path.empty())
                where.append_child("vx:path").text() = XmlText(f.where->path).c_str();
            if (!f.where->path.empty() || f.where->hasInode)
                where.append_child("vx:offset_in_file").text() = u64(f.where->offsetInFile);
            where.append_child("vx:spans_files").text() = f.where->spansFiles ? "true" : "false";
        }
    }

    // The partitions and file systems read, and why records carry no location where they do not.
    auto fs = root.append_child("vx:file_systems");
    // The reason attribute appears only when records lack locations; runs and partitions are
    // listed only when an index was built.
    const std::string reason = FsReason(run);
    if (!reason.empty())
        fs.append_attribute("reason") = XmlText(reason).c_str();
    if (run.scan.fsIndex) {
        fs.append_attribute("runs") = u64(run.scan.fsIndex->RunCount());
        for (const FsPartition& p : run.scan.fsIndex->Partitions()) {
            auto e = fs.append_child("vx:partition");
            e.append_attribute("number") = p.number;
            e.append_attribute("type") = XmlText(p.type).c_str();
            e.append_attribute("start") = u64(p.start);
            e.append_attribute("length") = u64(p.length);
            if (!p.fsType.empty())
                e.append_attribute("file_system") = p.fsType.c_str();
            if (!p.error.empty())
                e.append_attribute("error") = XmlText(p.error).c_str();
        }
    }
    std::ostringstream out;
    // Indents by two spaces; the declaration node appended first gives the XML declaration line,
    // and the text is written as UTF-8.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

} // namespace vellox
