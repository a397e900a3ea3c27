#pragma once
// LRBTree: a red-black tree keyed by strings (strcmp order, a null key reads as ""), mapping to
// owned values. Equal keys are allowed: a new node goes right of every equal key, so in-order
// traversal yields equal keys in insertion order.

#include <cstddef>

#include "foundation/LCharacters.h"

template <class K, class V>
class LRBTree {
 public:
  enum Colour { kBlack = 0, kRed = 1 };
  struct Node {
    K key;
    V* value;
    int colour;
    Node* left;
    Node* right;
    Node* parent;
  };

  Node* root = nullptr;

  LRBTree() = default;
  LRBTree(const LRBTree&) = delete;
  LRBTree& operator=(const LRBTree&) = delete;
  ~LRBTree() { Clear(); }

  // Inserts key (copied) with value (taken over); returns the new node.
  Node* Add(const char* key, V* value) {
    Node* node = new Node{K(key ? key : ""), value, kRed, nullptr, nullptr, nullptr};
    Node* parent = nullptr;
    for (Node* walk = root; walk;) {
      parent = walk;
      walk = LStringCompare(walk->key.c_str(), node->key.c_str()) <= 0 ? walk->right : walk->left;
    }
    node->parent = parent;
    if (!parent)
      root = node;
    else if (LStringCompare(parent->key.c_str(), node->key.c_str()) <= 0)
      parent->right = node;
    else
      parent->left = node;
    Rebalance(node);
    return node;
  }

  // The first node met on the way down whose key equals key; null when absent.
  Node* FindNode(const char* key) const {
    for (Node* walk = root; walk;) {
      int order = LStringCompare(walk->key.c_str(), key);
      if (order == 0) return walk;
      walk = order < 0 ? walk->right : walk->left;
    }
    return nullptr;
  }
  V* Find(const char* key) const {
    Node* node = FindNode(key);
    return node ? node->value : nullptr;
  }

  // Unlinks node, repairs the colours and frees it with its key and value.
  void DeleteNode(Node* z) {
    Node* x;
    Node* xParent;
    int removedColour = z->colour;
    if (!z->left) {
      x = z->right;
      xParent = z->parent;
      Transplant(z, z->right);
    } else if (!z->right) {
      x = z->left;
      xParent = z->parent;
      Transplant(z, z->left);
    } else {
      Node* y = Minimum(z->right);  // the successor takes z's place and colour
      removedColour = y->colour;
      x = y->right;
      if (y->parent == z) {
        xParent = y;
      } else {
        xParent = y->parent;
        Transplant(y, y->right);
        y->right = z->right;
        y->right->parent = y;
      }
      Transplant(z, y);
      y->left = z->left;
      y->left->parent = y;
      y->colour = z->colour;
    }
    if (removedColour == kBlack) DeleteFixup(x, xParent);
    FreeNode(z);
  }

  void Clear() {
    DeleteNodeTree(root);
    root = nullptr;
  }

  static Node* Minimum(Node* node) {
    while (node && node->left) node = node->left;
    return node;
  }
  // In-order successor; null after the last node.
  static Node* Next(Node* node) {
    if (node->right) return Minimum(node->right);
    while (node->parent && node == node->parent->right) node = node->parent;
    return node->parent;
  }

 private:
  static int ColourOf(const Node* node) { return node ? node->colour : kBlack; }

  static void FreeNode(Node* node) {
    delete node->value;
    delete node;
  }
  static void DeleteNodeTree(Node* node) {
    while (node) {  // recurse left, loop right: depth stays logarithmic
      DeleteNodeTree(node->left);
      Node* right = node->right;
      FreeNode(node);
      node = right;
    }
  }

  void Transplant(Node* from, Node* to) {
    if (!from->parent)
      root = to;
    else if (from == from->parent->left)
      from->parent->left = to;
    else
      from->parent->right = to;
    if (to) to->parent = from->parent;
  }

  void RotateLeft(Node* x) {
    Node* y = x->right;
    x->right = y->left;
    if (y->left) y->left->parent = x;
    Transplant(x, y);
    y->left = x;
    x->parent = y;
  }
  void RotateRight(Node* x) {
    Node* y = x->left;
    x->left = y->right;
    if (y->right) y->right->parent = x;
    Transplant(x, y);
    y->right = x;
    x->parent = y;
  }

  // Insertion repair: called with the new red node.
  void Rebalance(Node* z) {
    while (z->parent && z->parent->colour == kRed) {
      Node* parent = z->parent;
      Node* grandparent = parent->parent;  // exists: a red node is never the root
      bool parentIsLeft = parent == grandparent->left;
      Node* uncle = parentIsLeft ? grandparent->right : grandparent->left;
      if (ColourOf(uncle) == kRed) {
        parent->colour = kBlack;
        uncle->colour = kBlack;
        grandparent->colour = kRed;
        z = grandparent;
        continue;
      }
      if (z == (parentIsLeft ? parent->right : parent->left)) {
        z = parent;
        parentIsLeft ? RotateLeft(z) : RotateRight(z);
        parent = z->parent;
      }
      parent->colour = kBlack;
      grandparent->colour = kRed;
      parentIsLeft ? RotateRight(grandparent) : RotateLeft(grandparent);
    }
    root->colour = kBlack;
  }

  // Deletion repair: x (possibly null) carries an extra black; parent is its parent.
  void DeleteFixup(Node* x, Node* parent) {
    while (x != root && ColourOf(x) == kBlack) {
      bool isLeft = x == parent->left;
      Node* sibling = isLeft ? parent->right : parent->left;
      if (sibling->colour == kRed) {
        sibling->colour = kBlack;
        parent->colour = kRed;
        isLeft ? RotateLeft(parent) : RotateRight(parent);
        sibling = isLeft ? parent->right : parent->left;
      }
      Node* nearNephew = isLeft ? sibling->left : sibling->right;
      Node* farNephew = isLeft ? sibling->right : sibling->left;
      if (ColourOf(nearNephew) == kBlack && ColourOf(farNephew) == kBlack) {
        sibling->colour = kRed;
        x = parent;
        parent = x->parent;
        continue;
      }
      if (ColourOf(farNephew) == kBlack) {
        nearNephew->colour = kBlack;
        sibling->colour = kRed;
        isLeft ? RotateRight(sibling) : RotateLeft(sibling);
        sibling = isLeft ? parent->right : parent->left;
        farNephew = isLeft ? sibling->right : sibling->left;
      }
      sibling->colour = parent->colour;
      parent->colour = kBlack;
      if (farNephew) farNephew->colour = kBlack;
      isLeft ? RotateLeft(parent) : RotateRight(parent);
      x = root;
    }
    if (x) x->colour = kBlack;
  }
};

// Walks the nodes of a tree in key order.
template <class K, class V>
class LRBTreeConstIterator {
 public:
  using Node = typename LRBTree<K, V>::Node;
  explicit LRBTreeConstIterator(const LRBTree<K, V>& tree) : node(LRBTree<K, V>::Minimum(tree.root)) {}

  explicit operator bool() const { return node != nullptr; }
  const Node* operator->() const { return node; }
  const Node& operator*() const { return *node; }
  LRBTreeConstIterator& operator++() {
    node = LRBTree<K, V>::Next(node);
    return *this;
  }

 private:
  Node* node;
};
