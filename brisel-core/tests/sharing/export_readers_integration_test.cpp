// The exported files opened by real readers: poppler's pdftotext and pdfinfo, qpdf's structural
// check, LibreOffice's conversion of the Word document to text, and Python's zipfile module.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process/child_process.h"
#include "sample_docs.h"
#include "sharing/export_docx.h"
#include "sharing/export_parts.h"
#include "sharing/export_pdf.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

namespace ex = brisel_core::sharing::export_;
namespace fs = std::filesystem;
using brisel_core::sharing::test::full_doc;
using brisel_core::sharing::test::two_hour_doc;

using brisel_core::sharing::export_::test::kBoth;

// Takes the first match in PATH order and skips empty entries, which a shell would read as the
// current folder.
fs::path program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && fs::exists(fs::path(folder) / name)) return fs::path(folder) / name;
  }
  // Nothing found still gives a full path, so a missing reader comes to light in run_reader, under
  // its name.
  return fs::path("/usr/bin") / name;
}

// Runs a reader and answers its standard output; a failed run fails the test.
std::string run_reader(std::string_view name, std::vector<std::string> args) {
  // The program's own path goes in front as its first argument, so callers pass only what follows
  // it.
  const fs::path path = program(name);
  args.insert(args.begin(), path.string());
  brisel_core::process::RunOptions options;
  options.timeout = std::chrono::minutes(5);  // LibreOffice starts slowly on a busy machine
  auto ran = brisel_core::process::run(path, args, options);
  EXPECT_TRUE(ran) << name << ": " << (ran ? "" : ran.error());
  // A reader that could not be run has no status or output to look at, so this leaves before the
  // next check. One that ran and failed still hands back what it printed.
  if (!ran) return {};
  EXPECT_TRUE(ran->success()) << name << " " << ran->status_text() << "\n" << ran->stdout_text << ran->stderr_text;
  return ran->stdout_text;
}

// The stream is a temporary, destroyed at the end of its statement. That flushes and closes the
// file before the path is returned, so a reader started next sees all the bytes.
fs::path write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

using brisel_core::test_support::read_file;

// GoogleTest builds a new fixture for each test, so each has a scratch folder of its own.
class ExportReaders : public ::testing::Test {
 protected:
  brisel_core::test_support::ScratchDir scratch;
};

TEST_F(ExportReaders, PopplerAndQpdfReadThePdf) {
  const fs::path file = write(scratch.path() / "full.pdf", ex::pdf(full_doc(), kBoth));
  // The dash sends the text to standard output, which run_reader returns.
  const std::string text = run_reader("pdftotext", {file.string(), "-"});
  for (const char* expected : {"Weekly sync", "TUE 3 JUNE 2025 · 10:00 · 34 MIN · SALES", "SUMMARY", "We planned the launch.", "DECISIONS",
                               "Ship on Friday", "TRANSCRIPT", "Hello all", "Shall we start? (edited)", "CONSENT", "WRITTEN ON THIS DEVICE BY BRISEL"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
  }
  EXPECT_NE(run_reader("qpdf", {"--check", file.string()}).find("No syntax or stream encoding errors found"), std::string::npos);

  const std::string long_pdf = ex::pdf(two_hour_doc(), kBoth);
  // Our own parser's page count is held against poppler's below, so a wrong count in the file
  // cannot pass by agreeing with itself.
  const auto pages = brisel_core::sharing::test::read_pdf(long_pdf).count;
  const fs::path long_file = write(scratch.path() / "long.pdf", long_pdf);
  const std::string info = run_reader("pdfinfo", {long_file.string()});
  const auto at = info.find("Pages:");
  // Must stop the test: the number is read from six characters past this position, the length of
  // "Pages:". std::stoul then skips the padding spaces.
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_EQ(std::stoul(info.substr(at + 6)), pages) << info;
  // Keeps the comparison meaningful, since a sample shrunk to a page or two would no longer
  // exercise page breaks.
  EXPECT_GT(pages, 20u);
  // The output is dropped on purpose; run_reader already fails the test on a bad exit status.
  run_reader("qpdf", {"--check", long_file.string()});
}

TEST_F(ExportReaders, LibreOfficeAndPythonReadTheWordDocument) {
  const auto archive = ex::docx(full_doc(), kBoth);
  ASSERT_TRUE(archive) << archive.error();
  const fs::path file = write(scratch.path() / "full.docx", *archive);

  // A profile of its own, so that parallel runs and the user's own office never meet.
  run_reader("libreoffice", {"-env:UserInstallation=file://" + (scratch.path() / "profile").string(), "--headless", "--convert-to", "txt:Text",
                      "--outdir", scratch.path().string(), file.string()});
  // LibreOffice names its output after the input, so full.docx becomes full.txt in the output
  // folder.
  const std::string text = read_file(scratch.path() / "full.txt");
  // The transcript line is written as separate runs for time, speaker, text and edit mark. Finding
  // it whole shows that the spaces between them survived.
  for (const char* expected : {"Weekly sync", "Summary", "[00:09] Bo Shall we start? (edited)", "• [00:12] Book the room",
                               "Written on this device by Brisel."}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
  }

  const std::string entries = run_reader("python3", {"-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.compress_type, i.date_time, oct((i.external_attr >> 16) & 0o777), i.create_system, len(i.extra), z.testzip())
)",
                                          file.string()});
  // In each row 8 is deflate, 3 marks a Unix creator, whose file mode sits in the upper 16 bits of
  // the attributes, and 0 is the length of the extra field. The date is the earliest a ZIP entry
  // can hold, and None means that testzip found no entry with a wrong checksum.
  EXPECT_EQ(entries,
            "[Content_Types].xml 8 (1980, 1, 1, 0, 0, 0) 0o644 3 0 None\n"
            "_rels/.rels 8 (1980, 1, 1, 0, 0, 0) 0o644 3 0 None\n"
            "word/_rels/document.xml.rels 8 (1980, 1, 1, 0, 0, 0) 0o644 3 0 None\n"
            "word/document.xml 8 (1980, 1, 1, 0, 0, 0) 0o644 3 0 None\n"
            "word/styles.xml 8 (1980, 1, 1, 0, 0, 0) 0o644 3 0 None\n");
}

}  // namespace
