// A value published whole: every thread, one that read before a store included, reads the new
// value after it, and never a mix.
#include "mesh/tool/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace mesh::tool {
namespace {

// Checks that a value replaced through Published reaches readers whole: a Load that comes after a
// Store gives the stored value, whether or not the thread has loaded before. Each store in these
// tests puts one number in both fields, so a reader that finds them unequal has caught a mix of
// two stores. The tests go from single reads, through the lifetime of a replaced value, to four
// readers racing one writer.
struct Pair {
  int a = 0;
  int b = 0;
};

TEST(PublishedTest, AReaderSeesEachStoreAfterItWhateverItReadBefore) {
  Published<Pair> published(std::make_shared<const Pair>());
  Published<Pair> other(std::make_shared<const Pair>(Pair{7, 7}));
  EXPECT_EQ(published.Load()->a, 0);
  EXPECT_EQ(other.Load()->a, 7) << "each value its own, though this thread read another of its kind";
  for (int i = 1; i <= 3; ++i) {
    // The value read before is still held when the next is stored.
    std::shared_ptr<const Pair> before = published.Load();
    published.Store(std::make_shared<const Pair>(Pair{i, i}));
    EXPECT_EQ(published.Load()->a, i) << "the thread that read before";
    int seen = -1;
    std::thread([&] { seen = published.Load()->a; }).join();
    EXPECT_EQ(seen, i) << "a thread that never read";
  }
  EXPECT_EQ(other.Load()->a, 7);
}

TEST(PublishedTest, AReplacedValueLivesNoLongerThanItsHoldersAfterAThreadReadIt) {
  auto first = std::make_shared<const Pair>(Pair{1, 1});
  std::weak_ptr<const Pair> gone = first;
  Published<Pair> published(std::move(first));
  std::thread([&] { EXPECT_EQ(published.Load()->a, 1); }).join();
  EXPECT_EQ(published.Load()->a, 1);
  published.Store(std::make_shared<const Pair>(Pair{2, 2}));
  // The other thread is joined and this one dropped its pointer after reading, so a copy still
  // cached for either would show here.
  EXPECT_TRUE(gone.expired());
}

TEST(PublishedTest, ReadersDuringStoresSeeWholeValuesInOrderAndTheLastAfterwards) {
  Published<Pair> published(std::make_shared<const Pair>());
  constexpr int kStores = 2000;
  std::atomic<bool> done{false}, torn{false}, backwards{false};
  std::atomic<int> last_seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        std::shared_ptr<const Pair> p = published.Load();
        if (p->a != p->b) torn = true;
        // Stores climb from 1 to 2000, so a smaller number than the last means an older value came
        // back.
        if (p->a < last) backwards = true;
        last = p->a;
      }
      if (published.Load()->a != kStores) last_seen = published.Load()->a;
    });
  }
  for (int i = 1; i <= kStores; ++i) published.Store(std::make_shared<const Pair>(Pair{i, i}));
  // Raised after the last store, so the load behind each reader's loop must give 2000.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_FALSE(backwards.load());
  EXPECT_EQ(last_seen.load(), 0) << "a reader kept an older value after the last store";
}

}  // namespace
}  // namespace mesh::tool
