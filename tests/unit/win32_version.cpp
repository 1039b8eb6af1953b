// The version resource of ambrel.exe, as Windows reads it for the file's
// properties: the project's version, as numbers and as text.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ambrel.exe, found from this test's own place in the build.
std::string ToolPath() {
  // GetModuleFileNameA returns the count of characters copied, so the path is built from exactly n
  // characters.
  char self[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof(self));
  std::string path(self, n);
  // Keeps the directory and its trailing separator, so the tool's relative name is appended to the
  // test's own folder; with no separator, npos + 1 wraps to 0 and only that name remains.
  path.resize(path.find_last_of("\\/") + 1);
  return path + AMBREL_TOOL_FROM_TESTS;
}

TEST(VersionResource, CarriesTheProjectVersion) {
  const std::string tool = ToolPath();
  DWORD ignored = 0;
  // A size of 0 means the file has no version resource or could not be read.
  DWORD size = ::GetFileVersionInfoSizeA(tool.c_str(), &ignored);
  ASSERT_GT(size, 0u) << tool << ": no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoA(tool.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root query "\\" returns the fixed VS_FIXEDFILEINFO block.
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Major.minor.build: 0x00020003 with 0x0004xxxx gives "2.3.4"; the fourth part is not compared.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, AMBREL_VERSION);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Text {
    const char* Key;
    std::string Value;
  };
  const std::vector<Text> texts = {
      {"FileVersion", AMBREL_VERSION},
      {"ProductVersion", AMBREL_VERSION},
      {"ProductName", "Ambrel"},
      {"OriginalFilename", "ambrel.exe"},
      {"FileDescription", "Ambrel - TCP/UDP Network test console utility"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.Key);
    char* value = nullptr;
    len = 0;
    // Strings are looked up only under language 0409, code page 04B0.
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + t.Key;
    ASSERT_TRUE(::VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len));
    EXPECT_EQ(std::string(value), t.Value);
  }
}

}  // namespace
