/*
 * Exercises the foundation containers through their public calls: intrusive lists that link
 * elements through their own next member, plain, sized, vector and aligned arrays, owning and
 * reference-counted pointers, and ring buffers. Element types count their live instances in static
 * counters, so a test can end by checking that every element it created was destroyed exactly
 * once. The list test body runs over both list types through a typed suite. The ring-buffer test
 * pairs a producer thread with a consumer on the test thread, and the two coordinate only through
 * the buffer's space and data signals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/LArray.h"
#include "foundation/LList.h"
#include "foundation/LPtr.h"
#include "foundation/LRingBuffer.h"

namespace {

// An element that owns a buffer and counts live instances, so that leaks and double frees show.
struct Packet {
  // Live instance count, raised by both constructors and lowered by the destructor; a count left
  // above zero means a leak, and one below zero means a double free.
  static inline int alive = 0;
  explicit Packet(int v) : value(v), payload(new int[4]) { ++alive; }
  // A copy allocates its own payload rather than sharing the pointer, so destroying both the
  // original and the copy frees two distinct blocks; next is not copied, and the default
  // initializer leaves a copy unlinked.
  Packet(const Packet& other) : value(other.value), payload(new int[4]) { ++alive; }
  ~Packet() {
    delete[] payload;
    --alive;
  }
  int value;
  int* payload;
  Packet* next = nullptr;  // last member, as in some element types
};

// Walks from Begin until the iterator converts to false and collects each value in list order; it
// works for any list type whose iterator supports ++ and ->.
template <class List>
std::vector<int> Values(const List& list) {
  std::vector<int> values;
  for (auto it = list.Begin(); it; ++it) values.push_back(it->value);
  return values;
}

// ---- LList / LListCached ----

template <class List>
class ListTest : public ::testing::Test {};
using ListTypes = ::testing::Types<LList<Packet>, LListCached<Packet>>;
// Runs every test of the suite twice, once with LList and once with LListCached.
TYPED_TEST_SUITE(ListTest, ListTypes);

TYPED_TEST(ListTest, DetachAdvancesTheIteratorAndDeleteDestroys) {
  {
    TypeParam list;
    for (int i = 1; i <= 4; ++i) list.AddBottom(new Packet(i));
    // AddTop puts 0 ahead of the four appended elements, so the expected order is 0,1,2,3,4.
    list.AddTop(new Packet(0));
    EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3, 4}));

    LListIterator<Packet> it = list.Begin();
    ++it;
    // Detach unlinks the element under the iterator without freeing it and moves the iterator on
    // to the next element; the caller then owns the returned pointer, hence the delete below.
    Packet* detached = list.Detach(it);  // element 1
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->value, 1);
    EXPECT_EQ(it->value, 2);
    delete detached;

    // Finds the tail by stepping until the current element's next is null.
    LListIterator<Packet> last = list.Begin();
    while (last->next) ++last;
    // After Delete frees the last element the iterator has nowhere to move, so it converts to
    // false.
    list.Delete(last);  // the tail
    EXPECT_FALSE(last);
    list.AddBottom(new Packet(9));  // the cached tail must have moved back
    EXPECT_EQ(Values(list), (std::vector<int>{0, 2, 3, 9}));

    // An element that was never added: detaching it must return null, keep the iterator on it and
    // leave the list as it was; it lives on the stack and is counted out when the scope closes.
    Packet stranger(77);
    LListIterator<Packet> outside(&stranger);
    EXPECT_EQ(list.Detach(outside), nullptr);
    EXPECT_EQ(outside.Get(), &stranger);
    EXPECT_EQ(Values(list), (std::vector<int>{0, 2, 3, 9}));

    TypeParam copy;
    // The heads differ, so the copy holds its own elements with the same values instead of sharing
    // the originals.
    LListCopy(copy, list);
    EXPECT_EQ(Values(copy), Values(list));
    EXPECT_NE(copy.head, list.head);
    // Clear frees every element, and the emptied list then accepts new elements as a fresh one
    // would.
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    list.AddBottom(new Packet(5));
    EXPECT_EQ(Values(list), (std::vector<int>{5}));
  }
  // Both lists and stranger are gone here, so any leaked or doubly freed Packet leaves this count
  // away from zero.
  EXPECT_EQ(Packet::alive, 0);
}

// Three appends followed by one Delete leave count at 2; Clear must then reset count to 0 and the
// cached tail to null.
TEST(LListCached, CountFollowsEveryChange) {
  LListCached<Packet> list;
  for (int i = 0; i < 3; ++i) list.AddBottom(new Packet(i));
  LListIterator<Packet> it = list.Begin();
  list.Delete(it);
  EXPECT_EQ(list.count, 2u);
  list.Clear();
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.tail, nullptr);
}

// ---- arrays ----

TEST(LArrays, ImpossibleSizesFailInsteadOfWrapping) {
  // SIZE_MAX / 4 elements of 8 bytes would need about twice SIZE_MAX bytes. SetArraySize reports
  // this by throwing std::bad_alloc, while the Large variant returns null and leaves array null.
  LArray<uint64_t> array;
  EXPECT_THROW(array.SetArraySize(SIZE_MAX / 4), std::bad_alloc);
  EXPECT_EQ(array.SetArraySizeLarge(SIZE_MAX / 4), nullptr);
  EXPECT_EQ(array.array, nullptr);
  // A refused capacity leaves the sized array's count at 0, and a granted one sets count to the
  // requested 100.
  LSizedArray<uint64_t> sized;
  EXPECT_EQ(sized.SetArrayCapacityLarge(SIZE_MAX / 2), nullptr);
  EXPECT_EQ(sized.count, 0u);
  ASSERT_NE(sized.SetArrayCapacityLarge(100), nullptr);
  EXPECT_EQ(sized.count, 100u);
  // (SIZE_MAX / 8 + 1) * 8 is exactly 2^64, which would wrap to 0 in size_t, so the helper must
  // return null.
  EXPECT_EQ(LMemoryLargeArrayNew<uint64_t>(SIZE_MAX / 8 + 1), nullptr);
  LAlignedArray<16, float> aligned;
  EXPECT_EQ(aligned.SetArraySizeLarge(SIZE_MAX / 4), nullptr);
}

TEST(LVector, SetSizeKeepsLeadingElementsAndZeroFrees) {
  LVector<int> vector;
  vector.SetSize(4);
  for (int i = 0; i < 4; ++i) vector[i] = i + 1;
  // Growing from 4 to 6 keeps the first four values and zeroes the two new slots.
  vector.SetSize(6);
  EXPECT_EQ(std::vector<int>(vector.begin(), vector.end()), (std::vector<int>{1, 2, 3, 4, 0, 0}));
  int* before = vector.array;
  vector.SetSize(6);
  EXPECT_EQ(vector.array, before);  // unchanged size: no reallocation
  vector.SetSize(2);
  EXPECT_EQ(std::vector<int>(vector.begin(), vector.end()), (std::vector<int>{1, 2}));
  // Size 0 frees the storage outright: array becomes null and count 0.
  vector.SetSize(0);
  EXPECT_EQ(vector.array, nullptr);
  EXPECT_EQ(vector.count, 0u);

  vector.SetSize(3);
  EXPECT_FALSE(vector.SetSizeLarge(SIZE_MAX / 2));  // a failed large allocation empties the vector
  EXPECT_EQ(vector.array, nullptr);
  EXPECT_EQ(vector.count, 0u);
}

TEST(LAlignedArray, DataIsAlignedAndAllElementsFit) {
  // These sizes cover a single element, lengths that are not multiples of the alignment, and a
  // large block.
  for (size_t n : {1u, 3u, 17u, 1000u}) {
    LAlignedArray<16, int16_t> samples;
    samples.SetArraySize(n);
    // data must sit on a 16-byte boundary and strictly past allocation, so room is kept ahead of
    // the aligned start even when the raw block already happens to be aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(samples.data) % 16, 0u);
    EXPECT_GT(reinterpret_cast<unsigned char*>(samples.data), samples.allocation);
    for (size_t i = 0; i < n; ++i) samples[i] = int16_t(i);  // ASan reports any overrun
    EXPECT_EQ(samples[n - 1], int16_t(n - 1));
  }
}

// ---- pointers ----

// GCC 12 follows the inlined destructors below but not the reference counts, and takes the last
// one's delete for a use after free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

// A reference-counted object whose destructor bumps a counter, so the test can see exactly when
// the last LCountedPtr lets go.
struct Counted : LCountedObject {
  static inline int destroyed = 0;
  ~Counted() { ++destroyed; }
};

TEST(LPointers, OwnershipAndCounting) {
  Packet::alive = 0;
  {
    LPtr<Packet> owner(new Packet(1));
    // Assign destroys the held Packet before taking the new one, so only one Packet is alive
    // afterwards.
    owner.Assign(new Packet(2));
    EXPECT_EQ(Packet::alive, 1);
    EXPECT_EQ(owner->value, 2);
    // Detach returns the raw pointer and empties the owner, which then converts to false; deleting
    // it becomes the caller's job.
    Packet* taken = owner.Detach();
    EXPECT_FALSE(owner);
    delete taken;
    // The third Packet is freed by owner's destructor at the closing brace, which brings alive
    // back to zero.
    owner.Assign(new Packet(3));
  }
  EXPECT_EQ(Packet::alive, 0);

  Counted::destroyed = 0;
  LCountedPtr<Counted> first(new Counted);
  // A pointer built from a raw object starts the count at 1.
  EXPECT_EQ(first->refCount, 1);
  {
    LCountedPtr<Counted> second(first);
    LCountedPtr<Counted> third;
    third = second;
    LCountedPtr<Counted>& alias = third;
    third = alias;  // self-assignment keeps the object and its count
    // first, second and third share one object, so the count is 3.
    EXPECT_EQ(first->refCount, 3);
  }
  // Leaving the scope releases second and third; the count drops back to 1 and nothing is
  // destroyed.
  EXPECT_EQ(first->refCount, 1);
  EXPECT_EQ(Counted::destroyed, 0);
  // reset drops the last reference, so the object is destroyed once and first converts to false.
  first.reset();
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_FALSE(first);
}

// ---- ring buffers ----

TEST(LRingBufferThreadUnsafe, WritesAndReadsWrapAround) {
  LRingBufferThreadUnsafe<int> ring;
  // With 5 slots, writing 3 and reading 3 leaves both indices at 3; writing 4 more fills slots 3
  // and 4, wraps to 0 and 1, and leaves writeIndex at 2.
  ring.SetSize(5);
  int in[4] = {1, 2, 3, 4}, out[4] = {};
  ring.Write(in, 3);
  ring.Read(out, 3);
  ring.Write(in, 4);  // wraps after two
  EXPECT_EQ(ring.writeIndex, 2u);
  // Reading across the wrap returns the four values in the order they were written.
  ring.Read(out, 4);
  EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(LRingBuffer, SignalsFollowFillLevelAndAProducerConsumerPairLosesNothing) {
  // The signals follow the fill level: an empty buffer has space set and data clear, a full one
  // the reverse, and draining it restores the empty state.
  LRingBuffer<int> ring(4);
  EXPECT_TRUE(ring.spaceSignal.IsSignaled());
  EXPECT_FALSE(ring.dataSignal.IsSignaled());
  int values[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.Write(values, 6), 4u);  // one slot always stays empty
  EXPECT_FALSE(ring.spaceSignal.IsSignaled());
  EXPECT_TRUE(ring.dataSignal.IsSignaled());
  int out[6];
  // Read returns only the 4 values present, even though 6 were asked for.
  EXPECT_EQ(ring.Read(out, 6), 4u);
  EXPECT_FALSE(ring.dataSignal.IsSignaled());
  EXPECT_TRUE(ring.spaceSignal.IsSignaled());

  // 20000 values travel through a pipe built with 7, written in chunks of up to 3 and read in
  // chunks of up to 5, so both sides wrap many times and block on their signals.
  constexpr int kCount = 20000;
  LRingBuffer<int> pipe(7);
  std::thread producer([&] {
    for (int next = 0; next < kCount;) {
      // The producer waits for space and then writes as much of its chunk as fits. Write's return
      // advances next, so a partial write is resent from the first unwritten value in the next
      // chunk.
      pipe.spaceSignal.WaitSignal(kLWaitForever);
      int chunk[3] = {next, next + 1, next + 2};
      // The last chunk is trimmed so that no value at or past kCount is sent.
      next += int(pipe.Write(chunk, size_t(std::min(3, kCount - next))));
    }
  });
  std::vector<int> received;
  while (received.size() < size_t(kCount)) {
    // The 5-second bound makes a lost data signal fail the test instead of hanging it.
    ASSERT_TRUE(pipe.dataSignal.WaitSignal(5000)) << "consumer missed a data signal";
    int chunk[5];
    size_t got = pipe.Read(chunk, 5);
    received.insert(received.end(), chunk, chunk + got);
  }
  producer.join();
  // Every value must arrive exactly once and in the order it was produced.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
