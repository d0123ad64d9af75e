// Recycles blocks of one size per thread, for objects made and dropped at a high rate: taking and
// giving back skip the general allocator and its locks. A block may be given back on any thread; it
// then joins that thread's list.
#pragma once

#include <cstddef>
#include <new>

namespace tqagent {

template <size_t Size>
class BlockPool {
 public:
  // Beyond this many idle blocks a thread hands blocks back to the general allocator.
  static constexpr size_t kMaxIdle = 1024;

  static void* Take() {
    List& list = Local();
    if (Node* node = list.head) {
      list.head = node->next;
      --list.count;
      return node;
    }
    return ::operator new(Size);
  }

  static void Give(void* block) noexcept {
    // After the thread's list is gone (objects dropped while the thread ends) the block is freed.
    if (finished_) {
      ::operator delete(block);
      return;
    }
    List& list = Local();
    if (list.count >= kMaxIdle) {
      ::operator delete(block);
      return;
    }
    auto* node = static_cast<Node*>(block);
    node->next = list.head;
    list.head = node;
    ++list.count;
  }

  static size_t IdleOnThisThread() { return finished_ ? 0 : Local().count; }

 private:
  struct Node {
    Node* next;
  };
  static_assert(Size >= sizeof(Node), "a block holds at least the list link");

  struct List {
    Node* head = nullptr;
    size_t count = 0;
    ~List() {
      finished_ = true;
      while (head) {
        Node* node = head;
        head = node->next;
        ::operator delete(node);
      }
    }
  };

  static List& Local() {
    static thread_local List list;
    return list;
  }

  static inline thread_local bool finished_ = false;
};

// For std::allocate_shared: single objects come from the pool of their size.
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(BlockPool<sizeof(T)>::Take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      BlockPool<sizeof(T)>::Give(p);
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const PoolAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace tqagent
