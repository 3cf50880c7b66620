/*
 * Times what the update does with an image before it talks to the adapter: the line-end count and
 * both layout validators, run over the whole file each round. Only the fastest round is kept, so a
 * round that other work preempted does not lower the rate.
 */
#include "ImageBench.h"

#include <chrono>

#include "FirmwareImage.h"

namespace qtravix::bench {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

ValidationFigures MeasureValidation(const std::string& bytes, int rounds) {
  ValidationFigures figures;
  figures.rounds = rounds;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<int32_t>(bytes.size());
  double best = 0.0;
  for (int round = 0; round < rounds; ++round) {
    ImageHeader header;
    const Clock::time_point start = Clock::now();
    const int32_t line_ends = CountLineEnds(data, size, false);
    const int module = ValidateModuleImage(data, size, header);
    const int adapter = ValidateAdapterImage(data, size, header);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.valid = line_ends > 0 && (module == kModuleImageValid || adapter == kAdapterImageValid);
    if (round == 0 || seconds < best) best = seconds;
  }
  figures.seconds = best;
  // For example, an 8 MiB file whose best round took 0.02 s gives 8388608 / 0.02 / 1e6, about 419
  // MB/s. A best time of zero reports 0.
  figures.mb_per_s = best > 0.0 ? static_cast<double>(bytes.size()) / best / 1e6 : 0.0;
  return figures;
}

}  // namespace qtravix::bench
