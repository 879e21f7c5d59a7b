#include "server/video/cursor/CursorImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace kelo {

namespace {

struct Point {
  double x;
  double y;
};

// The arrow's outline in arrow units, tip first.
constexpr std::array<Point, 7> arrowOutline{{
    {0, 0}, {0, 15.5}, {3.7, 12}, {6.3, 17.8}, {8.6, 16.8}, {6, 11.2}, {11, 11}}};

// Samples per pixel along each axis (16 per pixel).
constexpr int samplesPerAxis = 4;

bool inside(const std::array<Point, 7>& polygon, double x, double y) {
  bool odd = false;
  const Point* previous = &polygon.back();
  for (const auto& q : polygon) {
    const Point& p = *previous;
    if ((p.y > y) != (q.y > y) && x < q.x + (y - q.y) * (p.x - q.x) / (p.y - q.y)) odd = !odd;
    previous = &q;
  }
  return odd;
}

double segmentDistance(Point a, Point b, double x, double y) {
  double dx = b.x - a.x;
  double dy = b.y - a.y;
  double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((x - a.x) * dx + (y - a.y) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  double px = a.x + t * dx - x;
  double py = a.y + t * dy - y;
  return std::sqrt(px * px + py * py);
}

double edgeDistance(const std::array<Point, 7>& polygon, double x, double y) {
  double best = INFINITY;
  const Point* previous = &polygon.back();
  for (const auto& q : polygon) {
    best = std::min(best, segmentDistance(*previous, q, x, y));
    previous = &q;
  }
  return best;
}

uint8_t level(int count) {
  return static_cast<uint8_t>(std::round(count / 16.0 * 255.0));
}

int visibleRows(const std::string& rgba, int width, int height) {
  int first = -1;
  int last = -1;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      if (rgba[(static_cast<size_t>(row) * width + col) * 4 + 3] != 0) {
        if (first < 0) first = row;
        last = row;
        break;
      }
    }
  }
  return first < 0 ? 0 : last - first + 1;
}

}  // namespace

CursorImage CursorImage::makeArrow(double u) {
  double outline = 1.3 * u;
  int margin = static_cast<int>(std::ceil(1.3 * u)) + 1;
  std::array<Point, 7> polygon{};
  for (size_t i = 0; i < polygon.size(); ++i) {
    polygon[i] = {arrowOutline[i].x * u + margin, arrowOutline[i].y * u + margin};
  }
  CursorImage image;
  image.width = static_cast<int>(std::ceil(11 * u + 2 * margin));
  image.height = static_cast<int>(std::ceil(17.8 * u + 2 * margin));
  image.hotspotX = margin;
  image.hotspotY = margin;
  image.rgba.assign(static_cast<size_t>(image.width) * image.height * 4, '\0');
  for (int j = 0; j < image.height; ++j) {
    for (int i = 0; i < image.width; ++i) {
      int covered = 0;
      int white = 0;
      for (int a = 0; a < samplesPerAxis; ++a) {
        for (int b = 0; b < samplesPerAxis; ++b) {
          double x = i + (a + 0.5) / samplesPerAxis;
          double y = j + (b + 0.5) / samplesPerAxis;
          if (inside(polygon, x, y)) {
            ++covered;
          } else if (edgeDistance(polygon, x, y) <= outline) {
            ++covered;
            ++white;
          }
        }
      }
      size_t at = (static_cast<size_t>(j) * image.width + i) * 4;
      uint8_t shade = level(white);
      image.rgba[at] = static_cast<char>(shade);
      image.rgba[at + 1] = static_cast<char>(shade);
      image.rgba[at + 2] = static_cast<char>(shade);
      image.rgba[at + 3] = static_cast<char>(level(covered));
    }
  }
  image.visibleHeight = visibleRows(image.rgba, image.width, image.height);
  return image;
}

CursorImage CursorImage::arrow(int visibleHeight) {
  int target = std::max(visibleHeight, 8);
  // The arrow is 17.8 units tall plus 1.3 units of outline above and below.
  double u = target / 20.4;
  CursorImage best = makeArrow(u);
  for (int round = 0; round < 3 && best.visibleHeight != target; ++round) {
    u = u * target / std::max(best.visibleHeight, 1);
    CursorImage candidate = makeArrow(u);
    if (std::abs(candidate.visibleHeight - target) < std::abs(best.visibleHeight - target)) {
      best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace kelo
