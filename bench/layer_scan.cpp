// Whole scans of image files: each file given is scanned through CDisk as vellox-cli would, and a plain
// file is scanned a second time through the image layer's raw back end, to show what the layer would cost
// a raw image. Prints the median of RUNS scans for each, in seconds and MB/s of the disk inside.
//
//   layer_scan RUNS FILE...
#include "mime/charset.h"
#include "scan/mailitem.h"
#include "scan/scanhost.h"
#include "scan/scanrun.h"
#include "source/disk.h"
#include "source/imagelayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vellox;

namespace {

// The layer's raw back end as a sector source.
class LayerSource : public ISectorSource {
public:
    explicit LayerSource(std::unique_ptr<ImageBackend> image) : m_image(std::move(image)) {}
    uint64_t GetSectorCount() const override { return m_image->Size() / 512; }
    bool ReadSectors(void* buf, size_t bytes, uint64_t first) override
    {
        return m_image->Read(first * 512, static_cast<uint8_t*>(buf), bytes);
    }

private:
    std::unique_ptr<ImageBackend> m_image;
};

// Median seconds of `runs` scans; each scan opens its source anew, as a run does. `records` gets the count.
double MedianScan(int runs, const std::function<std::unique_ptr<ISectorSource>()>& open, uint64_t& bytes,
                  size_t& records)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto source = open();
        if (!source)
            return -1;
        IScanHost host;
        ScanContext ctx;
        const ScanSummary s = RunScan(ctx, *source, host);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        bytes = s.sectorsRead * 512;
        records = s.records;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Print(const std::string& label, double seconds, uint64_t bytes, size_t records)
{
    std::printf("%-44s %8.3f s %9.1f MB/s %7zu records\n", label.c_str(), seconds,
                seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0, records);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: layer_scan RUNS FILE...\n");
        return 2;
    }
    InitEncodeTypes();
    const int runs = std::max(1, std::atoi(argv[1]));
    for (int a = 2; a < argc; ++a) {
        const std::string path = argv[a];
        std::string format;
        uint64_t bytes = 0;
        size_t records = 0;
        const double direct = MedianScan(runs, [&]() -> std::unique_ptr<ISectorSource> {
            auto d = std::make_unique<CDisk>();
            if (!d->Open(path)) {
                std::fprintf(stderr, "%s\n", d->LastError().c_str());
                return nullptr;
            }
            format = d->ImageFormat();
            return d;
        }, bytes, records);
        if (direct < 0)
            return 1;
        Print(path.substr(path.rfind('/') + 1) + " (" + format + ")", direct, bytes, records);
        if (format != "raw")
            continue;
        const double layer = MedianScan(runs, [&]() -> std::unique_ptr<ISectorSource> {
            std::string error;
            auto image = OpenRawThroughLayer(path, &error);
            if (!image) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return nullptr;
            }
            return std::make_unique<LayerSource>(std::move(image));
        }, bytes, records);
        if (layer < 0)
            return 1;
        Print(path.substr(path.rfind('/') + 1) + " (raw through the image layer)", layer, bytes, records);
        std::printf("%-44s %8.3f\n", "layer / direct", layer / direct);
    }
    return 0;
}
