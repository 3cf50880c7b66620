#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qtravix {

// What a firmware file is, as `qtravix-flash info` and the window tell it.
struct ImageFacts {
  bool readable = false;
  int32_t size = 0;
  std::string layout;  // "adapter", "module", or empty when unreadable
  int adapter_result = 0;  // ValidateAdapterImage; 0 when not tried
  int module_result = 0;   // ValidateModuleImage
  bool valid = false;      // the update would take the file past its image checks
  std::string reason;      // why not, when not valid
  // The first record (adapter, from 0) or line (module, from 1) that a
  // download would refuse, and what is wrong with it.
  std::optional<int> bad_line;
  std::string bad_line_fault;
  std::string product_id;
  std::string model_name;
  std::optional<int> model_index;  // the index the update would use
  std::optional<std::string> version_text;  // the module layout carries none
  std::optional<int> version_number;
  int lines = 0;      // records of the adapter layout; lines of the module layout, trailer included
  int line_ends = 0;  // as the download counts them for its progress step
};

// Reads the file and checks it as the update procedure does before it
// talks to the adapter.
ImageFacts ExamineImage(const std::string& path);

}  // namespace qtravix
