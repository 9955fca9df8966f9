// CDisk: any data source (whole disk, partition, image or mailbox file) as a row of 512-byte sectors.
//
// The source is only ever opened read-only: recovering mail must never change the disk it comes from.
// Sector numbers and counts are 64-bit, so sources beyond 2 TiB are addressed in full.
//
// Devices and plain files are read with pread. Image containers (E01, AFF, VMDK, VHD, split raw) are
// read through their libraries (source/imagelayer.h), and their sector numbers are those of the disk
// they hold, not positions in the container file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vellox {

constexpr uint32_t kSectorSize = 512;

class ImageBackend;

// What a scan or a re-read needs of a data source. Tests substitute sources whose reads fail on purpose.
class ISectorSource {
public:
    virtual ~ISectorSource() = default;
    // Number of 512-byte sectors; a last partial sector counts as one.
    [[nodiscard]] virtual uint64_t GetSectorCount() const = 0;
    // Reads `bytes` bytes (whole sectors) starting at byte offset firstSector * 512 into `buf`.
    // False when the read failed or came back short. Bytes that could not be read are then zero or left as
    // they were; the others hold what was read.
    [[nodiscard]] virtual bool ReadSectors(void* buf, size_t bytes, uint64_t firstSector) = 0;
    // True when ReadSectors may run on several threads at once (pread on a plain file or a device). An
    // image library reads through one handle, so its reads must take turns.
    [[nodiscard]] virtual bool ConcurrentReads() const { return false; }
};

class CDisk : public ISectorSource {
public:
    CDisk();
    ~CDisk() override;
    CDisk(const CDisk&) = delete;
    CDisk& operator=(const CDisk&) = delete;

    // Opens a source string: "HDn" (the n-th whole disk of this machine), a path containing '/',
    // or a kernel block-device name such as "sdb1" (opened as /dev/sdb1). Opening an open CDisk
    // closes it first. False with LastError() set when the source cannot be opened.
    bool Open(const std::string& source);
    void Close();
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0 || m_image != nullptr; }

    [[nodiscard]] uint64_t GetSectorCount() const override { return m_sectorCount; }
    [[nodiscard]] uint64_t GetSizeBytes() const { return m_size; }
    // The bytes of the last partial sector past the end of the source read as zeros. An image's damaged
    // ranges (a corrupt E01 chunk, a missing piece or extent) read as zeros too, and make the call false.
    [[nodiscard]] bool ReadSectors(void* buf, size_t bytes, uint64_t firstSector) override;

    // What was opened: "device", "raw", "split_raw", "ewf", "aff", "vmdk", "vhd" or "vhdx"; "" when closed.
    [[nodiscard]] const std::string& ImageFormat() const { return m_format; }
    [[nodiscard]] bool ConcurrentReads() const override { return m_fd >= 0 && !m_image; }

    [[nodiscard]] const std::string& Source() const { return m_source; }
    // The path that the source string resolved to (empty when refused before resolving).
    [[nodiscard]] const std::string& Path() const { return m_path; }
    // One-line reason for the last failed Open.
    [[nodiscard]] const std::string& LastError() const { return m_error; }

    // Resolves a source string to the path it opens, or "" when the string is refused.
    static std::string ResolvePath(const std::string& source, std::string* error = nullptr);

private:
    bool readDirect(unsigned char* out, size_t bytes, uint64_t offset);

    int m_fd = -1;                         // devices and plain files
    std::unique_ptr<ImageBackend> m_image; // image containers
    std::string m_source;
    std::string m_path;
    std::string m_error;
    std::string m_format;
    uint64_t m_size = 0;        // bytes
    uint64_t m_sectorCount = 0; // sectors: m_size / 512, rounded up
};

} // namespace vellox
