// A test's own reviewed files (golden files, fixtures) in the source tree, found the same way
// from any folder: under BRISEL_SOURCE_DIR when it is set (CTest sets it), else under the source
// tree this program was built from. A test program started by hand, from the project's root or
// anywhere else, so reads the same files as under CTest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::test_support {

// The file at `relative` (to the project's root) in the source tree.
std::filesystem::path source_file(const std::filesystem::path& relative);

// The bytes of the reviewed file `file`; none when it is not there, and the test has then failed
// with "golden file not found: <path>".
std::optional<std::string> golden_text(const std::filesystem::path& file);

// Compares `actual` with the reviewed file `file`: the test fails with "golden file not found:
// <path>" when it is not there, and with `note` when it differs. BRISEL_UPDATE_GOLDEN=1 rewrites
// the file with `actual` instead.
void expect_golden(const std::filesystem::path& file, const std::string& actual, std::string_view note = {});

}  // namespace brisel_core::test_support
