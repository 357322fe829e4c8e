/*
 * Checks how IOPRoot counts references, from one thread and from several, and how its helpers hand
 * ownership on. The tests use a small subclass whose destructor adds to a counter owned by the
 * test, so the moment of destruction can be seen from outside after the object is gone. An object
 * starts with one reference, and whoever holds one must give it back once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPStatus.h"

namespace {

// Counts destructions so tests can see exactly when Release frees.
class Counted : public IOPRoot {
 public:
  explicit Counted(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
  const char* GetIOPClassName() const override { return "Counted"; }

 protected:
  // Being protected, it cannot be reached by delete or by a local variable in a test; objects end
  // through Release.
  ~Counted() override { m_destroyed.fetch_add(1); }

 private:
  std::atomic<int>& m_destroyed;
};

TEST(IOPRoot, NewObjectHoldsOneReferenceAndLastReleaseDestroys) {
  std::atomic<int> destroyed{0};
  auto* obj = new Counted(destroyed);
  EXPECT_EQ(obj->GetReferenceCount(), 1u);
  obj->AddReference();
  obj->Release();
  EXPECT_EQ(destroyed.load(), 0);
  obj->Release();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(IOPRoot, ConcurrentAddAndReleaseDestroyExactlyOnce) {
  std::atomic<int> destroyed{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  for (int round = 0; round < 5; ++round) {
    auto* obj = new Counted(destroyed);
    std::vector<std::thread> threads;
    // The references are taken before any thread starts, making 1 + 8 = 9, so no thread can free
    // the object while another has yet to begin.
    for (int t = 0; t < kThreads; ++t) obj->AddReference();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([obj] {
        for (int i = 0; i < kRounds; ++i) {
          obj->AddReference();
          obj->Release();
        }
        obj->Release();  // this thread's own reference
      });
    }
    for (auto& th : threads) th.join();
    // The creator's reference is still held after the join, so only the objects of earlier rounds
    // are gone.
    EXPECT_EQ(destroyed.load(), round);
    obj->Release();
    EXPECT_EQ(destroyed.load(), round + 1);
  }
}

TEST(IOPRoot, CreateFailedReportsNullAndStatusAndReleasesOnRequest) {
  std::atomic<int> destroyed{0};
  ErrorInfo err;
  Counted* none = nullptr;
  EXPECT_TRUE(IOPRoot::CreateFailed(none, err, true));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kNoMemory);

  err.Clear();
  auto* ok = new Counted(destroyed);
  EXPECT_FALSE(IOPRoot::CreateFailed(ok, err, true));
  ASSERT_NE(ok, nullptr);

  err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
  // An object made before the error was set is released and the pointer nulled, and the earlier
  // status is kept.
  EXPECT_TRUE(IOPRoot::CreateFailed(ok, err, true));
  EXPECT_EQ(ok, nullptr);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
}

TEST(IOPRoot, RefHolderDropsItsReferenceOnEveryPath) {
  std::atomic<int> destroyed{0};
  auto* obj = new Counted(destroyed);
  {
    IOPRef<Counted> shared = IOPRef<Counted>::Share(obj);
    EXPECT_EQ(obj->GetReferenceCount(), 2u);
    IOPRef<Counted> moved = std::move(shared);
    EXPECT_EQ(obj->GetReferenceCount(), 2u);
  }
  EXPECT_EQ(obj->GetReferenceCount(), 1u);
  IOPRef<Counted> owner(obj);
  // This gives up ownership without lowering the count, so the caller has to call Release.
  Counted* handed = owner.release();
  EXPECT_EQ(destroyed.load(), 0);
  handed->Release();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(IOPRoot, ClassNameIdIsStablePerName) {
  std::atomic<int> destroyed{0};
  IOPRef<Counted> a(new Counted(destroyed));
  IOPRef<Counted> b(new Counted(destroyed));
  EXPECT_GE(a->GetIOPClassNameId(), 0);
  EXPECT_EQ(a->GetIOPClassNameId(), b->GetIOPClassNameId());
}

}  // namespace
