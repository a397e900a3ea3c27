// Drives the red-black tree with a byte-coded sequence of insertions and deletions and compares it
// with std::multimap after every step, checking the colour rules as it goes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/LRBTree.h"
#include "foundation/LStringLong.h"

namespace {

using Tree = LRBTree<LStringLongKey, int>;

// Returns the count of black nodes on every path from node down to a null leaf, a null counting as
// 1. It aborts on a red node with a red child, on a child whose parent link is wrong, and on
// subtrees of unequal black height.
int BlackHeight(const Tree::Node* node) {
  if (!node) return 1;
  if (node->colour == Tree::kRed && ((node->left && node->left->colour == Tree::kRed) ||
                                     (node->right && node->right->colour == Tree::kRed)))
    std::abort();
  if ((node->left && node->left->parent != node) || (node->right && node->right->parent != node)) std::abort();
  int left = BlackHeight(node->left), right = BlackHeight(node->right);
  if (left != right) std::abort();
  return left + (node->colour == Tree::kBlack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tree tree;
  std::multimap<std::string, int> reference;
  int serial = 0;
  // Each step reads two bytes: data[i] picks the operation, two residues of three adding and one
  // deleting. data[i+1] picks the key, its high bit adding a second letter, so that keys repeat
  // and duplicates get exercised.
  for (size_t i = 0; i + 1 < size; i += 2) {
    std::string key(1, char('a' + data[i + 1] % 26));
    if (data[i + 1] & 0x80) key += char('a' + data[i] % 7);
    if (data[i] % 3 != 0) {
      tree.Add(key.c_str(), new int(serial));
      reference.emplace(key, serial++);
    } else if (Tree::Node* node = tree.FindNode(key.c_str())) {
      auto range = reference.equal_range(key);
      auto it = range.first;
      while (it != range.second && it->second != *node->value) ++it;
      if (it == range.second) std::abort();
      reference.erase(it);
      tree.DeleteNode(node);
    } else if (reference.count(key)) {
      std::abort();
    }
    if (tree.root && tree.root->colour != Tree::kBlack) std::abort();
    BlackHeight(tree.root);
  }
  auto expected = reference.begin();
  // The in-order walk must match the multimap entry by entry, so equal keys must come out in the
  // order the multimap keeps them.
  for (LRBTreeConstIterator<LStringLongKey, int> it(tree); it; ++it, ++expected)
    if (expected == reference.end() || expected->first != it->key.c_str() || expected->second != *it->value)
      std::abort();
  // Aborts when the reference holds entries the walk never reached.
  if (expected != reference.end()) std::abort();
  return 0;
}
