// Helpers for the tests of saving: a folder of the test's own, an image scanned into records that a save
// job can read again, and the check that one message was saved whole.
#pragma once

#include "export/savejob.h"
#include "scan/scanrun.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellox::test {

// A path under the test temporary folder that does not exist yet (whatever an earlier run left there is
// removed), named after the running test and `name`, so that tests run side by side never share one.
inline std::string FreshDir(const std::string& name)
{
    std::string test = "vellox";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test += std::string("_") + info->test_suite_name() + "_" + info->name();
    for (char& c : test)
        if (c == '/')
            c = '_';
    const std::string d = ::testing::TempDir() + test + "_" + name + "_" + std::to_string(::getpid());
    std::error_code ignored;
    std::filesystem::remove_all(d, ignored);
    return d;
}

// An image scanned the way a front end scans it. The source stays alive beside the records, so that a
// save job or a re-read reads the messages again from the same bytes. `Source` is MemorySource or a test
// source derived from it.
template <class Source = MemorySource>
struct ScannedImage {
    explicit ScannedImage(const std::string& image) : src(image)
    {
        RunScan(ctx, src, host);
        recs = ctx.Records().All();
    }
    Source src;
    RecordingHost host;
    ScanContext ctx;
    std::vector<tagMailItem*> recs; // owned by ctx, in the order found
};

// Message k of a save job is saved whole in `dir`: its file holds `want`, and what the job says of it (the
// file's name, size and hash, the message re-read from where the record lies) matches.
inline void ExpectSavedWhole(const SaveJobResult& r, size_t k, const std::string& dir, const std::string& want,
                             const tagMailItem& rec)
{
    SCOPED_TRACE("message " + std::to_string(k));
    ASSERT_LT(k, r.messages.size());
    const SavedMessage& m = r.messages[k];
    ASSERT_EQ(m.status, SaveStatus::kSaved);
    EXPECT_EQ(m.file, r.files[k]);
    const std::string bytes = ReadFile(dir + "/" + m.file);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(m.size, bytes.size());
    EXPECT_EQ(m.sha256, Sha256Hex(bytes));
    EXPECT_TRUE(m.reread);
    EXPECT_EQ(m.extent.offset, rec.StartByte());
    EXPECT_EQ(m.extent.length, bytes.size());
}

} // namespace vellox::test
