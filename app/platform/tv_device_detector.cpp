/*
 * Runs the detection on the first query and answers later ones from the stored value.
 */
#include "app/platform/tv_device_detector.h"

namespace norvane {

TvDeviceDetector::TvDeviceDetector() : TvDeviceDetector([] { return false; }) {}

TvDeviceDetector::TvDeviceDetector(Detection detection) : detection_(std::move(detection)) {}

TvDeviceDetector& TvDeviceDetector::shared() {
  static TvDeviceDetector detector;
  return detector;
}

bool TvDeviceDetector::isAndroidTv() {
  // An empty detection counts as false, since calling it would throw.
  if (!answer_) answer_ = detection_ ? detection_() : false;
  return *answer_;
}

}  // namespace norvane
