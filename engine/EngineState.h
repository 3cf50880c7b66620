#pragma once
#include <cstdint>
#include <string>

namespace qtravix {

// Values of the update procedure that live from run to run (one set per
// engine, so one per process).
struct EngineState {
  bool module_flag = false;   // the "ZQVERS" answer began with "KRS518"
  uint8_t model_index = 0;    // the image's position in the model table; 5 for the module
  int device_kind = 0;        // model index of the last adapter identified; 5 module; 0 none yet
  // Header texts of the last adapter image validated.
  std::string product_id;
  std::string model_name;
  std::string version_text;
};

}  // namespace qtravix
