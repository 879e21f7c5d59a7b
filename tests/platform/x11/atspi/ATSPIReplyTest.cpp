#include "platform/x11/atspi/ATSPIReply.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace kelo::platform::atspi {
namespace {

// A reply as the bus would hand it, from GVariant text.
struct Text {
  explicit Text(const char* text) : value(g_variant_ref_sink(g_variant_new_parsed(text))) {}
  ~Text() { g_variant_unref(value); }
  GVariant* value;
};

TEST(ATSPIReply, ListsDropElementsNobodyCanAddress) {
  Text reply("([(':1.5', objectpath '/a/1'), (':1.5', objectpath '/org/a11y/atspi/null'), ('', objectpath '/b')],)");
  auto parsed = children(reply.value);
  ASSERT_TRUE(std::holds_alternative<std::vector<ObjectRef>>(parsed));
  EXPECT_EQ(std::get<std::vector<ObjectRef>>(parsed), (std::vector<ObjectRef>{{":1.5", "/a/1"}}));
  Text nothing("((':1.5', objectpath '/org/a11y/atspi/null'),)");
  EXPECT_EQ(std::get<std::optional<ObjectRef>>(reference(nothing.value)), std::nullopt);
}

TEST(ATSPIReply, AReplyOfAnotherTypeIsRefusedWithBothTypes) {
  Text reply("((1, 2, 3, 4),)");
  auto parsed = children(reply.value);
  ASSERT_TRUE(std::holds_alternative<BadReply>(parsed));
  EXPECT_EQ(std::get<BadReply>(parsed).text, "reply is ((iiii)) where (a(so)) was expected");
  EXPECT_EQ(std::get<BadReply>(number(nullptr)).text, "no reply where (u) was expected");
  Text property("(<'text'>,)");
  EXPECT_EQ(std::get<BadReply>(referenceProperty(property.value)).text, "property is s where (so) was expected");
}

TEST(ATSPIReply, ExtentsOutOfViewHaveNoFrame) {
  struct Case {
    const char* reply;
    std::optional<Rect> frame;
  } cases[] = {
      {"((100, 150, 420, 360),)", Rect{100, 150, 420, 360}},
      {"((-2147483648, -2147483648, 120, 18),)", std::nullopt},
      {"((10, -2147483648, 120, 18),)", std::nullopt},
      {"((10, 10, -1, 18),)", std::nullopt},
      {"((-20, -5, 0, 0),)", Rect{-20, -5, 0, 0}},
  };
  for (const auto& c : cases) {
    Text reply(c.reply);
    EXPECT_EQ(std::get<std::optional<Rect>>(extents(reply.value)), c.frame) << c.reply;
  }
}

TEST(ATSPIReply, StatesAndPropertiesAndAttributes) {
  Text set("([uint32 0x20100, 0x1],)");  // enabled, multi-line; 32 (in the second word)
  auto states = std::get<StateSet>(atspi::states(set.value));
  EXPECT_TRUE(states.has(State::enabled));
  EXPECT_TRUE(states.has(State::multiLine));
  EXPECT_TRUE(states.has(32));
  EXPECT_FALSE(states.has(State::focused));
  Text all("({'Name': <'Press me'>, 'ChildCount': <2>},)");
  EXPECT_EQ(std::get<0>(stringProperties(all.value)), (std::map<std::string, std::string>{{"Name", "Press me"}}));
  Text pairs("({'placeholder-text': 'Type here'},)");
  EXPECT_EQ(std::get<0>(attributes(pairs.value)).at("placeholder-text"), "Type here");
}

TEST(ATSPIReply, RolesAndActionsAsTheDesktopNamesThem) {
  struct Case {
    uint32_t role;
    uint64_t states;
    const char* mapped;
    bool inMenuBar = false;
  } cases[] = {
      {43, 0, "AXButton"},     {61, 0, "AXTextField"},   {61, 1u << State::multiLine, "AXTextArea"},
      {29, 0, "AXStaticText"}, {49, 0, "AXScrollArea"},  {32, 0, "AXRow"},
      {90, 0, "AXRow"},        {56, 0, "AXCell"},        {7, 0, "AXCheckBox"},
      {62, 0, "AXCheckBox"},   {23, 0, "AXWindow"},      {16, 0, "AXWindow"},
      {39, 0, "AXGroup"},      {20, 0, "AXGroup"},       {44, 0, "AXRadioButton"},
      {11, 0, "AXComboBox"},   {88, 0, "AXLink"},        {37, 0, "AXTab"},
      {35, 0, "AXMenuItem"},   {9999, 0, "AXUnknown"},
      // Menus: the bar, its items (menus whose parent is the bar), submenus and the items' kinds.
      {34, 0, "AXMenuBar"},    {33, 0, "AXMenuBarItem", true}, {33, 0, "AXMenuItem"},
      {8, 0, "AXMenuItem"},    {45, 0, "AXMenuItem"},    {59, 0, "AXMenuItem"},
      {129, 0, "AXMenuButton"}, {52, 0, "AXTextField"},  {51, 0, "AXSlider"},
      {91, 0, "AXRow"},        {98, 0, "AXList"},        {116, 0, "AXStaticText"},
      {99, 0, "AXGroup"},      {85, 0, "AXGroup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapRole(c.role, StateSet{c.states}, c.inMenuBar).role, c.mapped) << c.role;
  }
  EXPECT_EQ(mapRole(40, StateSet{}).subrole, "AXSecureTextField");
  EXPECT_EQ(desktopActions({"click", "press", "activate", "expand or contract"}),
            (std::vector<std::string>{"AXPress", "expand or contract"}));
}

}  // namespace
}  // namespace kelo::platform::atspi
