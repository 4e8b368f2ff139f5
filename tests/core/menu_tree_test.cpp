/*
 * Pins the behaviour of the menu library. parse_accelerator turns text such as CmdOrCtrl+Shift+S
 * into modifier flags plus one key name, or into an exact error message. mnemonic_label rewrites &
 * mnemonics into underscore form. MenuNode trees are changed with append, insert, remove and
 * remove_at. The MenuTreeTest fixture rebuilds the same small tree for every test, and the tree
 * tests check that a refused change leaves a menu as it was, that an item stands in one menu at a
 * time, and that the name tables for kinds and actions read back.
 */
#include <gtest/gtest.h>

#include "lib/menu/accelerator.hpp"
#include "lib/menu/menu_tree.hpp"

namespace parlevo::menu {
namespace {

// One accelerator row: the input text, the parse it should give and an error message, where an
// empty error picks the success branch.
struct AcceleratorCase {
  const char* text;
  Accelerator expected;  // when `error` is empty
  std::string error;
};

// The rows cover modifier aliases (CmdOrCtrl and Ctrl both set control, Command sets super, Option
// sets alt), key names folded to one spelling (DELETE becomes Delete, S becomes s), punctuation
// keys spelled by name, both edges of the F1 to F24 range, and the rule that only the last part
// may be a key.
TEST(Accelerator, ModifiersAndOneKey) {
  const AcceleratorCase cases[] = {
      {"CmdOrCtrl+Shift+S", {.control = true, .shift = true, .key = "s"}, ""},
      {"ctrl+alt+DELETE", {.control = true, .alt = true, .key = "Delete"}, ""},
      {"Super+Space", {.super = true, .key = "space"}, ""},
      {"Command+Option+q", {.alt = true, .super = true, .key = "q"}, ""},
      {"F5", {.key = "F5"}, ""},
      {"Shift+F24", {.shift = true, .key = "F24"}, ""},
      {"Ctrl+7", {.control = true, .key = "7"}, ""},
      {"Ctrl+PageDown", {.control = true, .key = "Page_Down"}, ""},
      {"Alt+ArrowLeft", {.alt = true, .key = "Left"}, ""},
      {"Ctrl+Plus", {.control = true, .key = "plus"}, ""},
      {"Ctrl+-", {.control = true, .key = "minus"}, ""},
      {"Ctrl+,", {.control = true, .key = "comma"}, ""},
      {"", {}, "the accelerator is empty"},
      {"Ctrl+Shift", {}, "the accelerator `Ctrl+Shift` has no key"},
      {"Ctrl++", {}, "the accelerator `Ctrl++` has an empty part (write Plus for the + key)"},
      {"Ctrl+", {}, "the accelerator `Ctrl+` has an empty part (write Plus for the + key)"},
      {"+S", {}, "the accelerator `+S` has an empty part (write Plus for the + key)"},
      {"Hyper+S", {}, "the accelerator `Hyper+S` names an unknown modifier `Hyper`"},
      {"Ctrl+F25", {}, "the accelerator `Ctrl+F25` names an unknown key `F25`"},
      {"Ctrl+F0", {}, "the accelerator `Ctrl+F0` names an unknown key `F0`"},
      {"Ctrl+Über", {}, "the accelerator `Ctrl+Über` names an unknown key `Über`"},
      {"S+Ctrl", {}, "the accelerator `S+Ctrl` names a key before its last part"},
  };
  // ASSERT leaves the whole test at the first row that fails to parse, so *parsed is never read
  // from a failed result.
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      // The whole error string is compared, which pins the exact wording, including the hint to
      // write Plus.
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// A single & becomes _ before the mnemonic letter, && becomes a literal &, a literal _ is doubled
// so it is not read as a mnemonic, and a lone trailing & stays as it is.
TEST(MnemonicLabel, AmpersandMarksTheMnemonicAndUnderscoresStayLiteral) {
  const std::pair<const char*, const char*> cases[] = {
      {"&File", "_File"},
      {"Save &As…", "Save _As…"},
      {"Fish && Chips", "Fish & Chips"},
      {"snake_case", "snake__case"},
      {"trailing &", "trailing &"},
      {"", ""},
  };
  for (const auto& [text, label] : cases)
    EXPECT_EQ(mnemonic_label(text), label) << text;
}

// A menu "root" with items a, b and the submenu "sub" holding c.
class MenuTreeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so every test gets fresh nodes that no
  // earlier test has placed anywhere.
  std::shared_ptr<MenuNode> root = MenuNode::make(ItemKind::menu, "root");
  std::shared_ptr<MenuNode> a = MenuNode::make(ItemKind::normal, "a");
  std::shared_ptr<MenuNode> b = MenuNode::make(ItemKind::check, "b");
  std::shared_ptr<MenuNode> sub = MenuNode::make(ItemKind::submenu, "sub");
  std::shared_ptr<MenuNode> c = MenuNode::make(ItemKind::normal, "c");

  // ASSERT inside SetUp stops the test before its body runs if the starting tree cannot be built.
  void SetUp() override {
    ASSERT_TRUE(sub->append({c}).ok());
    ASSERT_TRUE(root->append({a, b, sub}).ok());
  }

  // Collects only the direct items of one menu and does not descend into submenus, so comparisons
  // see one level.
  static std::vector<std::string> ids(const MenuNode& menu) {
    std::vector<std::string> result;
    for (const auto& item : menu.items())
      result.push_back(item->id());
    return result;
  }
};

// Traced: x at 0 gives x,a,b,sub; y,z at 2 go before b, giving x,a,y,z,b,sub; w at size() 6 is
// appended. The menu then holds 7 items, so 7 is the last position that may be used and 8 is
// refused.
TEST_F(MenuTreeTest, InsertsAtEveryPositionAndRefusesBeyondTheEnd) {
  const auto x = MenuNode::make(ItemKind::separator, "x");
  const auto y = MenuNode::make(ItemKind::normal, "y");
  const auto z = MenuNode::make(ItemKind::normal, "z");
  const auto w = MenuNode::make(ItemKind::normal, "w");
  ASSERT_TRUE(root->insert(0, {x}).ok());
  ASSERT_TRUE(root->insert(2, {y, z}).ok());
  ASSERT_TRUE(root->insert(root->items().size(), {w}).ok());
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"x", "a", "y", "z", "b", "sub", "w"}));

  const auto refused = root->insert(8, {MenuNode::make(ItemKind::normal, "v")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "position 8 is beyond the end of a menu of 7 items");
}

// The cases are a menu kind placed inside a menu, a submenu appended into itself, a submenu
// appended into its own child, and a normal item or a separator given items.
TEST_F(MenuTreeTest, RefusesWhatWouldNotBeAMenuAndChangesNothing) {
  const auto other_menu = MenuNode::make(ItemKind::menu, "other");
  const auto inner = MenuNode::make(ItemKind::submenu, "inner");
  ASSERT_TRUE(c->kind() == ItemKind::normal);
  // Makes inner a child of sub, so appending sub into inner is a cycle two levels deep.
  ASSERT_TRUE(sub->append({inner}).ok());

  const struct {
    std::shared_ptr<MenuNode> into;
    std::shared_ptr<MenuNode> item;
    std::string error;
  } cases[] = {
      {root, other_menu, "a menu cannot stand inside another menu: use a submenu"},
      {sub, sub, "the submenu `sub` cannot stand inside itself"},
      {inner, sub, "the submenu `sub` cannot stand inside itself"},
      {a, c, "a normal item holds no items"},
      {MenuNode::make(ItemKind::separator, "s"), c, "a separator item holds no items"},
  };
  // append takes all of its items or none: the valid "fine" node comes first, and the ids snapshot
  // shows it was not kept.
  for (const auto& refused : cases) {
    const auto before = ids(*refused.into);
    // The good item first: a refusal takes none of them.
    const auto status =
        refused.into->append({MenuNode::make(ItemKind::normal, "fine"), refused.item});
    ASSERT_FALSE(status.ok()) << refused.error;
    EXPECT_EQ(status.error(), refused.error);
    EXPECT_EQ(ids(*refused.into), before);
  }
}

// remove looks only at direct items, so c, which is held by sub, is not found in root.
TEST_F(MenuTreeTest, RemovesByItemAndByPosition) {
  const auto status = root->remove(*c);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "the item `c` is not in this menu");

  ASSERT_TRUE(root->remove(*b).ok());
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"a", "sub"}));

  const auto removed = root->remove_at(1);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ((*removed)->id(), "sub");
  // remove_at hands back the node it took out.
  EXPECT_EQ((*removed)->items().size(), 1u);  // a removed submenu keeps its items

  const auto beyond = root->remove_at(1);
  ASSERT_FALSE(beyond.ok());
  // After b and sub are gone only a is left, so position 1 is past the end.
  EXPECT_EQ(beyond.error(), "position 1 is beyond the end of a menu of 1 items");
}

// find goes into nested submenus (c is found through sub) and returns the same shared pointer, and
// reaches is false for a sibling such as a.
TEST_F(MenuTreeTest, FindsItemsDepthFirst) {
  EXPECT_EQ(root->find("c"), c);
  EXPECT_EQ(root->find("root"), nullptr);  // the menu itself is not among its items
  EXPECT_EQ(root->find("nothing"), nullptr);
  EXPECT_TRUE(root->reaches(*c));
  EXPECT_FALSE(sub->reaches(*a));
}

// Appending an item that is already placed is refused and leaves the target empty; the item has to
// be removed from its old menu before it is added elsewhere.
TEST_F(MenuTreeTest, AnItemStandsInOnePlaceUntilItIsTakenOutOrItsMenuGoes) {
  const auto tray_menu = MenuNode::make(ItemKind::menu, "tray");
  const auto refused = tray_menu->append({c});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the item `c` already stands in a menu: an item stands in one place only, so take it "
            "out there first");
  EXPECT_TRUE(tray_menu->items().empty());

  ASSERT_TRUE(sub->remove(*c).ok());
  ASSERT_TRUE(tray_menu->append({c}).ok());
  ASSERT_TRUE(tray_menu->remove_at(0).ok());
  ASSERT_TRUE(sub->append({c}).ok());

  // A menu that goes lets its items go too.
  auto holder = MenuNode::make(ItemKind::submenu, "holder");
  const auto kept = MenuNode::make(ItemKind::normal, "kept");
  ASSERT_TRUE(holder->append({kept}).ok());
  // Releasing holder, the only pointer the test keeps to it, leaves kept unplaced, so it can be
  // appended into another menu.
  holder.reset();
  EXPECT_FALSE(kept->is_placed());
  EXPECT_TRUE(tray_menu->append({kept}).ok());
}

// Every kind and action survives a trip through its name; the lookup is case sensitive ("Menu" is
// refused), and an unlisted action name such as "quit" gives an empty optional.
TEST(MenuNames, KindsAndActionsReadBackTheirNames) {
  for (const auto kind : {ItemKind::menu, ItemKind::submenu, ItemKind::normal, ItemKind::check,
                          ItemKind::icon, ItemKind::separator, ItemKind::predefined})
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  for (const auto action :
       {PredefinedAction::separator, PredefinedAction::undo, PredefinedAction::redo,
        PredefinedAction::cut, PredefinedAction::copy, PredefinedAction::paste,
        PredefinedAction::select_all, PredefinedAction::about})
    EXPECT_EQ(action_from_name(action_name(action)), action);
  EXPECT_FALSE(kind_from_name("Menu").has_value());
  EXPECT_FALSE(action_from_name("quit").has_value());
}

}  // namespace
}  // namespace parlevo::menu
