// The command line's run report: a JSON document (described in docs/report.md, checked against
// docs/report.schema.json) and an optional DFXML file, both built from the scan's summary, the records
// and what became of each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/savejob.h"
#include "scan/scanrun.h"

namespace vellox {

struct tagMailItem;

constexpr const char* kToolName = "vellox-cli";
constexpr const char* kReportSchemaVersion = "1.0";

// What the run learned about one record beside the record itself.
struct RecordFacts {
    bool located = false;   // the message was read again from the source: `extent` holds where it lies
    MessageExtent extent;
    std::string messageId;  // Message-ID value from the message's own header, "" when absent
    std::string dateHeader; // Date value from the message's own header, "" when absent
    std::string bodyText;   // the body text (UTF-8) made from the message read again; "" when not read
    bool bodyUnconverted = false; // that text names a charset no converter here serves
    SavedMessage saved;     // the file written for it (status kNotSaved without --out)
    bool saveRequested = false;
    std::string savedAs;    // "eml" or "txt" when saved
    // Where the message lies in the partitions and file systems, from its extent when it was read again
    // (else from where the scan found it); nothing when that is not known.
    std::optional<FsLocation> where;
    bool folded = false;    // copies were looked for: copyOf and copies below mean something
    size_t copyOf = 0;      // the index of the record kept for this message (its own index when kept)
    std::vector<size_t> copies; // on a kept record: the indexes of its other copies, in source order
};

// The DFXML namespace of this program's own fields (mail fields, the path inside a file system, ...).
constexpr const char* kDfxmlOwnNamespace = "urn:x-vellox:dfxml:1";
// The DFXML schema version the document follows.
constexpr const char* kDfxmlVersion = "2.0.0-beta.0";

// Where a located message lies, from its extent: the first byte of its data, and each block of a chain.
std::optional<FsLocation> LocateExtent(const CFsIndex& index, const MessageExtent& extent);

// Records per location state ("allocated", ..., and "none" for those without a location), in that order.
std::vector<std::pair<std::string, size_t>> CountByState(const std::vector<std::optional<FsLocation>>& where);

struct RunFacts {
    std::vector<std::string> commandLine;
    std::string started, ended; // ISO 8601 with the zone offset
    std::string source;         // as given
    std::string sourcePath;     // what it resolved to
    uint64_t sourceBytes = 0;
    uint32_t sectorSize = 512;
    ScanSummary scan;
    bool interrupted = false;   // Ctrl+C or SIGTERM
    std::string outDir;         // "" without --out
    std::string format;         // "eml" or "txt"
    bool saveStopped = false;
    bool fellBackToTxt = false;
    bool fsSkipped = false;     // --no-fs
    bool allCopies = false;     // --all-copies: every copy was written
    bool attachments = false;   // --attachments: each message's attachments were written as files
    size_t distinct = 0;        // distinct messages among the records, when copies were looked for
    bool folded = false;
};

// "2009-11-15T08:12:31+08:00" from an RFC 5322 date ("Sun, 15 Nov 2009 08:12:31 +0800"), keeping the
// writer's zone; "" when the value holds no complete date, time and zone.
std::string DateToIso(const std::string& rfc5322Date);

// The unfolded value of the first header field called `name` (without case) in the message's top header,
// trimmed; "" when there is none.
std::string TopHeaderValue(const std::string& message, const std::string& name);

// The current local time as ISO 8601 with its offset.
std::string NowIso();

// The JSON report, pretty-printed, ending in a line end.
std::string BuildJsonReport(const RunFacts& run, const std::vector<tagMailItem*>& records,
                            const std::vector<RecordFacts>& facts);

// The DFXML report: one fileobject per record, with its byte runs on the source when they are known.
std::string BuildDfxmlReport(const RunFacts& run, const std::vector<tagMailItem*>& records,
                             const std::vector<RecordFacts>& facts);

} // namespace vellox
