/*
 * Checks a list of shared items in its two kinds: one that keeps the order of addition and one
 * that places each new item by a comparison. Items carry a priority to sort by and an id to
 * recognise them by, and the tests read the resulting order as a row of ids.
 */
#include "mesh/dsa/list.h"

#include <gtest/gtest.h>

namespace mesh::dsa {
namespace {

struct Item {
  int priority;
  int id;
};
using P = std::shared_ptr<Item>;

// The comparison must stay a strict "less" on priority alone: items of equal priority then count
// as equivalent and keep their order of addition.
std::shared_ptr<List<P>> Sorted() {
  return NewSortList<P>([](const P& a, const P& b) { return a->priority < b->priority; });
}
std::vector<int> Ids(const List<P>& l) {
  std::vector<int> ids;
  for (const P& p : l.Clone()) ids.push_back(p->id);
  return ids;
}

TEST(ListTest, EmptyList) {
  auto l = NewList<P>();
  EXPECT_EQ(l->Peek(), nullptr);
  EXPECT_EQ(l->Len(), 0);
  EXPECT_TRUE(l->Clone().empty());
  EXPECT_EQ(l->Group([](const P&) { return std::string("x"); })->Size(), 0);
}

TEST(ListTest, StablePriorityOrder) {
  auto l = Sorted();
  // Priorities 5, 1, 5, 0 give 0, 1, 5 (first added), 5 (second added).
  l->Ad(std::make_shared<Item>(Item{5, 1}));
  l->Ad(std::make_shared<Item>(Item{1, 2}));
  l->Ad(std::make_shared<Item>(Item{5, 3}));
  l->Ad(std::make_shared<Item>(Item{0, 4}));
  EXPECT_EQ(Ids(*l), (std::vector<int>{4, 2, 1, 3}));
  EXPECT_EQ(l->Peek()->id, 4);
  // Positions count from zero, so 2 is the third item: the priority 5 that was added first.
  EXPECT_EQ(l->Gt(2)->id, 1);
}

TEST(ListTest, RemoveFilterGroupClone) {
  auto l = Sorted();
  for (int i = 1; i <= 3; ++i) l->Ad(std::make_shared<Item>(Item{0, i}));
  EXPECT_EQ(Ids(*l), (std::vector<int>{1, 2, 3}));
  auto copy = l->Clone();
  // Rm takes a position, not an id: position 1 holds id 2. The clone taken before still has all
  // three.
  l->Rm(1);
  EXPECT_EQ(Ids(*l), (std::vector<int>{1, 3}));
  EXPECT_EQ(copy.size(), 3u);

  EXPECT_EQ(l->Filter([](const P&) { return false; })->Len(), 0);
  auto all = l->Filter([](const P&) { return true; });
  EXPECT_EQ(Ids(*all), Ids(*l));
  // The filtered list is unordered: a later addition goes to the end.
  all->Ad(std::make_shared<Item>(Item{-5, 9}));
  EXPECT_EQ(Ids(*all), (std::vector<int>{1, 3, 9}));

  auto groups = l->Group([](const P&) { return std::string("one"); });
  EXPECT_EQ(groups->Size(), 1);
  // Get returns a pair, and its first part is the group's list, in the order of the source.
  EXPECT_EQ(Ids(*groups->Get("one").first), Ids(*l));

  auto single = NewList<P>();
  single->Ad(std::make_shared<Item>(Item{0, 1}));
  single->Rm(0);
  EXPECT_EQ(single->Len(), 0);
}

}  // namespace
}  // namespace mesh::dsa
