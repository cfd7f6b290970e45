#pragma once
// An ordered set of unique elements (a B+ tree) whose copies share their nodes: a copy costs one reference
// count, and a change copies only the nodes on its path that another copy still holds. This is what makes a
// transaction's snapshot of the data cost nothing at its start: the snapshot and the live data share every
// node until one of them writes.
//
// `Traits` says what an element is and how elements are ordered:
//   using Item = ...;                   // the element
//   using Key = ...;                    // the part that orders it, kept in inner nodes
//   static const Key& KeyOf(const Item&);
//   static bool Less(const A&, const B&);  // for Key/Key and for every probe type, both ways
// Inner nodes keep keys only, so that a removed element's payload is not kept alive by a separator.
//
// Iterators are invalidated by any change of the tree they walk (not by changes of other copies).
//
// Thread-safety: one tree is a plain container, guarded by its owner. A node another copy shares is never
// changed in place (its count is above one), so copies may be used by different threads under different
// locks; counts are atomic and a node is changed in place only after an acquiring load has seen it unshared.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarnsim::storage {

template <typename Traits>
class CowTree {
 public:
  using value_type = typename Traits::Item;
  using key_type = typename Traits::Key;

 private:
  // Elements per leaf and children per inner node, at most.
  static constexpr size_t kMax = 64;
  // A node this small is merged with a neighbour when both fit in one.
  static constexpr size_t kMergeBelow = kMax / 4;

  struct Node {
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
    std::atomic<uint32_t> refs{1};
    const bool leaf;
  };
  struct Leaf : Node {
    Leaf() : Node(true) { items.reserve(kMax + 1); }
    Leaf(const Leaf& o) : Node(true) {
      items.reserve(kMax + 1);
      items.insert(items.end(), o.items.begin(), o.items.end());
    }
    std::vector<value_type> items;
  };
  struct Inner : Node {
    Inner() : Node(false) {
      keys.reserve(kMax);
      kids.reserve(kMax + 1);
    }
    Inner(const Inner& o) : Inner() {
      keys.insert(keys.end(), o.keys.begin(), o.keys.end());
      kids.insert(kids.end(), o.kids.begin(), o.kids.end());
      for (Node* k : kids) k->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // keys[i] is at most the smallest key under kids[i + 1] and above every key under kids[i].
    std::vector<key_type> keys;
    std::vector<Node*> kids;
  };

  static Leaf* asLeaf(Node* n) { return static_cast<Leaf*>(n); }
  static const Leaf* asLeaf(const Node* n) { return static_cast<const Leaf*>(n); }
  static Inner* asInner(Node* n) { return static_cast<Inner*>(n); }
  static const Inner* asInner(const Node* n) { return static_cast<const Inner*>(n); }

  static const key_type& keyOf(const value_type& v) { return Traits::KeyOf(v); }

  static void release(Node* n) {
    if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      delete asLeaf(n);
      return;
    }
    Inner* in = asInner(n);
    for (Node* k : in->kids) release(k);
    delete in;
  }
  static Node* retain(Node* n) {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  // The node in `slot`, copied first when another tree shares it, so that it may be changed.
  static Node* own(Node*& slot) {
    Node* n = slot;
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* copy = n->leaf ? static_cast<Node*>(new Leaf(*asLeaf(n))) : static_cast<Node*>(new Inner(*asInner(n)));
    release(n);
    slot = copy;
    return copy;
  }

  // Index of the child to descend into: the first whose range may hold an element not below `p` (lower) or
  // above `p` (upper).
  template <typename P>
  static size_t childLower(const Inner* in, const P& p) {
    return static_cast<size_t>(std::lower_bound(in->keys.begin(), in->keys.end(), p,
                                                [](const key_type& k, const P& q) { return Traits::Less(k, q); }) -
                               in->keys.begin());
  }
  template <typename P>
  static size_t childUpper(const Inner* in, const P& p) {
    return static_cast<size_t>(std::upper_bound(in->keys.begin(), in->keys.end(), p,
                                                [](const P& q, const key_type& k) { return Traits::Less(q, k); }) -
                               in->keys.begin());
  }
  template <typename P>
  static size_t itemLower(const Leaf* l, const P& p) {
    return static_cast<size_t>(
        std::lower_bound(l->items.begin(), l->items.end(), p,
                         [](const value_type& v, const P& q) { return Traits::Less(keyOf(v), q); }) -
        l->items.begin());
  }
  template <typename P>
  static size_t itemUpper(const Leaf* l, const P& p) {
    return static_cast<size_t>(
        std::upper_bound(l->items.begin(), l->items.end(), p,
                         [](const P& q, const value_type& v) { return Traits::Less(q, keyOf(v)); }) -
        l->items.begin());
  }

 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = typename Traits::Item;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return asLeaf(leaf_)->items[pos_]; }
    pointer operator->() const { return &asLeaf(leaf_)->items[pos_]; }
    const_iterator& operator++() {
      if (++pos_ < asLeaf(leaf_)->items.size()) return *this;
      // Up to the first ancestor with a next child, then down its leftmost path.
      while (depth_ > 0) {
        auto& [in, i] = path_[depth_ - 1];
        if (i + 1 < in->kids.size()) {
          ++i;
          descendFirst(in->kids[i]);
          return *this;
        }
        --depth_;
      }
      leaf_ = nullptr;
      pos_ = 0;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    const_iterator& operator--() {
      if (leaf_ == nullptr) {
        // end(): back to the last element.
        depth_ = 0;
        descendLast(root_);
        return *this;
      }
      if (pos_ > 0) {
        --pos_;
        return *this;
      }
      while (depth_ > 0) {
        auto& [in, i] = path_[depth_ - 1];
        if (i > 0) {
          --i;
          descendLast(in->kids[i]);
          return *this;
        }
        --depth_;
      }
      leaf_ = nullptr;  // before begin(): undefined for standard iterators; kept harmless here
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
    }

   private:
    friend class CowTree;
    // Trees of up to 32^12 elements, far beyond memory: splits leave nodes at least half full.
    static constexpr size_t kMaxDepth = 12;
    explicit const_iterator(const Node* root) : root_(root) {}
    void push(const Inner* in, size_t i) { path_[depth_++] = {in, i}; }
    void descendFirst(const Node* n) {
      while (!n->leaf) {
        push(asInner(n), 0);
        n = asInner(n)->kids.front();
      }
      leaf_ = n;
      pos_ = 0;
    }
    void descendLast(const Node* n) {
      while (!n->leaf) {
        push(asInner(n), asInner(n)->kids.size() - 1);
        n = asInner(n)->kids.back();
      }
      leaf_ = n;
      pos_ = asLeaf(n)->items.size() - 1;
    }
    // Past the leaf's end: on to the next leaf's first element (or end()).
    void settle() {
      if (leaf_ != nullptr && pos_ >= asLeaf(leaf_)->items.size()) {
        pos_ = asLeaf(leaf_)->items.size() - 1;
        ++*this;
      }
    }

    const Node* root_ = nullptr;
    const Node* leaf_ = nullptr;  // nullptr: end()
    size_t pos_ = 0;
    std::array<std::pair<const Inner*, size_t>, kMaxDepth> path_{};
    size_t depth_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  CowTree() = default;
  CowTree(const CowTree& o) : root_(retain(o.root_)), size_(o.size_) {}
  CowTree(CowTree&& o) noexcept : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  CowTree& operator=(const CowTree& o) {
    if (this != &o) {
      Node* r = retain(o.root_);
      release(root_);
      root_ = r;
      size_ = o.size_;
    }
    return *this;
  }
  CowTree& operator=(CowTree&& o) noexcept {
    if (this != &o) {
      release(root_);
      root_ = std::exchange(o.root_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~CowTree() { release(root_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    release(root_);
    root_ = nullptr;
    size_ = 0;
  }

  const_iterator begin() const {
    const_iterator it(root_);
    if (size_ != 0) it.descendFirst(root_);
    return it;
  }
  const_iterator end() const { return const_iterator(root_); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The first element whose key is not below `p`.
  template <typename P>
  const_iterator lower_bound(const P& p) const {
    const_iterator it(root_);
    if (size_ == 0) return it;
    const Node* n = root_;
    while (!n->leaf) {
      size_t i = childLower(asInner(n), p);
      it.push(asInner(n), i);
      n = asInner(n)->kids[i];
    }
    it.leaf_ = n;
    it.pos_ = itemLower(asLeaf(n), p);
    it.settle();
    return it;
  }
  // The first element whose key is above `p`.
  template <typename P>
  const_iterator upper_bound(const P& p) const {
    const_iterator it(root_);
    if (size_ == 0) return it;
    const Node* n = root_;
    while (!n->leaf) {
      size_t i = childUpper(asInner(n), p);
      it.push(asInner(n), i);
      n = asInner(n)->kids[i];
    }
    it.leaf_ = n;
    it.pos_ = itemUpper(asLeaf(n), p);
    it.settle();
    return it;
  }
  template <typename P>
  std::pair<const_iterator, const_iterator> equal_range(const P& p) const {
    return {lower_bound(p), upper_bound(p)};
  }
  template <typename P>
  const_iterator find(const P& p) const {
    const_iterator it = lower_bound(p);
    if (it != end() && !Traits::Less(p, keyOf(*it))) return it;
    return end();
  }
  template <typename P>
  bool contains(const P& p) const {
    return find(p) != end();
  }
  template <typename P>
  size_t count(const P& p) const {
    auto [lo, hi] = equal_range(p);
    return static_cast<size_t>(std::distance(lo, hi));
  }
  // The mapped part of the element with this key (for pair elements), as a map's at(): std::out_of_range
  // when there is none.
  template <typename P>
  const auto& at(const P& p) const {
    const_iterator it = find(p);
    if (it == end()) throw std::out_of_range("CowTree::at: no such key");
    return it->second;
  }

  // Adds `v` unless an element with an equal key is there; true when added.
  bool insert(value_type v) { return put(std::move(v), false); }
  // Adds `v`, replacing an element with an equal key.
  void assign(value_type v) { put(std::move(v), true); }
  // Removes the element whose key equals `p`; true when there was one.
  template <typename P>
  bool erase(const P& p) {
    if (find(p) == end()) return false;  // no path is copied for nothing
    eraseIn(root_, p);
    --size_;
    // An inner root left with one child hands the tree down to it.
    while (root_ != nullptr && !root_->leaf && asInner(root_)->kids.size() == 1) {
      Node* only = retain(asInner(root_)->kids.front());
      release(root_);
      root_ = only;
    }
    if (size_ == 0) clear();
    return true;
  }

 private:
  struct Split {
    key_type sep{};
    Node* right = nullptr;
  };

  bool put(value_type&& v, bool replace) {
    if (root_ == nullptr) root_ = new Leaf();
    Split split;
    bool added = true;
    putIn(root_, std::move(v), replace, added, split);
    if (split.right != nullptr) {
      auto* top = new Inner();
      top->keys.push_back(std::move(split.sep));
      top->kids.push_back(root_);
      top->kids.push_back(split.right);
      root_ = top;
    }
    if (added) ++size_;
    return added;
  }

  static void putIn(Node*& slot, value_type&& v, bool replace, bool& added, Split& split) {
    Node* n = own(slot);
    if (n->leaf) {
      Leaf* l = asLeaf(n);
      size_t at = itemLower(l, keyOf(v));
      if (at < l->items.size() && !Traits::Less(keyOf(v), keyOf(l->items[at]))) {
        added = false;
        if (replace) l->items[at] = std::move(v);
        return;
      }
      l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(v));
      if (l->items.size() <= kMax) return;
      auto* right = new Leaf();
      // Appends in key order (record ids) leave the left leaf full rather than half empty.
      size_t keep = at == kMax ? kMax : l->items.size() / 2;
      right->items.insert(right->items.end(), std::make_move_iterator(l->items.begin() + static_cast<std::ptrdiff_t>(keep)),
                          std::make_move_iterator(l->items.end()));
      l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(keep), l->items.end());
      split.sep = keyOf(right->items.front());
      split.right = right;
      return;
    }
    Inner* in = asInner(n);
    // An element equal to a separator lives right of it.
    size_t i = childUpper(in, keyOf(v));
    Split below;
    putIn(in->kids[i], std::move(v), replace, added, below);
    if (below.right == nullptr) return;
    in->keys.insert(in->keys.begin() + static_cast<std::ptrdiff_t>(i), std::move(below.sep));
    in->kids.insert(in->kids.begin() + static_cast<std::ptrdiff_t>(i) + 1, below.right);
    if (in->kids.size() <= kMax) return;
    auto* right = new Inner();
    size_t keepKids = i + 1 == kMax ? kMax : in->kids.size() / 2;
    // Left keeps kids [0, keepKids) and keys [0, keepKids - 1); keys[keepKids - 1] moves up.
    split.sep = std::move(in->keys[keepKids - 1]);
    right->keys.insert(right->keys.end(), std::make_move_iterator(in->keys.begin() + static_cast<std::ptrdiff_t>(keepKids)),
                       std::make_move_iterator(in->keys.end()));
    right->kids.insert(right->kids.end(), in->kids.begin() + static_cast<std::ptrdiff_t>(keepKids), in->kids.end());
    in->keys.erase(in->keys.begin() + static_cast<std::ptrdiff_t>(keepKids) - 1, in->keys.end());
    in->kids.erase(in->kids.begin() + static_cast<std::ptrdiff_t>(keepKids), in->kids.end());
    split.right = right;
  }

  static size_t weight(const Node* n) { return n->leaf ? asLeaf(n)->items.size() : asInner(n)->kids.size(); }

  // Removes the element (known to be there) under `slot`.
  template <typename P>
  static void eraseIn(Node*& slot, const P& p) {
    Node* n = own(slot);
    if (n->leaf) {
      Leaf* l = asLeaf(n);
      l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(itemLower(l, p)));
      return;
    }
    Inner* in = asInner(n);
    // An element equal to a separator lives right of it.
    size_t i = childUpper(in, p);
    eraseIn(in->kids[i], p);
    rebalance(in, i);
  }

  // After a removal under in->kids[i]: drops the child when empty, or merges it with a neighbour when both
  // are small enough to make one node.
  static void rebalance(Inner* in, size_t i) {
    const size_t w = weight(in->kids[i]);
    if (w == 0) {
      release(in->kids[i]);
      in->kids.erase(in->kids.begin() + static_cast<std::ptrdiff_t>(i));
      // A node with one child (the newest node after appends in key order) has no separator to drop; left
      // with no child, it is removed by its parent in turn, or by erase() when it is the root.
      if (!in->keys.empty()) in->keys.erase(in->keys.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : i - 1));
      return;
    }
    if (w >= kMergeBelow || in->kids.size() < 2) return;
    const size_t left = i + 1 < in->kids.size() ? i : i - 1;
    Node* a = own(in->kids[left]);
    Node* b = own(in->kids[left + 1]);
    if (weight(a) + weight(b) > kMax) {
      // Too many for one node: even the two out instead, so that no node stays nearly empty.
      redistribute(in, left, a, b);
      return;
    }
    if (a->leaf) {
      auto& dst = asLeaf(a)->items;
      auto& src = asLeaf(b)->items;
      dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
      src.clear();
    } else {
      Inner* ia = asInner(a);
      Inner* ib = asInner(b);
      ia->keys.push_back(std::move(in->keys[left]));
      ia->keys.insert(ia->keys.end(), std::make_move_iterator(ib->keys.begin()), std::make_move_iterator(ib->keys.end()));
      // The children move over with their counts: b gives up its hold on them.
      ia->kids.insert(ia->kids.end(), ib->kids.begin(), ib->kids.end());
      ib->kids.clear();
    }
    release(b);
    in->kids.erase(in->kids.begin() + static_cast<std::ptrdiff_t>(left) + 1);
    in->keys.erase(in->keys.begin() + static_cast<std::ptrdiff_t>(left));
  }

  // Shares the contents of neighbours a = in->kids[left] and b = in->kids[left + 1] (both owned) evenly.
  static void redistribute(Inner* in, size_t left, Node* a, Node* b) {
    const size_t half = (weight(a) + weight(b)) / 2;
    if (a->leaf) {
      auto& x = asLeaf(a)->items;
      auto& y = asLeaf(b)->items;
      if (x.size() < half) {
        const auto n = static_cast<std::ptrdiff_t>(half - x.size());
        x.insert(x.end(), std::make_move_iterator(y.begin()), std::make_move_iterator(y.begin() + n));
        y.erase(y.begin(), y.begin() + n);
      } else {
        const auto n = static_cast<std::ptrdiff_t>(x.size() - half);
        y.insert(y.begin(), std::make_move_iterator(x.end() - n), std::make_move_iterator(x.end()));
        x.erase(x.end() - n, x.end());
      }
      in->keys[left] = keyOf(y.front());
      return;
    }
    Inner* ia = asInner(a);
    Inner* ib = asInner(b);
    std::vector<key_type> keys;
    std::vector<Node*> kids;
    keys.reserve(ia->keys.size() + ib->keys.size() + 1);
    kids.reserve(ia->kids.size() + ib->kids.size());
    keys.insert(keys.end(), std::make_move_iterator(ia->keys.begin()), std::make_move_iterator(ia->keys.end()));
    keys.push_back(std::move(in->keys[left]));
    keys.insert(keys.end(), std::make_move_iterator(ib->keys.begin()), std::make_move_iterator(ib->keys.end()));
    kids.insert(kids.end(), ia->kids.begin(), ia->kids.end());
    kids.insert(kids.end(), ib->kids.begin(), ib->kids.end());
    const auto h = static_cast<std::ptrdiff_t>(half);
    ia->kids.assign(kids.begin(), kids.begin() + h);
    ib->kids.assign(kids.begin() + h, kids.end());
    ia->keys.assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.begin() + h - 1));
    in->keys[left] = std::move(keys[static_cast<size_t>(h - 1)]);
    ib->keys.assign(std::make_move_iterator(keys.begin() + h), std::make_move_iterator(keys.end()));
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
};

// A pointer to an object that its copies share until one of them changes it: mutate() copies the object
// first when another pointer still holds it. The catalog and its collections are held this way, so that a
// snapshot of the whole catalog is one of these copied. Thread-safety as CowTree's nodes.
template <typename T>
class CowPtr {
 public:
  CowPtr() = default;
  explicit CowPtr(T value) : box_(new Box(std::move(value))) {}
  CowPtr(const CowPtr& o) : box_(o.box_) {
    if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CowPtr(CowPtr&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  CowPtr& operator=(CowPtr o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~CowPtr() { release(box_); }

  explicit operator bool() const { return box_ != nullptr; }
  const T& operator*() const { return box_->value; }
  const T* operator->() const { return &box_->value; }
  const T* get() const { return box_ == nullptr ? nullptr : &box_->value; }
  // True when no other pointer shares the object (mutate() would not copy it).
  bool unique() const { return box_ != nullptr && box_->refs.load(std::memory_order_acquire) == 1; }
  // The object, copied first when another pointer shares it, so that it may be changed.
  T& mutate() {
    if (!unique()) {
      Box* copy = new Box(box_->value);
      release(box_);
      box_ = copy;
    }
    return box_->value;
  }

 private:
  struct Box {
    explicit Box(const T& v) : value(v) {}
    explicit Box(T&& v) : value(std::move(v)) {}
    std::atomic<uint32_t> refs{1};
    T value;
  };
  static void release(Box* b) {
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }
  Box* box_ = nullptr;
};

}  // namespace quarnsim::storage
