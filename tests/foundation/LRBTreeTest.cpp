/*
 * Checks a string-keyed red-black tree against std::multimap under 4000 seeded random insertions
 * and deletions, with duplicate keys allowed. CheckSubtree walks the tree recursively to verify
 * parent links, that no red node has a red child, search order and equal black heights. InOrder
 * lists the entries through the const iterator for comparison with the reference. Values count
 * live instances, so the tests also show that DeleteNode and Clear free each stored value.
 */
#include "foundation/LRBTree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/LStringLong.h"

namespace {

struct Value {
  static inline int alive = 0;
  explicit Value(int v) : number(v) { ++alive; }
  ~Value() { --alive; }
  int number;
};

using Tree = LRBTree<LStringLongKey, Value>;

// Returns the black height; fails the test on a broken red-black or search-tree property.
int CheckSubtree(const Tree::Node* node, const Tree::Node* parent) {
  // A null child counts as a black leaf of height 1.
  if (!node) return 1;
  EXPECT_EQ(node->parent, parent);
  if (node->colour == Tree::kRed) {
    EXPECT_TRUE(!node->left || node->left->colour == Tree::kBlack) << "red node with red child";
    EXPECT_TRUE(!node->right || node->right->colour == Tree::kBlack) << "red node with red child";
  }
  if (node->left) {
    // Left keys compare no greater than their parent and right keys no less, so equal keys may sit
    // on either side.
    EXPECT_LE(LStringCompare(node->left->key.c_str(), node->key.c_str()), 0);
  }
  if (node->right) {
    EXPECT_GE(LStringCompare(node->right->key.c_str(), node->key.c_str()), 0);
  }
  int left = CheckSubtree(node->left, node);
  int right = CheckSubtree(node->right, node);
  EXPECT_EQ(left, right) << "black heights differ below " << node->key.c_str();
  // A black node adds one to the height shared by both subtrees; a red node adds nothing.
  return left + (node->colour == Tree::kBlack ? 1 : 0);
}

std::vector<std::pair<std::string, int>> InOrder(const Tree& tree) {
  std::vector<std::pair<std::string, int>> entries;
  for (LRBTreeConstIterator<LStringLongKey, Value> it(tree); it; ++it)
    entries.emplace_back(it->key.c_str(), it->value->number);
  return entries;
}

TEST(LRBTree, RandomInsertionsAndDeletionsMatchAMultimapAndKeepTheColourRules) {
  std::mt19937 random(12345);
  Tree tree;
  std::multimap<std::string, int> reference;  // equal keys keep insertion order, as in the tree
  for (int step = 0; step < 4000; ++step) {
    std::string key = "k" + std::to_string(random() % 300);
    // About two steps in three insert; the rest delete, except while the reference is empty.
    if (random() % 3 != 0 || reference.empty()) {
      tree.Add(key.c_str(), new Value(step));
      reference.emplace(key, step);
    } else {
      Tree::Node* node = tree.FindNode(key.c_str());
      auto found = reference.find(key);
      // The tree and the reference must agree on whether the key is present at all.
      ASSERT_EQ(node != nullptr, found != reference.end());
      if (!node) continue;
      // Remove exactly the entry the tree found (a duplicate key may be found at any of its copies).
      auto range = reference.equal_range(key);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == node->value->number) {
          reference.erase(it);
          break;
        }
      tree.DeleteNode(node);
    }
    // Full checks run on every 97th step and once more after the loop.
    if (step % 97 == 0) {
      EXPECT_TRUE(!tree.root || tree.root->colour == Tree::kBlack);
      CheckSubtree(tree.root, nullptr);
    }
  }
  CheckSubtree(tree.root, nullptr);
  std::vector<std::pair<std::string, int>> expected(reference.begin(), reference.end());
  EXPECT_EQ(InOrder(tree), expected);
  EXPECT_EQ(Value::alive, int(reference.size()));
  tree.Clear();
  EXPECT_EQ(Value::alive, 0);
}

TEST(LRBTree, NullKeysReadAsEmptyAndMissingKeysAreNotFound) {
  Tree tree;
  // A null key is stored as the empty string, which sorts before "a".
  tree.Add(nullptr, new Value(1));
  tree.Add("b", new Value(2));
  tree.Add("a", new Value(3));
  EXPECT_EQ(tree.Find("")->number, 1);
  EXPECT_EQ(tree.Find("a")->number, 3);
  EXPECT_EQ(tree.FindNode("c"), nullptr);
  EXPECT_EQ(InOrder(tree), (std::vector<std::pair<std::string, int>>{{"", 1}, {"a", 3}, {"b", 2}}));
}

}  // namespace
