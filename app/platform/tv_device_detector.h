// Whether the device is a television: asked once per process, the answer
// kept. The update dialog carries it. On the desktop the answer is false;
// the detection is a parameter so that a test can give another.
#pragma once

#include <functional>
#include <optional>

namespace norvane {

class TvDeviceDetector {
 public:
  using Detection = std::function<bool()>;

  // The desktop's detection: never a television.
  TvDeviceDetector();
  explicit TvDeviceDetector(Detection detection);

  // The process-wide detector, over the desktop's detection.
  static TvDeviceDetector& shared();

  // The detection's answer, computed on the first call and kept.
  bool isAndroidTv();

 private:
  Detection detection_;
  std::optional<bool> answer_;
};

}  // namespace norvane
