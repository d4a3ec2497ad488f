// The hardware model every record names the machine by (an outcome payload's device, the
// processing record), read from a stand-in for the kernel's DMI folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "sharing/outcome.h"

namespace brisel_core::sharing::outcome {
namespace {

namespace fs = std::filesystem;

TEST(DeviceModel, VendorAndProductOrLinuxComputer) {
  const fs::path root = fs::temp_directory_path() / ("device-model-" + std::to_string(::getpid()));
  fs::create_directories(root);
  struct Case {
    const char* name;
    std::optional<std::string> vendor, product;  // none: no file
    std::string expected;
  };
  const Case cases[] = {
      {"both", "Dell Inc.\n", "XPS 13 9310\n", "Dell Inc. XPS 13 9310"},
      {"product names the vendor", "LENOVO\n", "LENOVO ThinkCentre\n", "LENOVO ThinkCentre"},
      {"product only", std::nullopt, "Standard PC (Q35 + ICH9, 2009)\n", "Standard PC (Q35 + ICH9, 2009)"},
      {"vendor only", "QEMU\n", "  \n", "QEMU"},
      {"padded with NULs", std::string("Acme\0\0", 6), std::string("Box 1 \n\0", 8), "Acme Box 1"},
      {"invalid UTF-8 replaced", std::nullopt, std::string("Box \xff\xfe 9\n"), "Box \xEF\xBF\xBD\xEF\xBF\xBD 9"},
      {"nothing readable", std::nullopt, std::nullopt, "Linux computer"},
      {"blank", std::string(" \n"), std::string("\n\0", 2), "Linux computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dmi = root / c.name;
    fs::create_directories(dmi);
    if (c.vendor) std::ofstream(dmi / "sys_vendor", std::ios::binary) << *c.vendor;
    if (c.product) std::ofstream(dmi / "product_name", std::ios::binary) << *c.product;
    EXPECT_EQ(device_model(dmi), c.expected);
  }
  EXPECT_EQ(device_model(root / "missing"), "Linux computer");
  // A value that opens but cannot be read (a folder in its place) counts as none.
  fs::create_directories(root / "folders" / "product_name");
  EXPECT_EQ(device_model(root / "folders"), "Linux computer");
  fs::remove_all(root);
}

}  // namespace
}  // namespace brisel_core::sharing::outcome
