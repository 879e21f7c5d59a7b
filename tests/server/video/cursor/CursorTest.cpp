#include "base/text/Encoding.h"
#include "base/text/Json.h"
#include "server/video/cursor/ClientCursor.h"
#include "server/video/cursor/CursorImage.h"
#include "server/video/stills/PNGEncoding.h"
#include "server/video/stream/StreamCursorPart.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>

namespace kelo {
namespace {

using Pixel = std::array<int, 4>;

Pixel pixelAt(const CursorImage& image, int column, int row) {
  size_t at = (static_cast<size_t>(row) * image.width + column) * 4;
  Pixel p{};
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(image.rgba[at + i]);
  return p;
}

// Straight-alpha RGBA pixels of a PNG file, read back with libpng.
std::optional<std::string> decodePNG(const std::string& png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pixels;
}

TEST(CursorImage, ArrowAtUnitOneMatchesTheGoldenPixels) {
  auto arrow = CursorImage::makeArrow(1);
  EXPECT_EQ(arrow.width, 17);
  EXPECT_EQ(arrow.height, 24);
  EXPECT_EQ(arrow.hotspotX, 3);
  EXPECT_EQ(arrow.hotspotY, 3);
  EXPECT_EQ(arrow.visibleHeight, 21);
  EXPECT_EQ(arrow.rgba.size(), 17u * 24 * 4);
  EXPECT_EQ(pixelAt(arrow, 3, 3), (Pixel{159, 159, 159, 255}));
  EXPECT_EQ(pixelAt(arrow, 4, 8), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixelAt(arrow, 2, 10), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixelAt(arrow, 1, 10), (Pixel{64, 64, 64, 64}));
  EXPECT_EQ(pixelAt(arrow, 0, 0), (Pixel{0, 0, 0, 0}));
}

TEST(CursorImage, FittingAVisibleHeight) {
  for (int wanted : {0, 5, 8}) {
    EXPECT_EQ(CursorImage::arrow(wanted), CursorImage::arrow(8)) << wanted;
  }
  EXPECT_EQ(CursorImage::makeArrow(52 / 20.4).visibleHeight, 53);
  auto fitted = CursorImage::arrow(52);
  EXPECT_EQ(fitted.width, 38);
  EXPECT_EQ(fitted.height, 55);
  EXPECT_EQ(fitted.hotspotX, 5);
  EXPECT_EQ(fitted.hotspotY, 5);
  EXPECT_EQ(fitted.visibleHeight, 52);
}

TEST(PNGEncoding, UnpremultipliesBeforeEncoding) {
  std::string premultiplied("\x40\x40\x40\x40" "\x00\x00\x00\x00" "\x10\x20\x30\xFF" "\x80\x00\x00\x80", 16);
  EXPECT_EQ(unpremultiplied(premultiplied),
            std::string("\xFF\xFF\xFF\x40" "\x00\x00\x00\x00" "\x10\x20\x30\xFF" "\xFF\x00\x00\x80", 16));
  auto png = encodePNG(unpremultiplied(premultiplied), 2, 2);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  int width = 0;
  int height = 0;
  EXPECT_EQ(decodePNG(*png, width, height), unpremultiplied(premultiplied));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 2);
  EXPECT_FALSE(encodePNG("abc", 1, 1));
  EXPECT_FALSE(encodePNG("", 0, 0));
}

TEST(ClientCursorShape, ArrowPNGCarriesStraightAlpha) {
  auto arrow = CursorImage::makeArrow(1);
  auto png = ClientCursorShape::pngData(arrow);
  ASSERT_TRUE(png);
  int width = 0;
  int height = 0;
  auto pixels = decodePNG(*png, width, height);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(width, 17);
  EXPECT_EQ(height, 24);
  size_t at = (10u * 17 + 1) * 4;
  EXPECT_EQ(pixels->substr(at, 4), std::string("\xFF\xFF\xFF\x40", 4));
}

TEST(ClientCursorShape, NoPNGForAnInvisibleImage) {
  CursorImage empty;
  empty.width = 2;
  empty.height = 2;
  empty.rgba.assign(16, '\0');
  EXPECT_FALSE(ClientCursorShape::pngData(empty));
  EXPECT_FALSE(ClientCursorShape::pngData(CursorImage{}));
}

TEST(ClientCursorShape, BuiltinArrowIsSizedForTheDisplay) {
  auto shape = ClientCursorShape::builtinArrow(1000, 500);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->id, 0);
  EXPECT_DOUBLE_EQ(shape->width, 38 * 0.01625 / 52);
  EXPECT_DOUBLE_EQ(shape->height, 55 * 0.01625 / 52 * 2);
  EXPECT_DOUBLE_EQ(shape->hotX, 5 * 0.01625 / 52);
  EXPECT_DOUBLE_EQ(shape->hotY, 5 * 0.01625 / 52 * 2);
  EXPECT_EQ(shape->png, ClientCursorShape::pngData(CursorImage::arrow(52)));
  EXPECT_EQ(ClientCursorShape::builtinArrow(1920, 1080)->png, shape->png);
  EXPECT_FALSE(ClientCursorShape::builtinArrow(0, 500));
  EXPECT_FALSE(ClientCursorShape::builtinArrow(1000, -1));
}

TEST(StreamCursorPart, BodyWithoutAShapeHasFourMembers) {
  EXPECT_EQ(StreamCursorPart::body({0.5, 0.25, true, 0}, std::nullopt),
            R"({"shapeId":0,"visible":true,"x":0.5,"y":0.25})");
}

TEST(StreamCursorPart, BodyWithAShape) {
  ClientCursorShape shape{3, std::string("\x89PNG\xff\xfe", 6), 0.25, 0.5, 0.75, 1.0};
  auto body = StreamCursorPart::body({0, 1, false, 3}, shape);
  EXPECT_EQ(body, "{\"shape\":{\"height\":1.0,\"hotX\":0.25,\"hotY\":0.5,\"id\":3,\"png\":\"" +
                      JsonWriter::compact(base64Encode(shape.png)).substr(1) +
                      ",\"width\":0.75},\"shapeId\":3,\"visible\":false,\"x\":0.0,\"y\":1.0}");
  auto parsed = parseJson(body);
  EXPECT_EQ(base64Decode(parsed["shape"]["png"].get<std::string>()), shape.png);
  shape.png.clear();
  EXPECT_EQ(parseJson(StreamCursorPart::body({}, shape))["shape"]["png"], "");
}

}  // namespace
}  // namespace kelo
