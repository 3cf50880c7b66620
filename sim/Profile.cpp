/*
 * Builds the preset device profiles: three adapter models chosen by index, all at firmware 2.2.29,
 * and the module, the only preset that sets module and a "KRS518" version answer.
 */
#include "Profile.h"

namespace qtravix::sim {

Profile Profile::Adapter(int model_index) {
  Profile p;
  switch (model_index) {
    case 1:
      p.identity_name = "qTravix SN";
      p.product_id = "QT-SN-0001";
      break;
    case 2:
      p.identity_name = "qTravix TE";
      p.product_id = "QT-TE-0001";
      break;
    // Index 3 and any other value, zero and negatives included, fall here.
    default:
      p.identity_name = "qTravix RA";
      p.product_id = "QT-RA-0001";
      break;
  }
  p.firmware_version = "2.2.29";
  return p;
}

Profile Profile::Module() {
  Profile p;
  p.module = true;
  p.identity_name = "qTravix LQ";
  p.firmware_version = "2.2.05";
  p.product_id = "QT-KRS518-0001";
  p.vers_answer = "KRS518 V1.0";
  return p;
}

}  // namespace qtravix::sim
