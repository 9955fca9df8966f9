#include "source/imagelayer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <libewf.h>
#include <tsk/libtsk.h>

namespace vellox {

namespace {

constexpr size_t kSector = 512;

// Signatures at the start of a file (or, for a fixed VHD, of its last sector).
constexpr unsigned char kEwf1Signature[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
constexpr unsigned char kEwf2Signature[8] = {'E', 'V', 'F', '2', 0x0d, 0x0a, 0x81, 0x00};
constexpr unsigned char kAffSignature[8] = {'A', 'F', 'F', '1', '0', '\r', '\n', 0x00};
constexpr char kVmdkSparseMagic[] = "KDMV";
constexpr char kVmdkCowdMagic[] = "COWD";
constexpr char kVmdkDescriptorStart[] = "# Disk DescriptorFile";
constexpr char kVhdCookie[] = "conectix";
constexpr char kVhdxSignature[] = "vhdxfile";

// A VMDK descriptor is a few hundred bytes of text; anything much larger is not one.
constexpr uint64_t kMaxDescriptorBytes = 1 << 20;
constexpr size_t kMaxVmdkExtents = 10000;
// Runs of present pieces between missing ones; each holds an open image, so their number is bounded.
constexpr size_t kMaxSplitRuns = 64;

bool StartsWith(const unsigned char* data, size_t size, const void* sig, size_t sigSize)
{
    return size >= sigSize && std::memcmp(data, sig, sigSize) == 0;
}

std::string OneLine(std::string s)
{
    for (auto& c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The libraries give a chain of "function: reason." messages, the innermost first, inside the layer's own
// wrapping. The user gets the innermost reason alone; other text is kept, cut short.
std::string Brief(const std::string& why)
{
    for (size_t at = why.find("lib"); at != std::string::npos; at = why.find("lib", at + 3)) {
        const size_t colon = why.find(": ", at);
        if (colon == std::string::npos)
            break;
        bool name = colon > at;
        for (size_t i = at; i < colon && name; ++i)
            name = std::isalnum(static_cast<unsigned char>(why[i])) || why[i] == '_';
        if (!name)
            continue;
        const size_t end = why.find('.', colon);
        return why.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
    }
    return why.size() > 160 ? why.substr(0, 160) + "..." : why;
}

std::string TskReason()
{
    const char* e = tsk_error_get();
    std::string why = e ? OneLine(e) : "unknown error";
    tsk_error_reset();
    return why;
}

std::string EwfReason(libewf_error_t*& error)
{
    std::string why = "unknown error";
    if (error) {
        char text[512] = {};
        if (libewf_error_sprint(error, text, sizeof text) > 0)
            why = OneLine(text);
        libewf_error_free(&error);
    }
    return why;
}

const char* Describe(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Raw: return "a raw image";
    case ImageKind::SplitRaw: return "a split raw image";
    case ImageKind::Ewf: return "an Expert Witness (E01) image";
    case ImageKind::Aff: return "an AFF image";
    case ImageKind::Vmdk: return "a VMDK virtual disk";
    case ImageKind::Vhd: return "a VHD virtual disk";
    case ImageKind::Vhdx: return "a VHDX virtual disk";
    }
    return "an image";
}

std::string DirName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RegularFileSize(const std::string& path, uint64_t& size)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// ---- split raw naming ----------------------------------------------------------------------------------

// "disk.001" -> stem "disk.", number 1, width 3. Only numbered pieces of three or more digits count:
// shorter ones are too easily a version number or a plain extension.
struct PieceName {
    std::string stem;
    uint64_t number = 0;
    size_t width = 0;
};

bool ParsePieceName(const std::string& name, PieceName& out)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 >= name.size())
        return false;
    const size_t width = name.size() - dot - 1;
    if (width < 3 || width > 6)
        return false;
    uint64_t n = 0;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    out.stem = name.substr(0, dot + 1);
    out.number = n;
    out.width = width;
    return true;
}

std::string PiecePath(const std::string& dir, const PieceName& p, uint64_t number)
{
    std::string digits = std::to_string(number);
    if (digits.size() < p.width)
        digits.insert(0, p.width - digits.size(), '0');
    return dir + "/" + p.stem + digits;
}

// The numbers of the pieces that lie beside `first` in its directory, first included, in order.
// Listing the directory once finds pieces behind a missing one without probing name after name.
std::vector<uint64_t> ListPieces(const std::string& dir, const PieceName& first)
{
    std::vector<uint64_t> numbers;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return numbers;
    while (dirent* e = ::readdir(d)) {
        PieceName p;
        if (ParsePieceName(e->d_name, p) && p.stem == first.stem && p.width == first.width &&
            p.number >= first.number && p.number - first.number < kMaxSplitPieces)
            numbers.push_back(p.number);
    }
    ::closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// ---- back ends ----------------------------------------------------------------------------------------

// A file read with pread from a byte offset: one piece of a split image, or a flat VMDK extent.
class FilePart : public ImageBackend {
public:
    FilePart(int fd, uint64_t base, uint64_t size) : m_fd(fd), m_base(base), m_size(size) {}
    ~FilePart() override { ::close(m_fd); }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, uint8_t* buf, size_t len) override
    {
        size_t done = 0;
        while (done < len) {
            const ssize_t n = ::pread(m_fd, buf + done, len - done, static_cast<off_t>(m_base + offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::memset(buf + done, 0, len - done);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    static std::unique_ptr<ImageBackend> Open(const std::string& path, uint64_t base, uint64_t size,
                                              std::string* error)
    {
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (error)
                *error = path + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<FilePart>(fd, base, size);
    }

private:
    int m_fd;
    uint64_t m_base;
    uint64_t m_size;
};

// Raw, split raw, AFF, VMDK and VHD through the image layer.
class TskImage : public ImageBackend {
public:
    explicit TskImage(TSK_IMG_INFO* img) : m_img(img) {}
    ~TskImage() override { tsk_img_close(m_img); }
    uint64_t Size() const override { return m_img->size > 0 ? static_cast<uint64_t>(m_img->size) : 0; }
    bool Read(uint64_t offset, uint8_t* buf, size_t len) override
    {
        if (readAll(offset, buf, len))
            return true;
        // Something in the range failed: go sector by sector so that only what is unreadable is lost.
        bool ok = true;
        for (size_t at = 0; at < len; at += kSector) {
            const size_t n = std::min(kSector, len - at);
            if (!readAll(offset + at, buf + at, n))
                ok = false;
        }
        return ok;
    }

private:
    bool readAll(uint64_t offset, uint8_t* buf, size_t len)
    {
        size_t done = 0;
        while (done < len) {
            const ssize_t n = tsk_img_read(m_img, static_cast<TSK_OFF_T>(offset + done),
                                           reinterpret_cast<char*>(buf + done), len - done);
            if (n <= 0) {
                tsk_error_reset();
                std::memset(buf + done, 0, len - done);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    TSK_IMG_INFO* m_img;
};

std::unique_ptr<ImageBackend> OpenTsk(const std::vector<std::string>& paths, TSK_IMG_TYPE_ENUM type,
                                      std::string* reason)
{
    std::vector<const char*> names;
    for (const auto& p : paths)
        names.push_back(p.c_str());
    tsk_error_reset();
    TSK_IMG_INFO* img = tsk_img_open_utf8(static_cast<int>(names.size()), names.data(), type, kSector);
    if (!img) {
        if (reason)
            *reason = TskReason();
        return nullptr;
    }
    return std::make_unique<TskImage>(img);
}

// Expert Witness images are read through libewf itself, the library the image layer uses for them,
// because only libewf says which chunks failed their checksum: through the layer a corrupt chunk reads as
// zeros that look like good data.
class EwfImage : public ImageBackend {
public:
    ~EwfImage() override
    {
        libewf_error_t* error = nullptr;
        if (m_handle) {
            libewf_handle_close(m_handle, &error);
            libewf_error_free(&error);
            libewf_handle_free(&m_handle, &error);
            libewf_error_free(&error);
        }
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, uint8_t* buf, size_t len) override
    {
        libewf_error_t* error = nullptr;
        size_t done = 0;
        bool ok = true;
        while (done < len) {
            const ssize_t n = libewf_handle_read_random(m_handle, buf + done, len - done,
                                                        static_cast<off64_t>(offset + done), &error);
            if (n <= 0) {
                libewf_error_free(&error);
                std::memset(buf + done, 0, len - done);
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        return collectChecksumErrors() && zeroDamage(offset, buf, len) && ok;
    }

    static std::unique_ptr<ImageBackend> Open(const std::string& path, std::string* reason)
    {
        libewf_error_t* error = nullptr;
        char** globbed = nullptr;
        int count = 0;
        // The segment files (.E02, .E03, ...) are found from the first one's name; a file whose name does
        // not follow that pattern is opened alone.
        char* single[] = {const_cast<char*>(path.c_str())};
        char** names = single;
        if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &globbed, &count, &error) == 1 &&
            count > 0) {
            names = globbed;
        } else {
            libewf_error_free(&error);
            count = 1;
        }
        auto image = std::unique_ptr<EwfImage>(new EwfImage);
        // No limit on open segment files is set: in this libewf a limit makes a set of several segments
        // fail to open, or read as all damaged.
        bool opened = libewf_handle_initialize(&image->m_handle, &error) == 1 &&
                      libewf_handle_open(image->m_handle, names, count, LIBEWF_OPEN_READ, &error) == 1;
        if (globbed) {
            libewf_error_t* globError = nullptr;
            libewf_glob_free(globbed, count, &globError);
            libewf_error_free(&globError);
        }
        size64_t size = 0;
        if (opened)
            opened = libewf_handle_set_read_zero_chunk_on_error(image->m_handle, 1, &error) == 1 &&
                     libewf_handle_get_media_size(image->m_handle, &size, &error) == 1;
        if (!opened) {
            *reason = EwfReason(error);
            return nullptr;
        }
        image->m_size = size;
        return image;
    }

private:
    EwfImage() = default;

    // Picks up the sector ranges libewf found damaged since the last read.
    bool collectChecksumErrors()
    {
        libewf_error_t* error = nullptr;
        uint32_t count = 0;
        if (libewf_handle_get_number_of_checksum_errors(m_handle, &count, &error) != 1) {
            libewf_error_free(&error);
            return true;
        }
        for (; m_seen < count; ++m_seen) {
            uint64_t first = 0, sectors = 0;
            if (libewf_handle_get_checksum_error(m_handle, m_seen, &first, &sectors, &error) == 1)
                m_damaged.push_back({first, sectors});
            else
                libewf_error_free(&error);
        }
        return true;
    }

    // Zeroes the damaged sectors inside [offset, offset + len); false when there were any. libewf reads a
    // corrupt chunk as zeros already, but a range it only partly covered is zeroed here in whole sectors.
    bool zeroDamage(uint64_t offset, uint8_t* buf, size_t len)
    {
        bool clean = true;
        const uint64_t end = offset + len;
        for (const auto& [first, sectors] : m_damaged) {
            const uint64_t b = first > UINT64_MAX / kSector ? UINT64_MAX : first * kSector;
            const uint64_t e = sectors > (UINT64_MAX - b) / kSector ? UINT64_MAX : b + sectors * kSector;
            const uint64_t from = std::max(b, offset), to = std::min(e, end);
            if (from < to) {
                std::memset(buf + (from - offset), 0, to - from);
                clean = false;
            }
        }
        return clean;
    }

    libewf_handle_t* m_handle = nullptr;
    uint64_t m_size = 0;
    uint32_t m_seen = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_damaged; // (first sector, sectors)
};

// A run of zeros that is meant to be there (a ZERO extent of a VMDK), not damage.
class ZeroPart : public ImageBackend {
public:
    explicit ZeroPart(uint64_t size) : m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t, uint8_t* buf, size_t len) override
    {
        std::memset(buf, 0, len);
        return true;
    }

private:
    uint64_t m_size;
};

// Parts laid end to end; a part that is missing reads as zeros and fails.
class JoinedImage : public ImageBackend {
public:
    void Add(uint64_t length, std::unique_ptr<ImageBackend> part)
    {
        m_starts.push_back(m_size);
        m_lengths.push_back(length);
        m_parts.push_back(std::move(part));
        m_size += length;
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, uint8_t* buf, size_t len) override
    {
        bool ok = true;
        size_t i = static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), offset) - m_starts.begin());
        i = i == 0 ? 0 : i - 1;
        while (len > 0 && i < m_parts.size()) {
            const uint64_t inPart = offset - m_starts[i];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(len, m_lengths[i] - inPart));
            if (!m_parts[i]) {
                std::memset(buf, 0, n);
                ok = false;
            } else if (!m_parts[i]->Read(inPart, buf, n)) {
                ok = false;
            }
            buf += n;
            offset += n;
            len -= n;
            ++i;
        }
        if (len > 0) {
            std::memset(buf, 0, len);
            ok = false;
        }
        return ok;
    }
    [[nodiscard]] size_t Parts() const { return m_parts.size(); }

private:
    std::vector<uint64_t> m_starts;
    std::vector<uint64_t> m_lengths;
    std::vector<std::unique_ptr<ImageBackend>> m_parts;
    uint64_t m_size = 0;
};

// A split raw image from its first piece. Pieces are cut to one size, so a missing piece in the middle
// is taken to be as long as the first and reads as zeros; the runs of present pieces between the gaps
// are each one image of the layer.
std::unique_ptr<ImageBackend> OpenSplitRaw(const std::string& path, std::string* reason)
{
    PieceName first;
    if (!ParsePieceName(BaseName(path), first)) {
        *reason = "not a numbered piece";
        return nullptr;
    }
    const std::string dir = DirName(path);
    const std::vector<uint64_t> numbers = ListPieces(dir, first);
    uint64_t pieceSize = 0;
    if (numbers.empty() || numbers.front() != first.number || !RegularFileSize(path, pieceSize)) {
        *reason = "the first piece cannot be read";
        return nullptr;
    }
    if (pieceSize == 0) {
        *reason = "the first piece is empty";
        return nullptr;
    }
    const uint64_t last = numbers.back();
    std::vector<std::vector<std::string>> runs; // consecutive present pieces
    std::vector<uint64_t> gapsBefore;           // missing pieces in front of each run
    uint64_t expect = first.number;
    for (uint64_t n : numbers) {
        if (n != expect || runs.empty()) {
            gapsBefore.push_back(n - expect);
            runs.emplace_back();
        }
        runs.back().push_back(PiecePath(dir, first, n));
        expect = n + 1;
    }
    if (runs.size() > kMaxSplitRuns) {
        *reason = std::to_string(last - first.number + 1 - numbers.size()) + " of " +
                  std::to_string(last - first.number + 1) + " pieces are missing";
        return nullptr;
    }
    auto joined = std::make_unique<JoinedImage>();
    uint64_t total = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        if (gapsBefore[r] > 0) {
            if (gapsBefore[r] > kMaxMediaBytes / pieceSize) {
                *reason = "too many pieces are missing";
                return nullptr;
            }
            joined->Add(gapsBefore[r] * pieceSize, nullptr);
            total += gapsBefore[r] * pieceSize;
        }
        uint64_t runBytes = 0;
        for (const auto& p : runs[r]) {
            uint64_t s = 0;
            if (!RegularFileSize(p, s)) {
                *reason = BaseName(p) + " is not a readable file";
                return nullptr;
            }
            runBytes += s;
        }
        if (runBytes > kMaxMediaBytes || total > kMaxMediaBytes - runBytes) {
            *reason = "the pieces add up to more than any disk holds";
            return nullptr;
        }
        // One piece alone is read directly: handed to the layer by itself it would go looking for the
        // pieces that follow it, which here belong to the next run.
        std::unique_ptr<ImageBackend> part = runs[r].size() == 1
                                                 ? FilePart::Open(runs[r][0], 0, runBytes, reason)
                                                 : OpenTsk(runs[r], TSK_IMG_TYPE_RAW, reason);
        if (!part)
            return nullptr;
        if (part->Size() != runBytes) {
            *reason = "the pieces changed while they were opened";
            return nullptr;
        }
        joined->Add(runBytes, std::move(part));
        total += runBytes;
    }
    return joined;
}

// ---- VMDK whose extent files are gone -----------------------------------------------------------------

struct VmdkExtent {
    uint64_t sectors = 0;
    std::string type; // FLAT, ZERO, SPARSE, VMFS, ...
    std::string file; // relative to the descriptor
    uint64_t offsetSectors = 0;
};

// The extent lines of a descriptor: ACCESS SECTORS TYPE ["FILE" [OFFSET]].
bool ParseVmdkExtents(const std::string& text, std::vector<VmdkExtent>& out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("RW ", 0) != 0 && line.rfind("RDONLY ", 0) != 0 && line.rfind("NOACCESS ", 0) != 0)
            continue;
        VmdkExtent x;
        size_t p = line.find(' ') + 1;
        size_t digitsEnd = p;
        while (digitsEnd < line.size() && line[digitsEnd] >= '0' && line[digitsEnd] <= '9')
            ++digitsEnd;
        if (digitsEnd == p || digitsEnd - p > 19)
            return false;
        x.sectors = std::stoull(line.substr(p, digitsEnd - p));
        p = line.find_first_not_of(' ', digitsEnd);
        if (p == std::string::npos)
            return false;
        const size_t typeEnd = line.find(' ', p);
        x.type = line.substr(p, typeEnd == std::string::npos ? std::string::npos : typeEnd - p);
        if (typeEnd != std::string::npos) {
            const size_t q1 = line.find('"', typeEnd);
            const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
            if (q1 != std::string::npos && q2 != std::string::npos) {
                x.file = line.substr(q1 + 1, q2 - q1 - 1);
                const size_t o = line.find_first_of("0123456789", q2 + 1);
                if (o != std::string::npos) {
                    size_t oEnd = line.find_first_not_of("0123456789", o);
                    oEnd = oEnd == std::string::npos ? line.size() : oEnd;
                    if (oEnd - o > 19)
                        return false;
                    x.offsetSectors = std::stoull(line.substr(o, oEnd - o));
                }
            }
        }
        out.push_back(x);
        if (out.size() > kMaxVmdkExtents)
            return false;
    }
    return !out.empty();
}

// When the layer refuses a descriptor because an extent file is missing, a disk made of flat extents is
// still readable: the present extents are read as they are and the missing ones as zeros. Sparse extents
// need the library; one of those missing is named in the reason instead.
std::unique_ptr<ImageBackend> OpenVmdkWithMissingExtents(const std::string& path, std::string* reason)
{
    uint64_t size = 0;
    if (!RegularFileSize(path, size) || size > kMaxDescriptorBytes)
        return nullptr;
    std::string text(size, '\0');
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        ::close(fd);
        if (n != static_cast<ssize_t>(text.size()))
            return nullptr;
    }
    std::vector<VmdkExtent> extents;
    if (text.rfind(kVmdkDescriptorStart, 0) != 0 || !ParseVmdkExtents(text, extents))
        return nullptr;
    const std::string dir = DirName(path);
    auto fileOf = [&](const VmdkExtent& x) { return x.file.empty() || x.file[0] == '/' ? x.file : dir + "/" + x.file; };
    bool anyMissing = false;
    for (const auto& x : extents) {
        uint64_t s = 0;
        if (x.type != "ZERO" && !RegularFileSize(fileOf(x), s)) {
            anyMissing = true;
            if (x.type != "FLAT" && x.type != "VMFS") {
                *reason = "its extent file \"" + x.file + "\" is missing";
                return nullptr;
            }
        }
    }
    if (!anyMissing)
        return nullptr;
    auto joined = std::make_unique<JoinedImage>();
    for (const auto& x : extents) {
        if (x.sectors > kMaxMediaBytes / kSector || joined->Size() > kMaxMediaBytes - x.sectors * kSector) {
            *reason = "its extents add up to more than any disk holds";
            return nullptr;
        }
        const uint64_t bytes = x.sectors * kSector;
        if (x.type == "ZERO") {
            joined->Add(bytes, std::make_unique<ZeroPart>(bytes));
            continue;
        }
        const std::string file = fileOf(x);
        uint64_t s = 0;
        if (!RegularFileSize(file, s)) {
            joined->Add(bytes, nullptr);
            continue;
        }
        if (x.offsetSectors > kMaxMediaBytes / kSector) {
            *reason = "an extent lies beyond any disk";
            return nullptr;
        }
        auto part = FilePart::Open(file, x.offsetSectors * kSector, bytes, reason);
        if (!part)
            return nullptr;
        joined->Add(bytes, std::move(part));
    }
    return joined;
}

} // namespace

const char* ImageKindName(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Raw: return "raw";
    case ImageKind::SplitRaw: return "split_raw";
    case ImageKind::Ewf: return "ewf";
    case ImageKind::Aff: return "aff";
    case ImageKind::Vmdk: return "vmdk";
    case ImageKind::Vhd: return "vhd";
    case ImageKind::Vhdx: return "vhdx";
    }
    return "raw";
}

ImageKind SniffImage(const std::string& path, int fd, uint64_t size)
{
    unsigned char head[kSector] = {};
    const ssize_t n = size > 0 ? ::pread(fd, head, sizeof head, 0) : 0;
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (StartsWith(head, got, kEwf1Signature, sizeof kEwf1Signature) ||
        StartsWith(head, got, kEwf2Signature, sizeof kEwf2Signature))
        return ImageKind::Ewf;
    if (StartsWith(head, got, kAffSignature, sizeof kAffSignature))
        return ImageKind::Aff;
    if (StartsWith(head, got, kVmdkSparseMagic, 4) || StartsWith(head, got, kVmdkCowdMagic, 4) ||
        StartsWith(head, got, kVmdkDescriptorStart, sizeof kVmdkDescriptorStart - 1))
        return ImageKind::Vmdk;
    if (StartsWith(head, got, kVhdxSignature, 8))
        return ImageKind::Vhdx;
    // A dynamic VHD starts with a copy of its footer; a fixed one has the footer only, in its last sector
    // (older writers made it 511 bytes long).
    if (StartsWith(head, got, kVhdCookie, 8))
        return ImageKind::Vhd;
    if (size >= 2 * kSector) {
        unsigned char tail[kSector + 1] = {};
        if (::pread(fd, tail, sizeof tail, static_cast<off_t>(size - sizeof tail)) == sizeof tail &&
            (std::memcmp(tail + 1, kVhdCookie, 8) == 0 || std::memcmp(tail + 2, kVhdCookie, 8) == 0))
            return ImageKind::Vhd;
    }
    PieceName p;
    if (ParsePieceName(BaseName(path), p) && p.number <= 1) {
        // The next piece, or any later one when the next is missing.
        uint64_t s = 0;
        if (RegularFileSize(PiecePath(DirName(path), p, p.number + 1), s) || ListPieces(DirName(path), p).size() > 1)
            return ImageKind::SplitRaw;
    }
    return ImageKind::Raw;
}

std::unique_ptr<ImageBackend> OpenImage(const std::string& path, ImageKind kind, std::string* error)
{
    std::string reason;
    std::unique_ptr<ImageBackend> image;
    switch (kind) {
    case ImageKind::Raw:
        reason = "a plain file is read directly";
        break;
    case ImageKind::SplitRaw:
        image = OpenSplitRaw(path, &reason);
        break;
    case ImageKind::Ewf:
        image = EwfImage::Open(path, &reason);
        break;
    case ImageKind::Aff:
        image = OpenTsk({path}, TSK_IMG_TYPE_AFF_AFF, &reason);
        break;
    case ImageKind::Vmdk:
        image = OpenTsk({path}, TSK_IMG_TYPE_VMDK_VMDK, &reason);
        if (!image)
            image = OpenVmdkWithMissingExtents(path, &reason);
        break;
    case ImageKind::Vhd:
    case ImageKind::Vhdx:
        image = OpenTsk({path}, TSK_IMG_TYPE_VHD_VHD, &reason);
        break;
    }
    if (image && image->Size() > kMaxMediaBytes) {
        reason = "it claims a media size of " + std::to_string(image->Size()) +
                 " bytes, more than any disk holds";
        image.reset();
    }
    if (!image && error)
        *error = path + ": looks like " + Describe(kind) + ", but it cannot be read: " + Brief(reason);
    return image;
}

std::unique_ptr<ImageBackend> OpenRawThroughLayer(const std::string& path, std::string* error)
{
    std::string reason;
    auto image = OpenTsk({path}, TSK_IMG_TYPE_RAW, &reason);
    if (!image && error)
        *error = path + ": " + reason;
    return image;
}

} // namespace vellox
