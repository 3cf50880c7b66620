#pragma once
#include <string>

namespace qtravix::sim {

// What the simulated device is and answers. The ZQI answer is
// `identity_name` + " v" + `firmware_version`; ATI answers "ELM327 v" +
// `elm_version`; ZQVERS answers `vers_answer` exactly.
struct Profile {
  bool module = false;                   // the KRS518 module instead of an adapter
  std::string identity_name;             // "qTravix RA", "Q_Dorn01", ...
  std::string firmware_version;          // "2.2.29"; a finished download replaces it
  std::string product_id;                // ZQPROI answer
  std::string elm_version = "2.2";       // ATI; "ZQVADJ v" / "ZQ UCS_ATI ELM327 v" replace it
  std::string vers_answer = "V2.2";      // ZQVERS; a module's begins with "KRS518"
  // Device type byte a record must carry (recovered from its check byte,
  // since it is not sent); -1 takes any of 0, 1 and 2.
  int device_type = 1;
  bool echo_at_power_up = false;         // "ATE1\r" switches it on in any case
  // After a finished download the adapter starts again; a non-empty banner
  // is then the answer to the first command that follows (instead of it),
  // the stop commands aside, and the echo is back to its power-up state.
  std::string restart_banner;

  std::string Identity() const { return identity_name + " v" + firmware_version; }

  // Adapters of model index 1 ("qTravix SN"), 2 ("qTravix TE") and
  // 3 ("qTravix RA"), at firmware 2.2.29 with product ids "QT-SN-0001",
  // "QT-TE-0001", "QT-RA-0001". An index outside 1..3 gives model 3.
  static Profile Adapter(int model_index);
  // The KRS518 module: ZQVERS "KRS518 V1.0", identity "qTravix LQ v2.2.05".
  static Profile Module();
};

}  // namespace qtravix::sim
