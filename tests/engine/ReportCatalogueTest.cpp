#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ReportCatalogue.h"
#include "ReportListener.h"
#include "ReportTexts.h"

namespace qtravix {
namespace {

// Every entry is found again from the text it makes, and from no other.
TEST(ReportCatalogue, EveryTextDecodesToItsOwnEntry) {
  std::set<std::string_view> keys;
  for (const ReportEntry& entry : ReportCatalogue()) {
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_TRUE(keys.insert(entry.key).second) << "key used twice";
    EXPECT_EQ(&CatalogueEntry(entry.id), &entry);
    for (int line : entry.at_line ? std::vector<int>{0, 7, 1234} : std::vector<int>{-1}) {
      const std::string text = entry.at_line ? AtLine(entry.text, line) : entry.text;
      const TextReport report = DescribeReport(text.c_str());
      EXPECT_EQ(report.id, entry.id) << text;
      EXPECT_EQ(report.failure, entry.failure) << text;
      EXPECT_EQ(report.line, line) << text;
    }
  }
}

TEST(ReportCatalogue, TextsOfNoEntryAreOtherAndNoFailure) {
  for (const char* text : {"**Failed** Sending error on x line!\r\n", "**Failed** Sending error on 3 line!",
                           "**Failed** Sending error on  line!\r\n", "File download finished!\r\n ", "",
                           "**Failed** anything else\r\n", "Port is opened!\n"}) {
    const TextReport report = DescribeReport(text);
    EXPECT_EQ(report.id, ReportId::kOther) << text;
    EXPECT_FALSE(report.failure) << text;
  }
  EXPECT_EQ(DescribeReport(nullptr).id, ReportId::kOther);
}

// Everything but the four reports of progress tells of a failure, the
// version refusals included though they carry no "**Failed**" mark.
// Spelled out, so that a flag moved by mistake shows.
TEST(ReportCatalogue, AllButTheProgressTextsAreFailures) {
  const std::set<ReportId> not_failures = {ReportId::kPortOpened, ReportId::kDeviceConnectionOk,
                                           ReportId::kBaudChanged, ReportId::kDownloadFinished};
  for (const ReportEntry& entry : ReportCatalogue()) {
    EXPECT_EQ(entry.failure, not_failures.count(entry.id) == 0) << entry.key;
  }
}

}  // namespace
}  // namespace qtravix
