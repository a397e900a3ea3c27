#pragma once
// Intrusive singly linked lists. Every element type has a `next` member; the list owns its
// elements and destroys them when they are deleted or cleared.

#include <cstddef>
#include <type_traits>

// Points at the current element; null at the end.
template <class T>
class LListIterator {
 public:
  LListIterator() = default;
  explicit LListIterator(T* element) : current(element) {}

  T* Get() const { return current; }
  T* operator->() const { return current; }
  T& operator*() const { return *current; }
  explicit operator bool() const { return current != nullptr; }
  LListIterator& operator++() {
    current = current->next;
    return *this;
  }

  T* current = nullptr;
};

// Unlinks element from the chain starting at head; returns its predecessor through `previous`
// (null when it was the head). False when the element is not in the chain.
template <class T>
bool LListUnlink(T*& head, T* element, T*& previous) {
  previous = nullptr;
  for (T* walk = head; walk; previous = walk, walk = walk->next) {
    if (walk != element) continue;
    (previous ? previous->next : head) = element->next;
    element->next = nullptr;
    return true;
  }
  return false;
}

template <class T>
class LList {
 public:
  T* head = nullptr;

  LList() = default;
  LList(const LList&) = delete;
  LList& operator=(const LList&) = delete;
  ~LList() { Clear(); }

  LListIterator<T> Begin() const { return LListIterator<T>(head); }
  bool IsEmpty() const { return head == nullptr; }

  void AddTop(T* element) {
    element->next = head;
    head = element;
  }
  // Linear: walks to the last element.
  void AddBottom(T* element) {
    element->next = nullptr;
    T** link = &head;
    while (*link) link = &(*link)->next;
    *link = element;
  }
  // Constant time for callers that keep track of the last element (null: the list is empty).
  void AddAfter(T* last, T* element) {
    element->next = nullptr;
    (last ? last->next : head) = element;
  }

  // Removes the element the iterator points at and moves the iterator to the next one; the
  // element is returned, not destroyed. An element that is not in the list yields null.
  T* Detach(LListIterator<T>& iterator) {
    T* previous;
    return DetachAfter(iterator, previous);
  }
  void Delete(LListIterator<T>& iterator) { delete Detach(iterator); }

  void Clear() {
    while (head) {
      T* element = head;
      head = element->next;
      delete element;
    }
  }

 protected:
  // Detach that also tells the detached element's predecessor (null when it was the head).
  T* DetachAfter(LListIterator<T>& iterator, T*& previous) {
    T* element = iterator.current;
    previous = nullptr;
    if (!element) return nullptr;
    T* following = element->next;
    if (!LListUnlink(head, element, previous)) return nullptr;
    iterator.current = following;
    return element;
  }
};

// The same list with a tail and a count, for appends in constant time.
template <class T>
class LListCached : public LList<T> {
 public:
  T* tail = nullptr;
  size_t count = 0;

  void AddTop(T* element) {
    LList<T>::AddTop(element);
    if (!tail) tail = element;
    ++count;
  }
  void AddBottom(T* element) {
    element->next = nullptr;
    (tail ? tail->next : this->head) = element;
    tail = element;
    ++count;
  }
  T* Detach(LListIterator<T>& iterator) {
    T* previous;
    T* element = this->DetachAfter(iterator, previous);
    if (!element) return nullptr;
    if (tail == element) tail = previous;
    --count;
    return element;
  }
  void Delete(LListIterator<T>& iterator) { delete Detach(iterator); }
  void Clear() {
    LList<T>::Clear();
    tail = nullptr;
    count = 0;
  }
};

// Appends a copy of every element of source to target, in order.
template <class List>
void LListCopy(List& target, const List& source) {
  for (auto it = source.Begin(); it; ++it) {
    auto* copy = new std::remove_reference_t<decltype(*it)>(*it);
    copy->next = nullptr;
    target.AddBottom(copy);
  }
}
