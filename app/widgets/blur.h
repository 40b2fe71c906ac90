// Gaussian blur of an image with mirrored edges: the page behind a side
// sheet that asks for it.
#pragma once

#include <QImage>

namespace norvane::widgets {

// `image` blurred with the given standard deviation in both axes; pixels
// beyond an edge are its mirror image. A sigma of 0 or less returns it as is.
QImage gaussianBlur(const QImage& image, double sigma);

}  // namespace norvane::widgets
