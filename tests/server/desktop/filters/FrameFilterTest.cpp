#include "server/desktop/filters/FrameFilter.h"
#include "server/desktop/filters/LabelFont.h"
#include "server/host/http/HTTPError.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using platform::BGRAPicture;
using platform::Rect;

std::string parseError(std::map<std::string, std::string> query) {
  try {
    FrameFilter::parse(query);
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 400);
    return error.message;
  }
  return "";
}

TEST(FrameFilterParse, CropsAreClippedToThePictureOrRefused) {
  const std::string shape = "crop must be x,y,w,h (normalized 0…1)", empty = "crop is empty inside the picture";
  struct Case {
    std::string crop;
    std::optional<Rect> rect;
    std::string error;
  } cases[] = {
      {"0,0,1,1", Rect{0, 0, 1, 1}, ""},
      {"-0.5, 0, 1, 1", Rect{0, 0, 0.5, 1}, ""},
      {" 0.25 ,0.5,2,2", Rect{0.25, 0.5, 0.75, 0.5}, ""},
      {"1,0,0.5,1", std::nullopt, empty},
      {"0,0,0,1", std::nullopt, empty},
      {"0,,1,1", std::nullopt, shape},
      {"0,0,1", std::nullopt, shape},
      {"0,0,1,1,", std::nullopt, shape},
      {"0,0,one,1", std::nullopt, shape},
      {"0,0,inf,1", std::nullopt, shape},
  };
  for (const auto& c : cases) {
    if (c.rect) {
      auto filter = FrameFilter::parse({{"crop", c.crop}});
      ASSERT_TRUE(filter && filter->crop) << c.crop;
      EXPECT_EQ(*filter->crop, *c.rect) << c.crop;
      EXPECT_FALSE(filter->visible);
    } else {
      EXPECT_EQ(parseError({{"crop", c.crop}}), c.error) << c.crop;
    }
  }
}

TEST(FrameFilterParse, VisibleLosesHiddenAppsAndHideAloneIsNoFilter) {
  EXPECT_FALSE(FrameFilter::parse({}));
  EXPECT_FALSE(FrameFilter::parse({{"hide", "com.example.mail"}, {"display", "1"}}));
  auto filter = FrameFilter::parse({{"visible", " Com.Example.Mail ,, com.example.notes,ca.mervo.kelodesk.app"},
                                    {"hide", "com.example.NOTES"}});
  ASSERT_TRUE(filter && filter->visible);
  EXPECT_EQ(*filter->visible, std::set<std::string>{"Com.Example.Mail"});
  EXPECT_EQ(filter->hidden.patterns, (std::vector<std::string>{"ca.mervo.kelodesk*", "com.example.notes"}));
  auto none = FrameFilter::parse({{"visible", ", ,"}});
  ASSERT_TRUE(none && none->visible);
  EXPECT_TRUE(none->visible->empty());
}

TEST(HiddenApps, ParsesPatternsAndMatchesWithoutCase) {
  EXPECT_EQ(HiddenApps::parse(std::nullopt).patterns, std::vector<std::string>{"ca.mervo.kelodesk*"});
  EXPECT_EQ(HiddenApps::parse(" , ,").patterns, std::vector<std::string>{"ca.mervo.kelodesk*"});
  auto hidden = HiddenApps::parse("com.example.*, org.exact");
  EXPECT_TRUE(hidden.hides("COM.EXAMPLE.mail"));
  EXPECT_TRUE(hidden.hides("org.Exact"));
  EXPECT_FALSE(hidden.hides("org.exact.more"));
  EXPECT_TRUE(hidden.hides("ca.mervo.kelodesk.menubar"));
  EXPECT_FALSE(hidden.hides(std::nullopt));

  auto notAnId = [](const std::string& item) {
    return "hide: " + item + " is not a bundle id (a trailing * matches a prefix)";
  };
  EXPECT_EQ(parseError({{"hide", "*"}, {"crop", "0,0,1,1"}}), notAnId("*"));
  EXPECT_EQ(parseError({{"hide", "a b"}, {"crop", "0,0,1,1"}}), notAnId("a b"));
  EXPECT_EQ(parseError({{"hide", "a*b"}, {"crop", "0,0,1,1"}}), notAnId("a*b"));
  EXPECT_EQ(parseError({{"hide", "åpp"}, {"crop", "0,0,1,1"}}), notAnId("åpp"));
  EXPECT_EQ(parseError({{"hide", std::string(100, 'x') + "!"}}), notAnId(std::string(80, 'x')));

  std::string many;
  for (int i = 0; i < 64; ++i) many += "app" + std::to_string(i) + ",";
  EXPECT_EQ(HiddenApps::parse(many).patterns.size(), 65u);
  EXPECT_EQ(parseError({{"hide", many + "a b"}}), "hide names more than 64 apps");
}

TEST(FrameFilterPictures, PixelRectsDownscalingAndHeaders) {
  EXPECT_EQ(FrameFilter::pixelRect(Rect{0.25, 0.25, 0.5, 0.5}, 100, 80), (Rect{25, 20, 50, 40}));
  EXPECT_EQ(FrameFilter::pixelRect(Rect{0, 0, 0.5, 0.5}, 100, 80), (Rect{0, 40, 50, 40}));  // bottom-left origin
  EXPECT_EQ(FrameFilter::cropHeader(Rect{0.5, 0, 0.5, 1}), "0.5000,0.0000,0.5000,1.0000");

  struct Case {
    int width, height;
    int64_t maxWidth;
    int outWidth, outHeight;
  } cases[] = {{1920, 1080, 1280, 1280, 720}, {1920, 1080, 1279, 1278, 718}, {1000, 600, 1000, 1000, 600},
               {1000, 600, 0, 1000, 600},     {1000, 2, 1, 2, 2}};
  for (const auto& c : cases) {
    auto out = FrameFilter::downscale(BGRAPicture::make(c.width, c.height), c.maxWidth);
    EXPECT_EQ(out.width, c.outWidth) << c.maxWidth;
    EXPECT_EQ(out.height, c.outHeight) << c.maxWidth;
  }
}

std::array<uint8_t, 3> pixel(const BGRAPicture& picture, int x, int y) {
  const uint8_t* p = picture.row(y) + x * 4;
  return {p[0], p[1], p[2]};
}

TEST(FrameFilterPictures, MasksCoverAndRevealsRestoreWithWhiteLabels) {
  auto picture = BGRAPicture::make(200, 100);
  std::fill(picture.pixels->begin(), picture.pixels->end(), 200);
  // The right half is covered, then its top right quarter revealed again.
  std::vector<MaskOp> ops{MaskOp::mask(Rect{0.5, 0, 0.5, 1}, "Notes"), MaskOp::reveal(Rect{0.75, 0, 0.25, 0.5})};
  auto out = FrameFilter::applyMasks(picture, ops, 2);
  EXPECT_EQ(pixel(out, 10, 10), (std::array<uint8_t, 3>{200, 200, 200}));
  EXPECT_EQ(pixel(out, 120, 90), (std::array<uint8_t, 3>{58, 58, 58}));
  EXPECT_EQ(pixel(out, 190, 10), (std::array<uint8_t, 3>{200, 200, 200}));
  EXPECT_EQ(pixel(picture, 120, 90), (std::array<uint8_t, 3>{200, 200, 200}));  // input untouched

  // The label starts 8 pixels (4 points) in from the mask's top-left corner, in white.
  LabelFont font(24);
  ASSERT_TRUE(font.loaded());
  int lit = 0, outside = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 100; x < 150; ++x) {
      if (pixel(out, x, y)[0] > 200) (x >= 108 && y >= 8 ? lit : outside) += 1;
    }
  }
  EXPECT_GT(lit, 20);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(FrameFilter::applyMasks(picture, {}, 2).pixels, picture.pixels);
}

}  // namespace
}  // namespace kelo
