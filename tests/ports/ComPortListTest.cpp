#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ComPortList.h"

namespace qtravix {
namespace {

// Serves the given data in order; the read after the last one fails.
// Records every index it was asked for.
struct FakeRegistryKey {
  std::vector<std::string> values;
  std::vector<uint32_t> asked;

  ComPortValueReader Reader() {
    return [this](uint32_t index, std::string& data) {
      asked.push_back(index);
      if (index >= values.size()) return false;
      data = values[index];
      return true;
    };
  }
};

TEST(ComPortListTest, NamesFromValueData) {
  struct Case {
    std::string data;
    std::optional<std::string> name;
  } cases[] = {
      {"COM3", "COM3"},
      {"COM03", "COM3"},
      {"COM1", "COM1"},
      {"COM256", "COM256"},
      {"COM 5", "COM5"},
      {"COM\t7", "COM7"},
      {"COM+8", "COM8"},
      {"COM9x", "COM9"},
      {std::string("COM12\0COM99", 11), "COM12"},
      {"COM0", std::nullopt},
      {"COM257", std::nullopt},
      {"COM-1", std::nullopt},
      {"COM99999999999999999999", std::nullopt},
      {"COM", std::nullopt},
      {"COMx", std::nullopt},
      {"com4", std::nullopt},
      {"Com4", std::nullopt},
      {" COM4", std::nullopt},
      {"LPT1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ComPortName(c.data), c.name) << '"' << c.data << '"';
}

TEST(ComPortListTest, KeepsRegistryOrderAndDuplicatesAndSkipsOthers) {
  FakeRegistryKey key;
  key.values = {"COM3", "COM10", "LPT1", "COM1", "COM4", "com4", "COM4", "COM 5"};
  EXPECT_EQ(ListComPorts(key.Reader()),
            (std::vector<std::string>{"COM3", "COM10", "COM1", "COM4", "COM4", "COM5"}));
  EXPECT_EQ(key.asked.size(), 9u);
}

TEST(ComPortListTest, FirstFailingReadEndsTheList) {
  // Index 2 fails (a name or data too long for its buffer, say); index 3
  // would succeed but is never asked for.
  std::vector<uint32_t> asked;
  auto reader = [&asked](uint32_t index, std::string& data) {
    asked.push_back(index);
    if (index == 2) return false;
    data = "COM" + std::to_string(index + 1);
    return true;
  };
  EXPECT_EQ(ListComPorts(reader), (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1, 2}));

  FakeRegistryKey empty;
  EXPECT_TRUE(ListComPorts(empty.Reader()).empty());
}

}  // namespace
}  // namespace qtravix
