/*
 * Checks the info command from image bytes to printed output. sim::BuildAdapterImage and
 * sim::BuildModuleImage build the image bytes, TempDir writes them to a file, ExamineImage reads
 * that file into ImageFacts, and RunInfoCommand prints those facts as aligned text or as one JSON
 * line and returns an Outcome. The facts and the printed text are checked against each other, so a
 * refused image's reason must appear word for word in its "valid: no (...)" line. A path that
 * cannot be read yields facts with readable false and an empty layout, and the command reports it
 * on the error stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "ImageBuilder.h"
#include "InfoCommand.h"
#include "TestFiles.h"

namespace qtravix::cli {
namespace {

using sim::AdapterImageOptions;
using sim::Fault;
using sim::ImageFault;
using sim::ModuleImageOptions;

TEST(InfoCommand, ValidAdapterImageShowsItsHeader) {
  TempDir dir;
  AdapterImageOptions options;
  options.recordCount = 12;
  options.headerIndex = 3;
  options.productId = "QT-RA-0001";
  options.modelName = "KRS5182";
  options.versionText = "qTravix_RA_V2.2.2X";
  // With LF line ends, each of the 12 records ends one line, so lines and line_ends both come out
  // as 12.
  options.lineEnd = sim::LineEnd::kLf;
  const std::string path = dir.Write("adapter.txt", sim::BuildAdapterImage(options).bytes);

  const ImageFacts facts = ExamineImage(path);
  // The reason is streamed into the failure message, so a refused image shows why it was refused.
  EXPECT_TRUE(facts.valid) << facts.reason;
  EXPECT_EQ(facts.layout, "adapter");
  EXPECT_EQ(facts.adapter_result, 1);
  EXPECT_EQ(facts.product_id, "QT-RA-0001");
  EXPECT_EQ(facts.model_name, "KRS5182");
  EXPECT_EQ(facts.model_index, 3);
  EXPECT_EQ(facts.version_text, "qTravix_RA_V2.2.2X");
  EXPECT_EQ(facts.version_number, 2229);
  EXPECT_EQ(facts.lines, 12);
  EXPECT_EQ(facts.line_ends, 12);

  std::ostringstream out, err;
  // The second field asks for JSON; false selects the text form, whose padded labels the find
  // calls below match exactly.
  InfoOptions info{path, false};
  EXPECT_EQ(RunInfoCommand(info, out, err), Outcome::kSucceeded);
  EXPECT_NE(out.str().find("modelName:     KRS5182 (model index 3)\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("versionText:   qTravix_RA_V2.2.2X (version number 2229)\n"), std::string::npos);
  EXPECT_NE(out.str().find("records:       12\n"), std::string::npos);
  EXPECT_TRUE(err.str().empty());
}

TEST(InfoCommand, ValidModuleImageAsJson) {
  TempDir dir;
  ModuleImageOptions options;
  options.lineCount = 5;
  options.productId = "QT-KRS518-0001";
  options.modelName = "KRS5183";
  // Without a final line end the trailer is left unterminated, which is why lines is 6 but
  // lineEnds only 5 below.
  options.finalLineEnd = false;
  const std::string path = dir.Write("module.txt", sim::BuildModuleImage(options).bytes);

  std::ostringstream out, err;
  // The JSON form must parse as a single object; fields that do not apply to a valid module image,
  // such as reason and versionText, are present but null.
  EXPECT_EQ(RunInfoCommand(InfoOptions{path, true}, out, err), Outcome::kSucceeded);
  const auto object = nlohmann::json::parse(out.str());
  EXPECT_EQ(object["file"], path);
  EXPECT_EQ(object["layout"], "module");
  EXPECT_EQ(object["valid"], true);
  EXPECT_TRUE(object["reason"].is_null());
  EXPECT_EQ(object["moduleResult"], 1);
  EXPECT_EQ(object["productId"], "QT-KRS518-0001");
  EXPECT_EQ(object["modelName"], "KRS5183");
  EXPECT_EQ(object["modelIndex"], 5);  // the module's, whatever its name
  EXPECT_TRUE(object["versionText"].is_null());
  EXPECT_EQ(object["lines"], 6);     // five data lines and the trailer
  EXPECT_EQ(object["lineEnds"], 5);  // the unterminated trailer ends no line
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(out.str().find('\n'), out.str().size() - 1);  // one line
}

TEST(InfoCommand, InvalidImagesSayWhatRefusedThem) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string layout;
    std::string reason;
  };
  // adapter and module start from default options, apply only the case's change and return the
  // built bytes, so each case differs from the default image only by that change.
  auto adapter = [](auto change) {
    AdapterImageOptions options;
    change(options);
    return sim::BuildAdapterImage(options).bytes;
  };
  auto module = [](auto change) {
    ModuleImageOptions options;
    change(options);
    return sim::BuildModuleImage(options).bytes;
  };
  // Each case gives the layout ExamineImage must still report and a fragment its reason must
  // contain; the last is a plain buffer of 137 '0' characters, one short of the 138 the reason
  // names, and is still classed as module.
  const std::vector<Case> cases = {
      {"bad check byte",
       adapter([](auto& o) { o.faults = {Fault{ImageFault::kWrongCheckByte, 0, 0}}; }), "adapter",
       "not a firmware image: a record has a wrong length"},
      {"no header", adapter([](auto& o) { o.headerIndex = -1; }), "adapter",
       "not a firmware image: the data ends before a header"},
      {"model index 0", adapter([](auto& o) { o.modelName = "Zolt03"; }), "adapter", "model index 0"},
      {"unknown model", adapter([](auto& o) { o.modelName = "krs5181"; }), "adapter", "not in the model table"},
      {"no V", adapter([](auto& o) { o.versionText = "2.2.2X"; }), "adapter", "holds no \"V\""},
      {"short trailer", module([](auto& o) { o.trailerCount = 6; }), "module",
       "not a firmware image: the trailer's count is below 7"},
      {"raised byte", module([](auto& o) { o.faults = {Fault{ImageFault::kRaisedDataByte, 1, 0}}; }), "module",
       "not a firmware image: a line's check byte is wrong"},
      {"no trailer", module([](auto& o) { o.faults = {Fault{ImageFault::kNoTrailer, 0, 0}}; }), "module",
       "not a firmware image: no trailer line"},
      {"137 bytes", std::string(137, '0'), "module", "137 bytes, fewer than 138"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Every case writes the same file name, so each case overwrites the previous case's image.
    const std::string path = dir.Write("image", c.bytes);
    const ImageFacts facts = ExamineImage(path);
    EXPECT_FALSE(facts.valid) << c.name;
    EXPECT_EQ(facts.layout, c.layout) << c.name;
    EXPECT_NE(facts.reason.find(c.reason), std::string::npos) << c.name << ": " << facts.reason;
    EXPECT_EQ(facts.reason.find("Validate"), std::string::npos) << c.name << ": " << facts.reason;

    std::ostringstream out, err;
    EXPECT_EQ(RunInfoCommand(InfoOptions{path, false}, out, err), Outcome::kFailed) << c.name;
    // The text line carries the reason exactly as ExamineImage produced it, so the printed output
    // and the facts cannot disagree.
    EXPECT_NE(out.str().find("valid:         no (" + facts.reason + ")\n"), std::string::npos) << out.str();
  }
}

TEST(InfoCommand, UnreadableFile) {
  TempDir dir;
  // Both a path that does not exist and a directory must count as unreadable.
  for (const auto& path : {dir.File("missing"), dir.Path()}) {
    const ImageFacts facts = ExamineImage(path);
    EXPECT_FALSE(facts.readable) << path;
    EXPECT_FALSE(facts.valid);
    EXPECT_TRUE(facts.layout.empty());
    std::ostringstream out, err;
    EXPECT_EQ(RunInfoCommand(InfoOptions{path, false}, out, err), Outcome::kFailed);
    // The message names the path after "cannot read", so the user sees which file failed.
    EXPECT_NE(err.str().find("cannot read " + path), std::string::npos);
  }
}

}  // namespace
}  // namespace qtravix::cli
