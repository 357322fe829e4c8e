#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <vector>

#include "orbcore/base/DListPtr.h"
#include "orbcore/base/ErrorInfo.h"

namespace {

std::vector<int*> Walk(TDListPtr<int>& list) {
  std::vector<int*> seen;
  TDListPtrIterator<int> it(list);
  for (int* p = it.Next(); p != nullptr; p = it.Next()) seen.push_back(p);
  return seen;
}

TEST(DListPtr, EmptyListGivesNull) {
  ErrorInfo err;
  TDListPtr<int> list(err, 1);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(list.GetHead(), nullptr);
  EXPECT_EQ(list.RemoveHead(), nullptr);
  int x = 0;
  EXPECT_FALSE(list.Remove(&x));
  TDListPtrIterator<int> it(list);
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_EQ(it.Previous(), nullptr);
}

// Random inserts and removals, checked against std::list after every step.
TEST(DListPtr, MatchesStdListModel) {
  int values[16];
  TDListPtr<int> list;
  std::list<int*> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 2000; ++step) {
    int* v = &values[rng() % 16];
    switch (rng() % 4) {
      case 0:
        ASSERT_TRUE(list.InsertTail(v));
        model.push_back(v);
        break;
      case 1:
        ASSERT_TRUE(list.InsertHead(v));
        model.push_front(v);
        break;
      case 2: {
        auto it = std::find(model.begin(), model.end(), v);
        EXPECT_EQ(list.Remove(v), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      }
      default: {
        int* head = list.RemoveHead();
        EXPECT_EQ(head, model.empty() ? nullptr : model.front());
        if (!model.empty()) model.pop_front();
      }
    }
    ASSERT_EQ(list.Count(), model.size());
    ASSERT_EQ(Walk(list), std::vector<int*>(model.begin(), model.end()));
  }
}

TEST(DListPtrIterator, RemovingTheCurrentElementKeepsTheWalkValid) {
  int v[5];
  TDListPtr<int> list;
  for (int& x : v) ASSERT_TRUE(list.InsertTail(&x));
  std::vector<int*> visited;
  {
    TDListPtrIterator<int> it(list);
    for (int* p = it.Next(); p != nullptr; p = it.Next()) {
      visited.push_back(p);
      // Remove the current element and the one after it, as a destruction
      // pass removes adapters while it walks them.
      EXPECT_TRUE(list.Remove(p));
      if (p == &v[1]) {
        EXPECT_TRUE(list.Remove(&v[2]));
      }
      EXPECT_EQ(it.Current(), nullptr);
    }
  }
  EXPECT_EQ(visited, (std::vector<int*>{&v[0], &v[1], &v[3], &v[4]}));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetHead(), nullptr);
}

// Iterators that overlap without end (as request loops walking a busy list
// do) must not keep every removed node: only the nodes they stand on stay.
TEST(DListPtrIterator, OverlappingIteratorsLeaveNoGrowingTrailOfRemovedNodes) {
  DListPtr list;
  int elements[4];
  for (int& e : elements) ASSERT_TRUE(list.InsertTail(&e));
  auto walker = std::make_unique<DListPtrIterator>(list);
  walker->Next();
  std::vector<int> churn(10000);
  for (std::size_t i = 0; i < churn.size(); ++i) {
    // A new walker starts before the old one ends: some iterator always exists.
    auto next = std::make_unique<DListPtrIterator>(list);
    next->Next();
    walker = std::move(next);
    ASSERT_TRUE(list.InsertTail(&churn[i]));
    ASSERT_TRUE(list.Remove(&churn[i]));
  }
  EXPECT_EQ(list.Count(), 4u);
  EXPECT_LE(list.GetDeadCountForTest(), 16u);
  // The walk still sees exactly the live elements.
  DListPtrIterator it(list);
  int seen = 0;
  while (it.Next() != nullptr) ++seen;
  EXPECT_EQ(seen, 4);
}

TEST(DListPtrIterator, AlteredListAndResetRestartTheWalk) {
  int a = 0, b = 0, c = 0;
  TDListPtr<int> list;
  ASSERT_TRUE(list.InsertTail(&a));
  ASSERT_TRUE(list.InsertTail(&b));
  TDListPtrIterator<int> it(list);
  EXPECT_EQ(it.Next(), &a);
  EXPECT_FALSE(it.AlteredList());
  ASSERT_TRUE(list.InsertHead(&c));
  EXPECT_TRUE(it.AlteredList());
  it.Reset();
  EXPECT_FALSE(it.AlteredList());
  EXPECT_EQ(it.Next(), &c);
  EXPECT_EQ(it.Next(), &a);
  EXPECT_EQ(it.Previous(), &c);
  EXPECT_EQ(it.Head(), &c);
}

TEST(DListPtr, DuplicatesAreKeptAndRemovedFirstMatchFirst) {
  int a = 0, b = 0;
  TDListPtr<int> list;
  ASSERT_TRUE(list.InsertTail(&a));
  ASSERT_TRUE(list.InsertTail(&b));
  ASSERT_TRUE(list.InsertTail(&a));
  EXPECT_TRUE(list.Remove(&a));
  EXPECT_EQ(Walk(list), (std::vector<int*>{&b, &a}));
}

}  // namespace
